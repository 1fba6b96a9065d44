// The local interface on its Unix socket: answers and errors line by line, its
// limits, who the peer is and whether it is privileged, and the socket file's life.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_interface.hpp"
#include "quarneld/local_client.hpp"

namespace quarneld {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A folder of this test alone that every user may enter, so that a client running
// as another user reaches the socket inside it.
class TempFolder {
 public:
  TempFolder() {
    std::random_device random;
    path_ = fs::temp_directory_path() / ("quarneld-interface-" + std::to_string(::getpid()) + "-" +
                                         std::to_string(random()));
    fs::create_directories(path_);
    fs::permissions(path_, fs::perms(0755));
  }
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Records every request with its peer, and answers with `answer` (by default the op
// it was asked, so a test sees which request an answer belongs to).
class FakeHandler : public RequestHandler {
 public:
  json handle(const json& request, const Peer& peer) override {
    {
      const std::lock_guard lock(mutex_);
      seen_.push_back({request, peer});
    }
    return answer ? answer(request) : json{{"ok", true}, {"op", request["op"]}};
  }
  std::vector<std::pair<json, Peer>> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  std::function<json(const json&)> answer;

 private:
  std::mutex mutex_;
  std::vector<std::pair<json, Peer>> seen_;
};

// A connection that sends any bytes and reads what comes back, for what LocalClient
// never sends.
class RawConnection {
 public:
  explicit RawConnection(const fs::path& socket) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
  }
  ~RawConnection() { ::close(fd_); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed: what it answered is still to be read
      sent += static_cast<std::size_t>(n);
    }
  }
  void close_sending() { ::shutdown(fd_, SHUT_WR); }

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
  bool closed_by_server() { return in_.empty() && !read_more() && in_.empty(); }

 private:
  bool read_more() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    in_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  int fd_;
  std::string in_;
};

json parse(const std::optional<std::string>& line) { return line ? json::parse(*line) : json(); }

class LocalInterface : public ::testing::Test {
 protected:
  fs::path socket() const { return folder.path() / "run" / "quarneld.sock"; }
  std::unique_ptr<LocalServer> start(const std::string& group = "", ServerOptions options = {}) {
    if (!options.log) {
      options.log = [this](const std::string& line) {
        const std::lock_guard lock(log_mutex);
        log.push_back(line);
      };
    }
    return std::make_unique<LocalServer>(socket().string(), group, handler, std::move(options));
  }
  std::vector<std::string> log_lines() {
    const std::lock_guard lock(log_mutex);
    return log;
  }

