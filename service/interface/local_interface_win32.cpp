// The local interface on Windows: a named pipe that remote computers cannot reach,
// in byte mode with one JSON line per request and per answer. One thread accepts;
// each connection is served on a thread of its own. Windows vouches for each peer:
// the server reads the caller's token by impersonating it (identification level
// is enough, and all the client grants) and reverts at once.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <algorithm>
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

#include "local_interface.hpp"
#include "quarneld/endpoint.hpp"
#include "quarneld/local_client.hpp"
#include "quarneld/protocol.hpp"
#include "win32_accounts.hpp"
#include "win32_text.hpp"

namespace quarneld {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr DWORD kBufferSize = 64 * 1024;

// SYSTEM, Administrators and the service's own account: full control, which
// includes making further instances of the pipe. Authenticated users: read and
// write, i.e. connect and talk, but not FILE_CREATE_PIPE_INSTANCE (bit 0x4), so no
// user program can put an instance of its own behind the service's name and answer
// in its place. The DACL is protected: nothing is inherited into it.
constexpr DWORD kUserRights = (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~static_cast<DWORD>(FILE_CREATE_PIPE_INSTANCE);

// A kernel handle, closed with its owner.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& other) noexcept : h_(std::exchange(other.h_, nullptr)) {}
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = std::exchange(other.h_, nullptr);
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

Handle manual_event() { return Handle(CreateEventW(nullptr, TRUE, FALSE, nullptr)); }

void check_pipe_name(const std::string& name) {
  if (const auto problem = endpoint::problem(name)) {
    throw std::runtime_error("the endpoint '" + name + "' " + *problem);
  }
}

// The pipe's security descriptor; freed with LocalFree.
PSECURITY_DESCRIPTOR pipe_security() {
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;BA)";
  if (const std::wstring self = win32::own_sid(); !self.empty() && self != L"S-1-5-18") {
    sddl += L"(A;;FA;;;" + self + L")";
  }
  wchar_t user_rights[16];
  std::swprintf(user_rights, 16, L"0x%08lx", static_cast<unsigned long>(kUserRights));
  sddl += L"(A;;" + std::wstring(user_rights) + L";;;AU)";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    throw std::runtime_error("cannot make the pipe's security descriptor: " + win32::error_text(GetLastError()));
  }
  return sd;
}

// Waits for an overlapped operation on `file`, at most `timeout` (INFINITE: no
// limit) and only until `stop` is set. On time-out or stop the operation is
// cancelled and waited for, so its buffer may go. Returns the bytes moved, or
// nothing with `error` set (WAIT_TIMEOUT on time-out, ERROR_OPERATION_ABORTED on stop).
std::optional<DWORD> finish(HANDLE file, OVERLAPPED& ov, HANDLE stop, DWORD timeout, DWORD& error) {
  const HANDLE events[2] = {ov.hEvent, stop};
  const DWORD waited = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, timeout);
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(file, &ov);
    DWORD ignored = 0;
    GetOverlappedResult(file, &ov, &ignored, TRUE);
    error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    return std::nullopt;
  }
  DWORD moved = 0;
  if (!GetOverlappedResult(file, &ov, &moved, FALSE)) {
    error = GetLastError();
    return std::nullopt;
  }
  return moved;
}

