// The local interface on its named pipe: who the peer is, the pipe's rights, one
// service per name, the limits, and the client's errors.
#include <gtest/gtest.h>

#include <windows.h>
// after windows.h
#include <sddl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config.hpp"
#include "local_interface.hpp"
#include "quarneld/local_client.hpp"
#include "object_rights.hpp"

namespace quarneld {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Records every request with its peer, and answers with the op it was asked.
class FakeHandler : public RequestHandler {
 public:
  json handle(const json& request, const Peer& peer) override {
    const std::lock_guard lock(mutex_);
    seen_.push_back({request, peer});
    return {{"ok", true}, {"op", request["op"]}};
  }
  std::vector<std::pair<json, Peer>> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<json, Peer>> seen_;
};

std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// A connection that sends any bytes and reads what comes back, for what LocalClient
// never sends; its handle is there for the pipe's rights.
class RawConnection {
 public:
  explicit RawConnection(const std::string& pipe)
      : handle_(CreateFileW(wide(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                            FILE_FLAG_OVERLAPPED, nullptr)) {
    if (handle_ == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot open " + pipe);
  }
  ~RawConnection() { CloseHandle(handle_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  HANDLE handle() const { return handle_; }

  // The server may close before taking it all: what it answered is still to be read.
  void send(const std::string& bytes) {
    DWORD n = 0;
    transfer([&](OVERLAPPED* ov) { return WriteFile(handle_, bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, ov); }, n);
  }

  // The next line (without its newline); nullopt when the server closed first or
  // nothing came within 5 s.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto end = in_.find('\n'); end != std::string::npos) {
        std::string l = in_.substr(0, end);
        in_.erase(0, end + 1);
        return l;
      }
      if (!read_more()) return std::nullopt;
    }
  }
  // Whether the server closed the connection (within 5 s), with nothing more to read.
  bool closed_by_server() {
    if (!in_.empty()) return false;
    DWORD n = 0;
    char buffer[16];
    return !transfer([&](OVERLAPPED* ov) { return ReadFile(handle_, buffer, sizeof buffer, nullptr, ov); }, n) &&
           GetLastError() == ERROR_BROKEN_PIPE;
  }

 private:
  bool read_more() {
    char buffer[4096];
    DWORD n = 0;
    if (!transfer([&](OVERLAPPED* ov) { return ReadFile(handle_, buffer, sizeof buffer, nullptr, ov); }, n)) {
      return false;
    }
    in_.append(buffer, n);
    return true;
  }

  // One overlapped read or write, waited for at most 5 s; false with the last error
  // set when it failed or timed out.
  template <class Start>
  bool transfer(Start&& start, DWORD& moved) {
    OVERLAPPED ov{};
    ov.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD error = ERROR_SUCCESS;
    bool ok = start(&ov);
    if (!ok && (error = GetLastError()) == ERROR_IO_PENDING) {
      if (WaitForSingleObject(ov.hEvent, 5000) == WAIT_OBJECT_0) {
        ok = true;
      } else {
        CancelIoEx(handle_, &ov);
        error = WAIT_TIMEOUT;
      }
      DWORD done = 0;
      const bool finished = GetOverlappedResult(handle_, &ov, &done, TRUE);
      if (ok && !finished) error = GetLastError();
      ok = ok && finished;
      moved = done;
    } else if (ok) {
      GetOverlappedResult(handle_, &ov, &moved, TRUE);
    }
    CloseHandle(ov.hEvent);
    SetLastError(error);
    return ok;
  }

  HANDLE handle_;
  std::string in_;
};

json parse(const std::optional<std::string>& line) { return line ? json::parse(*line) : json(); }

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  ConvertSidToStringSidW(sid, &text);
  std::wstring s = text != nullptr ? text : L"?";
  LocalFree(text);
  return s;
}

// This process's account, as text.
std::wstring own_sid() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  BYTE buffer[512];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size);
  CloseHandle(token);
  return sid_text(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
}

bool own_token_is_administrator() {
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof sid;
  CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size);
  BOOL member = FALSE;
  return CheckTokenMembership(nullptr, sid, &member) && member;
}

class LocalInterfaceWin32 : public ::testing::Test {
 protected:
  LocalInterfaceWin32()
      : pipe_(R"(\\.\pipe\quarneld-test-)" + std::to_string(GetCurrentProcessId()) + "-" +
              std::to_string(std::random_device{}())) {}