  TempFolder folder;
  FakeHandler handler;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

// ---- Requests and answers ------------------------------------------------------------

TEST_F(LocalInterface, AnswersInOrderAndNamesThePeer) {
  const auto server = start();
  LocalClient client(socket().string());
  for (const char* op : {"status", "events", "status"}) {
    EXPECT_EQ(client.request({{"op", op}}), (json{{"ok", true}, {"op", op}}));
  }
  const auto seen = handler.seen();
  ASSERT_EQ(seen.size(), 3u);
  const Peer& peer = seen[0].second;
  EXPECT_EQ(peer.pid, ::getpid());
  EXPECT_EQ(peer.uid, static_cast<long>(::getuid()));
  EXPECT_EQ(peer.privileged, ::getuid() == 0);
  if (::getuid() == 0) {
    EXPECT_EQ(peer.name, "root");
  } else {
    EXPECT_TRUE(contains(peer.name, "(uid " + std::to_string(::getuid()) + ")")) << peer.name;
  }
}

// A line the protocol cannot take gets an error answer; the connection goes on, and
// the handler never sees the line.
TEST_F(LocalInterface, MalformedLinesGetAnErrorAndTheConnectionStays) {
  const auto server = start();
  RawConnection c(socket());
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      {"status", "not JSON"},
      {"{\"op\":\"status\"", "not JSON"},
      {"\xff\xfe{}", "not JSON"},
      {"[\"status\"]", "\"op\""},
      {"\"status\"", "\"op\""},
      {"{}", "\"op\""},
      {"{\"op\":5}", "\"op\""},
  };
  for (const auto& bad : cases) {
    c.send(bad.line + "\n");
    const json answer = parse(c.line());
    EXPECT_EQ(answer.value("ok", true), false) << bad.line;
    EXPECT_TRUE(contains(answer.value("error", ""), bad.error)) << bad.line << ": " << answer;
  }
  EXPECT_TRUE(handler.seen().empty());
  // Blank lines are skipped, a CR before the newline is taken off.
  c.send("\n\r\n{\"op\":\"status\"}\r\n");
  EXPECT_EQ(parse(c.line()), (json{{"ok", true}, {"op", "status"}}));
}

TEST_F(LocalInterface, HandlerFailuresBecomeErrorAnswers) {
  handler.answer = [](const json& request) -> json {
    if (request["op"] == "throw") throw std::runtime_error("the store is full");
    if (request["op"] == "throw-other") throw 42;
    return {{"ok", true}};
  };
  const auto server = start();
  LocalClient client(socket().string());
  const json failed = client.request({{"op", "throw"}});
  EXPECT_EQ(failed, (json{{"ok", false}, {"error", "quarneld failed on 'throw': the store is full"}}));
  EXPECT_EQ(client.request({{"op", "throw-other"}}).value("ok", true), false);
  EXPECT_EQ(client.request({{"op", "status"}}), (json{{"ok", true}}));
}

// An answer holding text that is no UTF-8 still goes out, the bad bytes replaced.
TEST_F(LocalInterface, AnswersWithBadTextStillGoOut) {
  handler.answer = [](const json&) -> json { return {{"ok", true}, {"name", std::string("gps\xff")}}; };
  const auto server = start();
  const json answer = LocalClient(socket().string()).request({{"op", "status"}});
  EXPECT_EQ(answer.value("name", ""), "gps\xEF\xBF\xBD");
}

// A peer that sends its last request without a newline and shuts its side (as a
// shell's `printf ... | socat`) still gets its answer.
TEST_F(LocalInterface, LastRequestWithoutNewlineIsAnswered) {
  const auto server = start();
  RawConnection c(socket());
  c.send("{\"op\":\"status\"}\n{\"op\":\"events\"}");
  c.close_sending();
  EXPECT_EQ(parse(c.line()), (json{{"ok", true}, {"op", "status"}}));
  EXPECT_EQ(parse(c.line()), (json{{"ok", true}, {"op", "events"}}));
  EXPECT_TRUE(c.closed_by_server());
}

// ---- Limits ----------------------------------------------------------------------------

// A request of exactly the limit is served; one byte more is refused and the
// connection closed, whether the newline came or not.
TEST_F(LocalInterface, LinesBeyondTheLimitCloseTheConnection) {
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
    RawConnection connection(socket());
    connection.send(c.bytes);
    const json answer = parse(connection.line());
    EXPECT_EQ(answer.value("ok", false), c.served) << c.name << ": " << answer;
    if (!c.served) {
      EXPECT_TRUE(contains(answer.value("error", ""), "at most 65536 bytes")) << c.name;
      EXPECT_TRUE(connection.closed_by_server()) << c.name;
    }
  }
  EXPECT_EQ(handler.seen().size(), 1u);
}

TEST_F(LocalInterface, ConnectionsBeyondTheLimitAreTurnedAway) {
  const auto server = start();
  std::vector<std::unique_ptr<LocalClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<LocalClient>(socket().string()));
    ASSERT_EQ(clients.back()->request({{"op", "status"}}).value("ok", false), true) << i;
  }
  const json turned_away = LocalClient(socket().string()).request({{"op", "status"}});
  EXPECT_EQ(turned_away.value("ok", true), false);
  EXPECT_TRUE(contains(turned_away.value("error", ""), "64 connections")) << turned_away;
  EXPECT_TRUE(contains(log_lines().at(0), "too many connections")) << log_lines().at(0);
  // One gone makes room for the next; the others were kept.
  clients.pop_back();
  const json next = LocalClient(socket().string()).request({{"op", "status"}});
  EXPECT_EQ(next.value("ok", false), true) << next;
  EXPECT_EQ(clients.front()->request({{"op", "status"}}).value("ok", false), true);
}

TEST_F(LocalInterface, SilentConnectionsAreClosed) {
  ServerOptions options;
  options.idle = 300ms;
  const auto server = start("", options);
  RawConnection silent(socket());
  LocalClient busy(socket().string());
  // A request every 50 ms keeps a connection open past the idle time.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(busy.request({{"op", "status"}}).value("ok", false), true) << i;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(silent.closed_by_server());
}

// ---- Privilege ---------------------------------------------------------------------

// A group of this system other than root's and nobody's, for the group cases.
std::optional<std::pair<std::string, gid_t>> some_group() {
  std::optional<std::pair<std::string, gid_t>> found;
  ::setgrent();
  while (const group* g = ::getgrent()) {
    if (g->gr_gid != 0 && g->gr_gid < 60000) {
      found = {g->gr_name, g->gr_gid};
      break;
    }
  }
  ::endgrent();
  return found;
}