// One read or write on an overlapped handle, to its end. Returns the bytes moved, or
// nothing with `error` set as finish() does.
template <class Start>
std::optional<DWORD> overlapped(HANDLE file, HANDLE stop, DWORD timeout, DWORD& error, Start&& start) {
  Handle event = manual_event();
  OVERLAPPED ov{};
  ov.hEvent = event.get();
  if (!start(&ov)) {
    error = GetLastError();
    if (error != ERROR_IO_PENDING) return std::nullopt;
  }
  return finish(file, ov, stop, timeout, error);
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
  Handle token;  // an impersonation token, for CheckTokenMembership
};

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
  const std::vector<BYTE> buffer = win32::token_user(token);
  if (buffer.empty()) return c;
  PSID sid = reinterpret_cast<const TOKEN_USER*>(buffer.data())->User.Sid;
  c.peer.name = win32::account_name(sid);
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
  bool turning_away = false;

  std::mutex group_mutex;
  std::vector<BYTE> group;  // the configured group's SID; empty: none
  std::vector<BYTE> administrators;

  Impl(const std::string& e, RequestHandler& h, ServerOptions o)
      : endpoint(e), name(win32::wide(e)), handler(h), options(std::move(o)) {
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
    check_pipe_name(endpoint);
    security = pipe_security();
    // The first instance claims the name; when another process holds it, another
    // service (or something in its place) answers there. Wine ignores the claim, so
    // the name is looked for first as well.
    const bool taken = WaitNamedPipeW(name.c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
    if (!taken) listening = make_instance(true);
    if (taken || (!listening && GetLastError() == ERROR_ACCESS_DENIED)) {
      throw std::runtime_error("another quarneld is running on " + endpoint);
    }
    if (!listening) {
      throw std::runtime_error("cannot make the pipe " + endpoint + ": " + win32::error_text(GetLastError()));
    }
    if (!stop) throw std::runtime_error("cannot make the interface's stop event: " + win32::error_text(GetLastError()));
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
      if (!turning_away) log("turned a connection away: too many connections open");
      turning_away = true;
      const std::string answer = protocol::encode(protocol::error_answer(
          "quarneld has " + std::to_string(options.max_connections) + " connections open; try again later"));
      write_all(pipe.get(), stop.get(), answer, 1000);
      return;
    }
    turning_away = false;
    Connection& c = connections.emplace_back();
    c.pipe = std::move(pipe);
    c.thread = std::thread([this, &c] {
      serve(c.pipe.get());
      // Closed, not disconnected: the client still reads what was written last.
      c.pipe.reset();
      c.done = true;
    });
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

  void serve(HANDLE pipe) {
    std::string in;
    std::optional<Caller> caller;
    bool read_closed = false;
    auto last = SteadyClock::now();
    char buffer[16384];
    for (;;) {
      // Every complete line, then the last one of a peer that closed without a newline.
      for (;;) {
        std::size_t end = in.find('\n');
        if (end == std::string::npos) {
          if (in.size() > options.max_line) return too_long(pipe);
          if (!read_closed || in.empty()) break;
          end = in.size();
        }
        if (end > options.max_line) return too_long(pipe);
        std::string line = in.substr(0, end);
        in.erase(0, std::min(end + 1, in.size()));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        if (!caller) caller = identify(pipe);
        Peer peer = caller->peer;
        peer.privileged = privileged(caller->token.get());
        if (!write_all(pipe, stop.get(), protocol::answer_line(line, handler, peer), idle_ms())) return;
        last = SteadyClock::now();
      }
      if (read_closed) return;
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(last + options.idle - SteadyClock::now());
      if (left.count() <= 0) return;
      DWORD error = 0;
      const auto n = overlapped(pipe, stop.get(), static_cast<DWORD>(left.count()), error, [&](OVERLAPPED* ov) {
        return ReadFile(pipe, buffer, sizeof buffer, nullptr, ov);
      });
      if (n && *n > 0) {
        in.append(buffer, *n);
        last = SteadyClock::now();
        // Identified while the client is surely there: impersonation needs a read.
        if (!caller) caller = identify(pipe);
      } else if (!n && (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED)) {
        read_closed = true;
      } else if (!n) {
        return;  // idle too long, stopping, or failed
      }
    }
  }

  DWORD idle_ms() const { return static_cast<DWORD>(options.idle.count()); }

  void too_long(HANDLE pipe) {
    write_all(pipe, stop.get(),
              protocol::encode(protocol::error_answer("a request is at most " + std::to_string(options.max_line) +
                                                      " bytes long; closing the connection")),
              idle_ms());
  }
};

LocalServer::LocalServer(const std::string& endpoint, const std::string& group, RequestHandler& handler,
                         ServerOptions options)
    : impl_(std::make_unique<Impl>(endpoint, handler, std::move(options))) {
  impl_->set_group(group);
  impl_->open();
  impl_->thread = std::thread([this] { impl_->run(); });
}

LocalServer::~LocalServer() { impl_->stop_all(); }