  std::unique_ptr<LocalServer> start(const std::string& group = "", ServerOptions options = {}) {
    options.log = [this](const std::string& line) {
      const std::lock_guard lock(log_mutex_);
      log_.push_back(line);
    };
    return std::make_unique<LocalServer>(pipe_, group, handler_, std::move(options));
  }
  std::vector<std::string> log_lines() {
    const std::lock_guard lock(log_mutex_);
    return log_;
  }

  std::string pipe_;
  FakeHandler handler_;
  std::mutex log_mutex_;
  std::vector<std::string> log_;
};

// The caller's account as Windows vouches for it (DOMAIN\user), privileged when its
// token holds the Administrators group. Wine tells no client process id (it says 0).
TEST_F(LocalInterfaceWin32, AnswersInOrderAndNamesThePeer) {
  const auto server = start();
  LocalClient client(pipe_);
  for (const char* op : {"status", "events", "status"}) {
    EXPECT_EQ(client.request({{"op", op}}), (json{{"ok", true}, {"op", op}}));
  }
  const auto seen = handler_.seen();
  ASSERT_EQ(seen.size(), 3u);
  const Peer& peer = seen[0].second;
  EXPECT_TRUE(peer.pid == static_cast<long>(GetCurrentProcessId()) || peer.pid == 0) << peer.pid;
  EXPECT_TRUE(contains(peer.name, "\\")) << peer.name;
  wchar_t user[256];
  DWORD size = 256;
  ASSERT_TRUE(GetUserNameW(user, &size));
  EXPECT_TRUE(contains(peer.name, "\\" + std::string(user, user + size - 1))) << peer.name;
  EXPECT_EQ(peer.privileged, own_token_is_administrator());
}

TEST_F(LocalInterfaceWin32, AnUnknownGroupIsLoggedAKnownOneIsNot) {
  const struct {
    const char* group;
    bool logged;
  } cases[] = {{"", false}, {"Users", false}, {"no-such-group-of-quarneld", true}};
  for (const auto& c : cases) {
    const auto server = start(c.group);
    EXPECT_EQ(LocalClient(pipe_).request({{"op", "status"}}).value("ok", false), true) << c.group;
    const auto lines = log_lines();
    const bool logged = !lines.empty() && contains(lines.back(), "does not exist");
    EXPECT_EQ(logged, c.logged) << c.group;
    log_.clear();
  }
}

// Authenticated users may connect, read and write, but not make an instance of the
// pipe (FILE_CREATE_PIPE_INSTANCE): no program of theirs can answer in the service's
// place. SYSTEM, Administrators and the service's own account have full control.
TEST_F(LocalInterfaceWin32, PipeGrantsUsersConnectButNotNewInstances) {
  const auto server = start();
  RawConnection c(pipe_);
  const auto aces = quarnel::test::allowed_aces(c.handle());
  ASSERT_FALSE(aces.empty());
  const std::wstring self = own_sid();
  bool users = false;
  for (const auto& [sid, mask] : aces) {
    if (sid == L"S-1-5-11") {
      users = true;
      EXPECT_EQ(mask, (FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~static_cast<DWORD>(FILE_CREATE_PIPE_INSTANCE));
      EXPECT_EQ(mask & FILE_CREATE_PIPE_INSTANCE, 0u);
    } else {
      EXPECT_TRUE(sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == self) << testing::PrintToString(sid);
      EXPECT_EQ(mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << testing::PrintToString(sid);
    }
  }
  EXPECT_TRUE(users);
}

TEST_F(LocalInterfaceWin32, ASecondServiceOnTheSameNameIsRefused) {
  {
    const auto first = start();
    try {
      const auto second = start();
      ADD_FAILURE() << "a second server was made on " << pipe_;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "another quarneld is running on " + pipe_);
    }
    EXPECT_EQ(LocalClient(pipe_).request({{"op", "status"}}).value("ok", false), true);
  }
  // The name is free again once its server is gone.
  EXPECT_NO_THROW(start());
}

TEST_F(LocalInterfaceWin32, ClientErrorsSayWhatIsWrong) {
  const struct {
    std::string endpoint;
    std::string error;
  } cases[] = {
      {pipe_, "quarneld is not running (no pipe " + pipe_ + ")"},
      {R"(C:\quarneld.sock)", R"(the endpoint 'C:\quarneld.sock' must be a pipe name \\.\pipe\NAME)"},
      {R"(\\server\pipe\quarneld)", "must be a pipe name"},
  };
  for (const auto& c : cases) {
    try {
      LocalClient client(c.endpoint);
      ADD_FAILURE() << c.endpoint << " was opened";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(contains(e.what(), c.error)) << e.what();
    }
  }
}

// Whatever the configuration takes as a pipe name the server opens, and whatever it
// refuses the server refuses with the same words: a name in another case is the same
// pipe, and a backslash in the name is no pipe the system makes.
TEST_F(LocalInterfaceWin32, TheConfigurationAndTheServerAgreeOnPipeNames) {
  const std::string unique = pipe_.substr(std::string_view(R"(\\.\pipe\)").size());
  const struct {
    std::string name;
    bool valid;
  } cases[] = {
      {R"(\\.\PIPE\)" + unique, true},
      {R"(\\.\Pipe\)" + unique + "-b", true},
      {pipe_ + R"(\b)", false},
      {R"(\\.\pipe\)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const quarneld::ConfigResult config =
        quarneld::parse_config("[interface]\npipe = '" + c.name + "'", "test.toml");
    EXPECT_EQ(config.errors.empty(), c.valid) << (config.errors.empty() ? "" : config.errors[0]);
    try {
      LocalServer server(c.name, "", handler_);
      EXPECT_TRUE(c.valid) << "the server opened it";
      // The pipe is the same in any case of its prefix.
      EXPECT_EQ(LocalClient(R"(\\.\pipe\)" + c.name.substr(9)).request({{"op", "status"}}).value("ok", false), true);
    } catch (const std::runtime_error& e) {
      EXPECT_FALSE(c.valid) << e.what();
      ASSERT_FALSE(config.errors.empty());
      EXPECT_TRUE(contains(config.errors[0], "must be a pipe name")) << config.errors[0];
      EXPECT_TRUE(contains(e.what(), "must be a pipe name")) << e.what();
    }
  }
}

// A server going away with connections open ends them; their clients hear so.
TEST_F(LocalInterfaceWin32, StoppingTheServerEndsItsConnections) {
  auto server = start();
  LocalClient client(pipe_);
  ASSERT_EQ(client.request({{"op", "status"}}).value("ok", false), true);
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  try {
    client.request({{"op", "status"}});
    ADD_FAILURE() << "answered after the server was gone";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), "closed the connection")) << e.what();
  }
}