constexpr uid_t kNobody = 65534;

// Sends one request from a child process that runs as another user and groups, and
// returns the child's process id once it has its answer (or gave up). Only
// async-signal-safe calls run in the child: the parent has threads.
pid_t request_as(const fs::path& socket, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  static const char kRequest[] = "{\"op\":\"status\"}\n";
  const pid_t child = ::fork();
  if (child == 0) {
    char answer[256];
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool ok = ::setgroups(groups.size(), groups.data()) == 0 && ::setresgid(gid, gid, gid) == 0 &&
                    ::setresuid(uid, uid, uid) == 0 && fd >= 0 &&
                    ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 &&
                    ::write(fd, kRequest, sizeof kRequest - 1) == static_cast<ssize_t>(sizeof kRequest - 1) &&
                    ::read(fd, answer, sizeof answer) > 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as uid " << uid << " got no answer";
  return child;
}

TEST_F(LocalInterface, PrivilegedByUidOrByTheConfiguredGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
  const auto g = some_group();
  if (!g) GTEST_SKIP() << "no group besides root's on this system";
  const auto [name, gid] = *g;
  const struct {
    const char* what;
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
    std::string group;  // configured
    bool privileged;
  } cases[] = {
      {"root", 0, 0, {}, "", true},
      {"root, another group configured", 0, 0, {}, name, true},
      {"a user outside the group", kNobody, kNobody, {}, name, false},
      {"the group as primary group", kNobody, gid, {}, name, true},
      {"the group as supplementary group", kNobody, kNobody, {kNobody, gid}, name, true},
      {"in the group, none configured", kNobody, gid, {gid}, "", false},
      {"in the group, an unknown one configured", kNobody, gid, {gid}, "no-such-group-quarneld", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHandler own;
    const LocalServer server(socket().string(), c.group, own);
    const pid_t child = request_as(socket(), c.uid, c.gid, c.groups);
    const auto seen = own.seen();
    ASSERT_EQ(seen.size(), 1u);
    const Peer& peer = seen[0].second;
    EXPECT_EQ(peer.privileged, c.privileged);
    EXPECT_EQ(peer.pid, child);
    EXPECT_EQ(peer.uid, static_cast<long>(c.uid));
    EXPECT_TRUE(c.uid == 0 ? peer.name == "root" : contains(peer.name, "(uid 65534)")) << peer.name;
  }
}

// The group is looked up again on reload; an unknown one is said in the log, once.
TEST_F(LocalInterface, GroupChangesOnReloadAndAnUnknownOneIsLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
  const auto g = some_group();
  if (!g) GTEST_SKIP() << "no group besides root's on this system";
  const auto server = start("no-such-group-quarneld");
  ASSERT_EQ(log_lines().size(), 1u);
  EXPECT_TRUE(contains(log_lines()[0], "'no-such-group-quarneld' does not exist")) << log_lines()[0];
  request_as(socket(), kNobody, g->second, {});
  server->set_group(g->first);
  request_as(socket(), kNobody, g->second, {});
  const auto seen = handler.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].second.privileged);
  EXPECT_TRUE(seen[1].second.privileged);
  EXPECT_EQ(log_lines().size(), 1u);
}

// Any local user may connect (and is then told per request what it may do).
TEST_F(LocalInterface, EveryUserMayConnect) {
  if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
  const auto server = start();
  request_as(socket(), kNobody, kNobody, {});
  EXPECT_EQ(handler.seen().size(), 1u);
}

// ---- The socket file -----------------------------------------------------------------

