// The local interface's server on Windows: a named pipe that remote computers cannot
// reach, in byte mode with one JSON line per request and per answer. One thread
// accepts; each connection is served on a thread of its own. Windows vouches for each
// peer: the server reads the caller's token by impersonating it (identification
// level is enough, and all the client grants) and reverts at once.
//
// A connection's place (places.hpp) is decided by its user and privilege. Windows
// lets a server impersonate only after it has read from the pipe, so the place is
// decided at the connect from the token of the client's process (the pipe names the
// process), as on Linux; where that process cannot be opened (a protected one, one
// gone already) it is decided at the first read, and until then the connection
// counts only against all the places.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cwchar>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "line_reader.hpp"
#include "local_interface.hpp"
#include "places.hpp"
#include "win32_accounts.hpp"
#include "win32_pipe.hpp"
#include "win32_text.hpp"

namespace quarneld {

namespace {

using win32::Handle;
using win32::manual_event;
using win32::overlapped;
using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kBufferSize = 64 * 1024;

// SYSTEM, Administrators and the service's own account: full control, which
// includes making further instances of the pipe. Authenticated users: read and
// write, i.e. connect and talk, but not FILE_CREATE_PIPE_INSTANCE (bit 0x4), so no
// user program can put an instance of its own behind the service's name and answer
// in its place. The DACL is protected: nothing is inherited into it. The owner is
// the service's account, whatever its token's default owner: a client that may not
// read the service's token reads the pipe's owner instead (win32_pipe.hpp).
constexpr DWORD kUserRights = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~static_cast<DWORD>(FILE_CREATE_PIPE_INSTANCE);

// The pipe's security descriptor; freed with LocalFree.
PSECURITY_DESCRIPTOR pipe_security() {
  const std::wstring self = win32::own_sid();
  std::wstring sddl = self.empty() ? L"" : L"O:" + self;
  sddl += L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (!self.empty() && self != L"S-1-5-18") sddl += L"(A;;FA;;;" + self + L")";
  wchar_t user_rights[16];
  std::swprintf(user_rights, 16, L"0x%08lx", static_cast<unsigned long>(kUserRights));
  sddl += L"(A;;" + std::wstring(user_rights) + L";;;AU)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    throw std::runtime_error("cannot make the pipe's security descriptor: " + win32::error_text(GetLastError()));
  }
  return sd;
}

bool write_all(HANDLE pipe, HANDLE stop, const std::string& text, DWORD timeout) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    DWORD error = 0;
    const auto n = overlapped(pipe, stop, timeout, error, [&](OVERLAPPED* ov) {
      return WriteFile(pipe, text.data() + sent, static_cast<DWORD>(text.size() - sent), nullptr, ov);
    });
    if (!n || *n == 0) return false;
    sent += *n;
  }
  return true;
}

// Who is at the other end of a connected pipe, as the system vouches for it. The
// caller's token is taken by impersonating it; Windows lets a server impersonate
// only after it has read from the pipe, so this comes after the first read.
struct Caller {
  Peer peer;
  Handle token;      // an impersonation token, for CheckTokenMembership
  std::string user;  // the SID as text: the key of its place; empty when unknown
};

// The name and the place's key of the caller whose token is in `c`.
void name_caller(Caller& c) {
  const std::vector<BYTE> buffer = win32::token_user(c.token.get());
  if (buffer.empty()) return;
  PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  c.peer.name = win32::account_name(sid);
  c.user = win32::utf8(win32::sid_text(sid));
}

// The caller as its process's token tells it, before anything is read; none when
// the process or its token cannot be opened.
std::optional<Caller> identify_process(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid)) return std::nullopt;
  const Handle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  HANDLE primary = nullptr;
  if (!process || !OpenProcessToken(process.get(), TOKEN_QUERY | TOKEN_DUPLICATE, &primary)) return std::nullopt;
  const Handle owned(primary);
  // CheckTokenMembership takes an impersonation token.
  HANDLE token = nullptr;
  if (!DuplicateToken(primary, SecurityIdentification, &token)) return std::nullopt;
  Caller c;
  c.peer.pid = static_cast<long>(pid);
  c.peer.name = "unknown peer";
  c.token = Handle(token);
  name_caller(c);
  if (c.user.empty()) return std::nullopt;
  return c;
}

Caller identify(HANDLE pipe) {
  Caller c;
  ULONG pid = 0;
  if (GetNamedPipeClientProcessId(pipe, &pid)) c.peer.pid = static_cast<long>(pid);
  c.peer.name = "unknown peer";
  if (!ImpersonateNamedPipeClient(pipe)) return c;
  HANDLE token = nullptr;
  const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
  // Going on as the caller would be worse than stopping.
  if (!RevertToSelf()) std::terminate();
  if (!opened) return c;
  c.token = Handle(token);
  name_caller(c);
  return c;
}