void LocalServer::set_group(const std::string& group) { impl_->set_group(group); }

// ---- Client ----------------------------------------------------------------------

struct LocalClient::Impl {
  std::string endpoint;
  Handle pipe;
  std::string in;
};

LocalClient::LocalClient(const std::string& endpoint) : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = endpoint;
  check_pipe_name(endpoint);
  const std::wstring name = win32::wide(endpoint);
  const auto deadline = SteadyClock::now() + protocol::kAnswerTimeout;
  for (;;) {
    // Identification only: the service may learn who is asking, never act as them.
    impl_->pipe = Handle(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
                                     nullptr));
    if (impl_->pipe) return;
    const DWORD error = GetLastError();
    switch (error) {
      case ERROR_FILE_NOT_FOUND:
        throw std::runtime_error("quarneld is not running (no pipe " + endpoint + ")");
      case ERROR_ACCESS_DENIED:
        throw std::runtime_error("permission denied on " + endpoint + ": this user may not open quarneld's pipe");
      case ERROR_PIPE_BUSY: {
        // Every instance is taken; the service makes the next one at once.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
        if (left <= 0 || (!WaitNamedPipeW(name.c_str(), static_cast<DWORD>(left)) &&
                          GetLastError() == ERROR_SEM_TIMEOUT)) {
          throw std::runtime_error("quarneld is busy (every instance of its pipe is in use); try again");
        }
        continue;
      }
      default:
        throw std::runtime_error("cannot connect to quarneld on " + endpoint + ": " + win32::error_text(error));
    }
  }
}

LocalClient::~LocalClient() = default;

namespace {

// The longest answer a client takes: far beyond any list of events the store keeps.
constexpr std::size_t kMaxAnswer = 256u << 20;

}  // namespace

nlohmann::json LocalClient::request(const nlohmann::json& request) {
  Impl& m = *impl_;
  if (!m.pipe) throw std::runtime_error("the connection to quarneld is closed");
  const auto answer_timeout = protocol::answer_timeout(request);
  const auto deadline = SteadyClock::now() + answer_timeout;
  const auto left = [&deadline] {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    return static_cast<DWORD>(ms > 0 ? ms : 0);
  };
  const auto timed_out = [&m, answer_timeout] {
    m.pipe.reset();
    return std::runtime_error("quarneld did not answer within " + std::to_string(answer_timeout.count()) +
                              " s");
  };
  const std::string line = protocol::encode(request);
  std::size_t sent = 0;
  bool refused = false;  // the server closed before taking the request, maybe with an answer
  while (sent < line.size()) {
    DWORD error = 0;
    const auto n = overlapped(m.pipe.get(), nullptr, left(), error, [&](OVERLAPPED* ov) {
      return WriteFile(m.pipe.get(), line.data() + sent, static_cast<DWORD>(line.size() - sent), nullptr, ov);
    });
    if (!n && error == WAIT_TIMEOUT) throw timed_out();
    if (!n) {
      refused = true;
      break;
    }
    sent += *n;
  }
  char buffer[16384];
  for (;;) {
    if (const std::size_t end = m.in.find('\n'); end != std::string::npos) {
      const std::string answer = m.in.substr(0, end);
      m.in.erase(0, end + 1);
      return protocol::decode_answer(answer);
    }
    DWORD error = 0;
    const auto n = overlapped(m.pipe.get(), nullptr, left(), error, [&](OVERLAPPED* ov) {
      return ReadFile(m.pipe.get(), buffer, sizeof buffer, nullptr, ov);
    });
    if (n && *n > 0) {
      m.in.append(buffer, *n);
      if (m.in.size() > kMaxAnswer) {
        m.pipe.reset();
        throw std::runtime_error("quarneld's answer is longer than " + std::to_string(kMaxAnswer) + " bytes");
      }
    } else if (!n && error == WAIT_TIMEOUT && !refused) {
      throw timed_out();
    } else if (n && *n == 0) {
      continue;
    } else {
      m.pipe.reset();
      throw std::runtime_error("quarneld closed the connection without answering");
    }
  }
}

}  // namespace quarneld