TEST_F(LocalInterface, SocketIsMadeForEveryoneAndRemovedAtTheEnd) {
  {
    const auto server = start();
    struct stat st {};
    ASSERT_EQ(::lstat(socket().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0666u);
    ASSERT_EQ(::lstat(socket().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
  }
  EXPECT_FALSE(fs::exists(socket()));
}

// A socket left by a service that died is replaced; one a service answers on is not
// touched.
TEST_F(LocalInterface, StaleSocketIsReplacedALiveOneRefused) {
  fs::create_directories(socket().parent_path());
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket().c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  const auto first = start();
  EXPECT_EQ(LocalClient(socket().string()).request({{"op", "status"}}).value("ok", false), true);
  try {
    start();
    ADD_FAILURE() << "a second server started on a live socket";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "another quarneld is running on " + socket().string());
  }
  EXPECT_EQ(LocalClient(socket().string()).request({{"op", "status"}}).value("ok", false), true);
}

// A server going away takes only its own socket: one that replaced it stays.
TEST_F(LocalInterface, EndingLeavesAnotherServersSocket) {
  auto first = start();
  fs::remove(socket());
  FakeHandler other;
  const LocalServer second(socket().string(), "", other);
  first.reset();
  EXPECT_EQ(LocalClient(socket().string()).request({{"op", "status"}}).value("ok", false), true);
  EXPECT_EQ(other.seen().size(), 1u);
}

TEST_F(LocalInterface, EndpointsItWillNotUse) {
  const fs::path base = folder.path();
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "link");
  fs::create_directories(base / "open");
  fs::permissions(base / "open", fs::perms(0777));
  fs::create_directories(base / "sticky");
  fs::permissions(base / "sticky", fs::perms(01777));
  fs::create_directories(base / "file");
  std::ofstream(base / "file" / "quarneld.sock") << "keep me";
  fs::create_directories(base / "others");
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown((base / "others").c_str(), kNobody, kNobody), 0);
  }
  const struct {
    std::string endpoint;
    const char* error;  // empty: served
  } cases[] = {
      {"run/quarneld.sock", "must be an absolute path"},
      {(base / "link" / "quarneld.sock").string(), "is a symbolic link"},
      {(base / "open" / "quarneld.sock").string(), "writable by group or others"},
      {(base / "sticky" / "quarneld.sock").string(), ""},
      {(base / "file" / "quarneld.sock").string(), "is not a socket"},
      {(base / "missing" / "deeper" / "quarneld.sock").string(), "cannot make the socket's folder"},
      {(base / std::string(120, 'x')).string(), "must be an absolute path of at most 107 bytes"},
      {(base / "others" / "quarneld.sock").string(), root ? "belongs to uid 65534" : ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.endpoint);
    try {
      const LocalServer server(c.endpoint, "", handler);
      EXPECT_EQ(std::string(c.error), "");
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(*c.error != '\0' && contains(e.what(), c.error)) << e.what();
    }
  }
  std::ifstream kept(base / "file" / "quarneld.sock");
  std::string content;
  std::getline(kept, content);
  EXPECT_EQ(content, "keep me");
}

// ---- The client's errors ---------------------------------------------------------

TEST_F(LocalInterface, ClientSaysWhyItCannotConnect) {
  fs::create_directories(socket().parent_path());
  const std::string path = socket().string();
  try {
    LocalClient client(path);
    ADD_FAILURE() << "connected to nothing";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "quarneld is not running (no socket at " + path + ")");
  }
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  try {
    LocalClient client(path);
    ADD_FAILURE() << "connected to a stale socket";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "quarneld is not running (nothing answers on " + path + ")");
  }
  if (::geteuid() == 0) {
    // Another user on a socket only root may open: the child reports the message
    // through a pipe.
    ::chmod(path.c_str(), 0600);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe_fds[0]);
      std::string message = "connected";
      if (::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0) {
        try {
          LocalClient client(path);
        } catch (const std::runtime_error& e) {
          message = e.what();
        }
      }
      [[maybe_unused]] const auto n = ::write(pipe_fds[1], message.data(), message.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
      message.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ::waitpid(child, nullptr, 0);
    EXPECT_EQ(message, "permission denied on " + path + ": this user may not open quarneld's socket");
  }
}

// A service that takes the connection and never answers: the client gives up after
// its 5 s.
TEST_F(LocalInterface, ClientGivesUpOnAServiceThatDoesNotAnswer) {
  fs::create_directories(socket().parent_path());
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket().c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  LocalClient client(socket().string());
  try {
    client.request({{"op", "status"}});
    ADD_FAILURE() << "an answer from a service that gives none";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "quarneld did not answer within 5 s");
  }
  ::close(listener);
}

TEST(LocalInterfaceEndpoint, EnvironmentOverridesTheDefault) {
  const char* previous = std::getenv("QUARNELD_ENDPOINT");
  const std::string saved = previous ? previous : "";
  ::unsetenv("QUARNELD_ENDPOINT");
  EXPECT_EQ(default_endpoint(), "/run/quarnel/quarneld.sock");
  ::setenv("QUARNELD_ENDPOINT", "", 1);
  EXPECT_EQ(default_endpoint(), "/run/quarnel/quarneld.sock");
  ::setenv("QUARNELD_ENDPOINT", "/tmp/q.sock", 1);
  EXPECT_EQ(default_endpoint(), "/tmp/q.sock");
  if (previous) {
    ::setenv("QUARNELD_ENDPOINT", saved.c_str(), 1);
  } else {
    ::unsetenv("QUARNELD_ENDPOINT");
  }
}

}  // namespace
}  // namespace quarneld