// ---- Limits ----------------------------------------------------------------------------

TEST_F(LocalInterfaceWin32, LinesBeyondTheLimitCloseTheConnection) {
  const auto server = start();
  const auto request_of = [](std::size_t size) {
    const std::string head = "{\"op\":\"status\",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const struct {
    const char* name;
    std::string bytes;
    bool served;
  } cases[] = {
      {"at the limit", request_of(64 * 1024) + "\n", true},
      {"one byte over", request_of(64 * 1024 + 1) + "\n", false},
      {"over, no newline yet", std::string(100 * 1024, 'x'), false},
  };
  for (const auto& c : cases) {
    RawConnection connection(pipe_);
    connection.send(c.bytes);
    const json answer = parse(connection.line());
    EXPECT_EQ(answer.value("ok", false), c.served) << c.name << ": " << answer;
    if (!c.served) {
      EXPECT_TRUE(contains(answer.value("error", ""), "at most 65536 bytes")) << c.name;
      EXPECT_TRUE(connection.closed_by_server()) << c.name;
    }
  }
  EXPECT_EQ(handler_.seen().size(), 1u);
}

TEST_F(LocalInterfaceWin32, ConnectionsBeyondTheLimitAreTurnedAway) {
  const auto server = start();
  std::vector<std::unique_ptr<LocalClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<LocalClient>(pipe_));
    ASSERT_EQ(clients.back()->request({{"op", "status"}}).value("ok", false), true) << i;
  }
  const json turned_away = LocalClient(pipe_).request({{"op", "status"}});
  EXPECT_EQ(turned_away.value("ok", true), false);
  EXPECT_TRUE(contains(turned_away.value("error", ""), "64 connections")) << turned_away;
  ASSERT_FALSE(log_lines().empty());
  EXPECT_TRUE(contains(log_lines().at(0), "too many connections")) << log_lines().at(0);
  // One gone makes room for the next; the others were kept.
  clients.pop_back();
  const auto end = std::chrono::steady_clock::now() + 5s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < end) {
    served = LocalClient(pipe_).request({{"op", "status"}}).value("ok", false);
    if (!served) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(clients.front()->request({{"op", "status"}}).value("ok", false), true);
}

TEST_F(LocalInterfaceWin32, SilentConnectionsAreClosed) {
  ServerOptions options;
  options.idle = 300ms;
  const auto server = start("", options);
  RawConnection silent(pipe_);
  LocalClient busy(pipe_);
  // A request every 50 ms keeps a connection open past the idle time.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(busy.request({{"op", "status"}}).value("ok", false), true) << i;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(silent.closed_by_server());
}

}  // namespace
}  // namespace quarneld