bool member(HANDLE token, PSID sid) {
  BOOL is = FALSE;
  return token != nullptr && CheckTokenMembership(token, sid, &is) && is;
}

}  // namespace

// ---- Server ----------------------------------------------------------------------

struct LocalServer::Impl {
  struct Connection {
    Handle pipe;
    std::thread thread;
    std::atomic<bool> done{false};
    // Its place, once taken: the connection's own thread gives it back.
    std::string user;
    bool privileged = false;
    bool placed = false;
  };

  std::string endpoint;
  std::wstring name;
  RequestHandler& handler;
  ServerOptions options;
  PSECURITY_DESCRIPTOR security = nullptr;
  Handle stop = manual_event();
  Handle listening;  // the instance waiting for the next client
  std::thread thread;
  std::list<Connection> connections;  // the accepting thread's only
  Places places;

  std::mutex group_mutex;
  std::vector<BYTE> group;  // the configured group's SID; empty: none
  std::vector<BYTE> administrators;

  Impl(const std::string& e, RequestHandler& h, ServerOptions o)
      : endpoint(e), name(win32::wide(e)), handler(h), options(std::move(o)), places(options) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    administrators.resize(size);
    CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators.data(), &size);
  }

  ~Impl() {
    if (security != nullptr) LocalFree(security);
  }

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  void set_group(const std::string& group_name) {
    std::vector<BYTE> sid;
    if (!group_name.empty()) {
      DWORD sid_size = SECURITY_MAX_SID_SIZE;
      sid.resize(sid_size);
      wchar_t domain[256];
      DWORD domain_size = 256;
      SID_NAME_USE use{};
      const bool found = LookupAccountNameW(nullptr, win32::wide(group_name).c_str(), sid.data(), &sid_size, domain,
                                            &domain_size, &use) &&
                         (use == SidTypeGroup || use == SidTypeAlias || use == SidTypeWellKnownGroup);
      if (!found) {
        sid.clear();
        log("the interface group '" + group_name +
            "' does not exist: only Administrators may register, check in, hold or request a shutdown");
      }
    }
    const std::lock_guard lock(group_mutex);
    group = std::move(sid);
  }

  bool privileged(HANDLE token) {
    if (member(token, administrators.data())) return true;
    const std::lock_guard lock(group_mutex);
    return !group.empty() && member(token, group.data());
  }

  Handle make_instance(bool first) {
    SECURITY_ATTRIBUTES attributes{sizeof attributes, security, FALSE};
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    return Handle(CreateNamedPipeW(name.c_str(), open_mode,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, kBufferSize, kBufferSize, 0, &attributes));
  }

  void open() {
    win32::check_pipe_name(endpoint);
    security = pipe_security();
    // The first instance claims the name; when another process holds it, another
    // service (or something in its place) answers there. Wine ignores the claim, so
    // the name is looked for first as well.
    const bool taken = WaitNamedPipeW(name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
    if (!taken) listening = make_instance(true);
    if (taken || (!listening && GetLastError() == ERROR_ACCESS_DENIED)) {
      throw EndpointTaken(endpoint + " is served by another process: " + pipe_holder());
    }
    if (!listening) {
      throw std::runtime_error("cannot make the pipe " + endpoint + ": " + win32::error_text(GetLastError()));
    }
    if (!stop) throw std::runtime_error("cannot make the interface's stop event: " + win32::error_text(GetLastError()));
  }

  // Who holds the pipe's name, found as a client finds its server. The connection
  // is anonymous: the holder learns nothing of this process, and cannot act as it.
  std::string pipe_holder() const {
    const Handle probe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                   SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS, nullptr));
    if (!probe) return "a process that cannot be found (" + win32::error_text(GetLastError()) + ")";
    return win32::describe(win32::pipe_server(probe.get()));
  }

  // ---- the accepting thread ----

  void run() {
    for (;;) {
      reap();
      if (!listening) {
        listening = make_instance(false);
        if (!listening) {
          log("the local interface cannot make a pipe instance: " + win32::error_text(GetLastError()) +
              "; trying again in a second");
          if (WaitForSingleObject(stop.get(), 1000) == WAIT_OBJECT_0) return;
          continue;
        }
      }
      DWORD error = 0;
      const auto connected = overlapped(listening.get(), stop.get(), INFINITE, error, [&](OVERLAPPED* ov) {
        return ConnectNamedPipe(listening.get(), ov);
      });
      if (!connected && error == ERROR_OPERATION_ABORTED) return;
      Handle pipe = std::move(listening);
      // A client that came between the instance's making and the wait is connected
      // already; one that came and went leaves a broken instance behind.
      if (!connected && error != ERROR_PIPE_CONNECTED) continue;
      accept(std::move(pipe));
    }
  }

  void accept(Handle pipe) {
    reap();
    if (connections.size() >= options.max_connections) {
      // Told before the answer goes, so whoever reads the answer finds the log line.
      const std::string refusal = protocol::too_many_connections_line(options.max_connections);
      // Every place is taken, whoever the peer is: it is not looked up.
      if (const std::string line = places.turned_away("a peer", refusal); !line.empty()) log(line);
      write_all(pipe.get(), stop.get(), refusal, 1000);
      return;
    }
    std::optional<Caller> caller = identify_process(pipe.get());
    if (caller) {
      const bool is_privileged = privileged(caller->token.get());
      if (!take_place(pipe.get(), caller->peer.name, caller->user, is_privileged)) return;
      Connection& c = connections.emplace_back();
      c.user = caller->user;
      c.privileged = is_privileged;
      c.placed = true;
      start(c, std::move(pipe));
    } else {
      start(connections.emplace_back(), std::move(pipe));
    }
  }

  void start(Connection& c, Handle pipe) {
    c.pipe = std::move(pipe);
    c.thread = std::thread([this, &c] {
      serve(c);
      // Closed, not disconnected: the client still reads what was written last.
      c.pipe.reset();
      if (c.placed) places.give_back(c.user, c.privileged);
      c.done = true;
    });
  }

  // Takes a place for the caller, or answers why not: false when turned away.
  bool take_place(HANDLE pipe, const std::string& peer_name, const std::string& user, bool is_privileged) {
    const std::string refusal = places.take(user, is_privileged);
    if (refusal.empty()) return true;
    if (const std::string line = places.turned_away(peer_name, refusal); !line.empty()) log(line);
    write_all(pipe, stop.get(), refusal, 1000);
    return false;
  }

  // Joins the threads of connections that have ended.
  void reap() {
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->done) {
        it->thread.join();
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }

  void stop_all() {
    SetEvent(stop.get());
    if (thread.joinable()) thread.join();
    for (Connection& c : connections) c.thread.join();
    connections.clear();
  }

  // ---- one connection's thread ----

  void serve(Connection& c) {
    const HANDLE pipe = c.pipe.get();
    LineReader in(options.max_line);
    std::string line;
    std::optional<Caller> caller;
    auto last = SteadyClock::now();
    char buffer[16384];
    for (;;) {
      // Every complete line, then the last one of a peer that closed without a newline.
      for (;;) {
        const LineReader::Take taken = in.take_request(line);
        if (taken == LineReader::Take::too_long) return too_long(pipe);
        if (taken == LineReader::Take::more) break;
        if (!caller) caller = identify(pipe);
        Peer peer = caller->peer;
        peer.privileged = privileged(caller->token.get());
        // SYSTEM's token holds the Administrators group too.
        peer.admin = member(caller->token.get(), administrators.data());
        if (!write_all(pipe, stop.get(), protocol::answer_line(line, handler, peer), idle_ms())) return;
        last = SteadyClock::now();
      }
      if (in.ended()) return;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(last + options.idle - SteadyClock::now());
      if (left.count() <= 0) return;
      DWORD error = 0;
      const auto n = overlapped(pipe, stop.get(), static_cast<DWORD>(left.count()), error, [&](OVERLAPPED* ov) {
        return ReadFile(pipe, buffer, sizeof buffer, nullptr, ov);
      });
      if (n && *n > 0) {
        in.append(std::string_view(buffer, *n));
        // Identified while the client is surely there: impersonation needs a read.
        if (!caller) caller = identify(pipe);
        if (!c.placed) {
          c.privileged = privileged(caller->token.get());
          // An unknown user shares one key: unknown peers cannot take more together.
          c.user = caller->user;
          if (!take_place(pipe, caller->peer.name, c.user, c.privileged)) return;
          c.placed = true;
        }
      } else if (!n && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)) {
        in.end_of_input();
      } else if (!n) {
        return;  // idle too long, stopping, or failed
      }
    }
  }

  DWORD idle_ms() const { return static_cast<DWORD>(options.idle.count()); }

  void too_long(HANDLE pipe) {
    write_all(pipe, stop.get(), protocol::too_long_line(options.max_line), idle_ms());
  }
};

LocalServer::LocalServer(const std::string& endpoint, const std::string& group, RequestHandler& handler,
                         ServerOptions options)
    : impl_(std::make_unique<Impl>(endpoint, handler, std::move(options))) {
  // The endpoint first: a service that tries it again and again says nothing of the
  // group until it is made.
  impl_->open();
  impl_->set_group(group);
  impl_->thread = std::thread([this] { impl_->run(); });
}

LocalServer::~LocalServer() { impl_->stop_all(); }

void LocalServer::set_group(const std::string& group) { impl_->set_group(group); }

}  // namespace quarneld
