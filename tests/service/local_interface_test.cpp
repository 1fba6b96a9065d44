// The local interface on its Unix socket: a peer that shuts its side, who the peer is
// and whether it is privileged, the socket file's life, and the client's errors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_interface.hpp"
#include "local_interface_fixture.hpp"
#include "local_interface_posix_transport.hpp"
#include "quarneld/local_client.hpp"

namespace quarneld {
namespace {

using nlohmann::json;
using test::contains;
using test::FakeHandler;
using test::parse;
using test::RawConnection;
namespace fs = std::filesystem;

// The transport-free cases are in local_interface_protocol_test.cpp.
class LocalInterface : public test::LocalInterfaceFixture<test::UnixSocket> {
 protected:
  fs::path socket() const { return place.socket(); }
};

// ---- A peer that shuts its side --------------------------------------------------------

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

// One byte over a Unix socket pair with room for one descriptor beside it, the same
// for the sender and the receiver. It points into itself: not to be copied.
struct DescriptorMessage {
  DescriptorMessage() {
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
  }
  DescriptorMessage(const DescriptorMessage&) = delete;
  DescriptorMessage& operator=(const DescriptorMessage&) = delete;

  char byte = 0;
  iovec io{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr m{};
};

// Connections made by a child running as `uid`, handed back to this process: the
// kernel took the peer's credentials at the connect, so to the server they stay the
// child's user's. Only async-signal-safe calls run in the child.
std::vector<std::unique_ptr<RawConnection>> connections_as(const fs::path& socket, uid_t uid, int n) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pair[0]);
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) {
      ::_exit(1);
    }
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      DescriptorMessage message;
      cmsghdr* c = CMSG_FIRSTHDR(&message.m);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
      if (::sendmsg(pair[1], &message.m, 0) != 1) ::_exit(1);
      ::close(fd);
    }
    ::_exit(0);
  }
  ::close(pair[1]);
  std::vector<std::unique_ptr<RawConnection>> got;
  for (int i = 0; i < n; ++i) {
    DescriptorMessage message;
    if (::recvmsg(pair[0], &message.m, MSG_CMSG_CLOEXEC) != 1) break;
    int fd = -1;
    std::memcpy(&fd, CMSG_DATA(CMSG_FIRSTHDR(&message.m)), sizeof fd);
    got.push_back(std::make_unique<RawConnection>(fd));
  }
  ::close(pair[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child as uid " << uid << " could not connect";
  return got;
}

// Users who may only read try for every place and keep their connections with bare
// newlines: each gets its own share, together they leave the kept places, and a
// privileged check-in is answered at once. The newlines keep nothing open past the
// idle time.
TEST_F(LocalInterface, PlacesAreKeptForPrivilegedPeers) {
  if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
  using namespace std::chrono_literals;
  ServerOptions options;
  options.idle = 1500ms;
  const auto server = start("", options);
  const ServerOptions defaults;
  // 8 users, each trying for 8 places (the first for one more).
  std::vector<std::unique_ptr<RawConnection>> held;
  std::vector<std::string> errors;
  for (uid_t uid = kNobody; uid > kNobody - 8; --uid) {
    for (auto& c : connections_as(socket(), uid, uid == kNobody ? 9 : 8)) {
      c->send("{\"op\":\"status\"}\n");
      const json answer = parse(c->line());
      if (answer.value("ok", false)) {
        held.push_back(std::move(c));
      } else {
        errors.push_back(answer.value("error", answer.dump()));
      }
    }
  }
  ASSERT_EQ(held.size(), defaults.max_connections - defaults.kept_for_privileged);
  ASSERT_EQ(errors.size(), 65 - held.size());
  EXPECT_EQ(errors[0], "quarneld takes at most 8 connections from one user; close one and try again");
  EXPECT_EQ(errors[1],
            "quarneld keeps 16 of its 64 connections for privileged callers, and the others are open; try again later");
  for (const auto& c : held) c->send("\n");

  const auto asked = std::chrono::steady_clock::now();
  const json answer = LocalClient(endpoint()).request({{"op", "checkin"}, {"client", "app"}});
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  EXPECT_EQ(answer, (json{{"ok", true}, {"op", "checkin"}}));
  EXPECT_TRUE(handler.seen().back().second.privileged);

  // Bare newlines and parts of a line past the idle time: every connection is closed.
  const auto end = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < end) {
    for (std::size_t i = 1; i < held.size(); ++i) held[i]->send("\n");
    held.front()->send("{\"op\"");
    std::this_thread::sleep_for(100ms);
  }
  // Closed while the bytes still came: a request now gets no answer.
  for (std::size_t i = 0; i < held.size(); ++i) {
    held[i]->send("\n{\"op\":\"status\"}\n");
    EXPECT_EQ(held[i]->line(), std::nullopt) << i;
  }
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
    EXPECT_EQ(peer.admin, c.uid == 0) << "only root ends other users' clients and holds";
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

// The socket's folder, made under systemd's umask 0077, still lets every user through
// to the socket; a folder that does not is said in the log with the way out.
TEST_F(LocalInterface, EveryUserReachesTheSocketWhateverTheUmask) {
  if (::geteuid() != 0) GTEST_SKIP() << "running clients as other users needs root";
  struct Umask {
    mode_t saved = ::umask(077);
    ~Umask() { ::umask(saved); }
  };
  auto server = [&] {
    const Umask strict;
    return start();
  }();
  struct stat st {};
  ASSERT_EQ(::stat(socket().parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  request_as(socket(), kNobody, kNobody, {});
  EXPECT_EQ(handler.seen().size(), 1u);
  EXPECT_EQ(log_lines(), std::vector<std::string>{});

  server.reset();
  ASSERT_EQ(::chmod(socket().parent_path().c_str(), 0700), 0);
  server = start();
  ASSERT_EQ(log_lines().size(), 1u);
  const std::string folder = socket().parent_path().string();
  EXPECT_EQ(log_lines()[0], "other users cannot reach the socket in " + folder + ": " + folder +
                                " has mode 0700, so only its owner and group can read the status or check in; "
                                "`chmod o+x " + folder + "` lets every user connect");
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
  const fs::path base = place.folder();
  fs::create_directories(base / "real");
  fs::create_symlink(base / "real", base / "link");
  fs::create_directories(base / "open");
  fs::permissions(base / "open", fs::perms(0777));
  fs::create_directories(base / "sticky");
  fs::permissions(base / "sticky", fs::perms(01777));
  fs::create_directories(base / "group");
  fs::permissions(base / "group", fs::perms(0770));
  fs::create_directories(base / "private");
  fs::permissions(base / "private", fs::perms(0700));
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
      {(base / "sticky" / "quarneld.sock").string(), "is shared by every user (world-writable and sticky, as /tmp)"},
      {(base / "group" / "quarneld.sock").string(), "writable by group or others"},
      {(base / "private" / "quarneld.sock").string(), ""},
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
  ::setenv("QUARNELD_ENDPOINT", "/run/q/q.sock", 1);
  EXPECT_EQ(default_endpoint(), "/run/q/q.sock");
  if (previous) {
    ::setenv("QUARNELD_ENDPOINT", saved.c_str(), 1);
  } else {
    ::unsetenv("QUARNELD_ENDPOINT");
  }
}

}  // namespace
}  // namespace quarneld
