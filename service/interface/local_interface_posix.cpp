// The local interface on Linux: a Unix stream socket, served by one thread that
// polls the listening socket, every connection and a pipe that stops it. The kernel
// vouches for each peer (SO_PEERCRED, SO_PEERGROUPS), read once when it connects.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "local_interface.hpp"
#include "quarneld/endpoint.hpp"
#include "quarneld/local_client.hpp"
#include "quarneld/protocol.hpp"

namespace quarneld {

namespace {

using SteadyClock = std::chrono::steady_clock;

std::string error_text(int error) { return std::system_category().message(error); }

// A file descriptor, closed with its owner.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Address {
  sockaddr_un un{};
  socklen_t length = 0;
};

// The socket address of a path; a path the address cannot hold is refused rather
// than cut short.
Address socket_address(const std::string& path) {
  Address a;
  a.un.sun_family = AF_UNIX;
  if (const auto problem = endpoint::problem(path)) {
    throw std::runtime_error("the endpoint '" + path + "' " + *problem);
  }
  std::memcpy(a.un.sun_path, path.data(), path.size());
  a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return a;
}

Fd stream_socket() {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw std::runtime_error("cannot make a socket: " + error_text(errno));
  return fd;
}

// The getpwuid_r/getgrnam_r family: calls `get` with a buffer that grows until the
// entry fits; false when there is no such entry. The entry's texts live in the
// buffer, so it is the caller's.
template <class Entry, class Get>
bool lookup(Entry& entry, std::vector<char>& buffer, Get get) {
  buffer.resize(1024);
  for (;;) {
    Entry* found = nullptr;
    const int error = get(&entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 4);
      continue;
    }
    return error == 0 && found != nullptr;
  }
}

std::string user_name(uid_t uid) {
  if (uid == 0) return "root";
  passwd entry{};
  std::vector<char> buffer;
  std::string name;
  if (lookup(entry, buffer,
             [uid](passwd* e, char* b, std::size_t n, passwd** f) { return ::getpwuid_r(uid, e, b, n, f); })) {
    name = entry.pw_name;
  }
  const std::string id = "uid " + std::to_string(uid);
  return name.empty() ? id : name + " (" + id + ")";
}

std::optional<gid_t> group_id(const std::string& name) {
  group entry{};
  std::vector<char> buffer;
  if (!lookup(entry, buffer, [&name](group* e, char* b, std::size_t n, group** f) {
        return ::getgrnam_r(name.c_str(), e, b, n, f);
      })) {
    return std::nullopt;
  }
  return entry.gr_gid;
}

// What the kernel says of the process at the other end, as of its connect().
struct Credentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary
  std::string name;
};

Credentials peer_credentials(int fd) {
  Credentials c;
  ucred cred{};
  socklen_t length = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) == 0) {
    c.pid = cred.pid;
    c.uid = cred.uid;
    c.gid = cred.gid;
  }
  // Asked with room for 64 groups; a peer in more says how many it has. A kernel
  // without SO_PEERGROUPS leaves the list empty: the primary group still counts.
  std::vector<gid_t> groups(64);
  for (;;) {
    length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
      groups.resize(length / sizeof(gid_t));
      c.groups = std::move(groups);
      break;
    }
    if (errno != ERANGE || length / sizeof(gid_t) <= groups.size()) break;
    groups.resize(length / sizeof(gid_t));
  }
  c.name = c.uid == static_cast<uid_t>(-1) ? "unknown peer" : user_name(c.uid);
  return c;
}


// The socket's folder: made (0755) when it is missing; when it is there, it must be
// a real folder that only this service's user or root can change (or one with the
// sticky bit, as /tmp), since whoever may write in it could put another socket in
// the service's place.
void prepare_folder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) throw std::runtime_error("cannot use the folder " + folder.string() + ": " + error_text(errno));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make the socket's folder " + folder.string() + ": " + error_text(errno));
    }
    // mkdir's mode passed through the umask.
    if (::chmod(folder.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot set the mode of " + folder.string() + ": " + error_text(errno));
    }
    if (::lstat(folder.c_str(), &st) != 0) {
      throw std::runtime_error("cannot use the folder " + folder.string() + ": " + error_text(errno));
    }
  }
  if (S_ISLNK(st.st_mode)) {
    throw std::runtime_error("the socket's folder " + folder.string() + " is a symbolic link; give a real folder");
  }
  if (!S_ISDIR(st.st_mode)) throw std::runtime_error(folder.string() + " is not a folder");
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    throw std::runtime_error("the socket's folder " + folder.string() + " belongs to uid " + std::to_string(st.st_uid) +
                             ", not to this service's user or root");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    throw std::runtime_error("the socket's folder " + folder.string() +
                             " may be changed by other users; it must not be writable by group or others");
  }
}

// Whether a server answers on the socket at `path`: a connection is taken (or its
// queue is full) by a live one; refused when the socket is left from a dead one.
bool socket_is_live(const std::string& path) {
  const Address a = socket_address(path);
  const Fd probe = stream_socket();
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&a.un), a.length) == 0) return true;
  if (errno == EAGAIN || errno == EINPROGRESS) return true;
  if (errno == ECONNREFUSED) return false;
  throw std::runtime_error("cannot tell whether a service uses " + path + ": " + error_text(errno));
}

}  // namespace

// ---- Server ----------------------------------------------------------------------

struct LocalServer::Impl {
  struct Connection {
    Fd fd;
    Credentials peer;
    std::string in;
    std::string out;
    SteadyClock::time_point last;
    bool read_closed = false;  // the peer sent all it will send
    bool closing = false;      // close once the output is out
    bool done = false;
  };

  std::string path;
  RequestHandler& handler;
  ServerOptions options;
  Fd listener;
  Fd stop_read;
  Fd stop_write;
  dev_t device = 0;
  ino_t inode = 0;
  std::list<Connection> connections;
  bool turning_away = false;  // a connection turned away since the count was last below the limit
  SteadyClock::time_point accept_again{};  // after a failed accept: no new connections before then
  bool accept_failing = false;             // said in the log once until an accept succeeds

  std::mutex group_mutex;
  std::string group_name;
  std::optional<gid_t> group;

  std::thread thread;

  Impl(const std::string& endpoint, RequestHandler& h, ServerOptions o)
      : path(endpoint), handler(h), options(std::move(o)) {}

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  void set_group(const std::string& name) {
    const std::optional<gid_t> id = name.empty() ? std::nullopt : group_id(name);
    if (!name.empty() && !id) {
      log("the interface group '" + name +
          "' does not exist: only root may register, check in, hold or request a shutdown");
    }
    const std::lock_guard lock(group_mutex);
    group_name = name;
    group = id;
  }

  bool privileged(const Credentials& c) {
    if (c.uid == 0) return true;
    const std::lock_guard lock(group_mutex);
    return group && (c.gid == *group || std::find(c.groups.begin(), c.groups.end(), *group) != c.groups.end());
  }

  void open() {
    const Address a = socket_address(path);
    prepare_folder(std::filesystem::path(path).parent_path());
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        throw std::runtime_error(path + " is there and is not a socket; remove it or give another endpoint");
      }
      if (socket_is_live(path)) throw std::runtime_error("another quarneld is running on " + path);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot remove the stale socket " + path + ": " + error_text(errno));
      }
      log("replaced the stale socket " + path + " of a service that is gone");
    }
    listener = stream_socket();
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a.un), a.length) != 0) {
      const int error = errno;
      if (error == EADDRINUSE) throw std::runtime_error("another quarneld is running on " + path);
      throw std::runtime_error("cannot make the socket " + path + ": " + error_text(error));
    }
    // Every local user may connect: what each may do is decided per request.
    if (::chmod(path.c_str(), 0666) != 0 || ::stat(path.c_str(), &st) != 0) {
      const int error = errno;
      ::unlink(path.c_str());
      throw std::runtime_error("cannot set the mode of the socket " + path + ": " + error_text(error));
    }
    device = st.st_dev;
    inode = st.st_ino;
    if (::listen(listener.get(), 64) != 0) {
      const int error = errno;
      remove_socket();
      throw std::runtime_error("cannot listen on " + path + ": " + error_text(error));
    }
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int error = errno;
      remove_socket();
      throw std::runtime_error("cannot make the interface's stop pipe: " + error_text(error));
    }
    stop_read = Fd(pipe_fds[0]);
    stop_write = Fd(pipe_fds[1]);
  }

  // Only the socket this server made: another service may have replaced it since.
  void remove_socket() const {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && st.st_dev == device && st.st_ino == inode) ::unlink(path.c_str());
  }

  void stop() {
    if (!thread.joinable()) return;
    const char byte = 1;
    while (::write(stop_write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread.join();
  }

  // ---- the thread ----

  void run() {
    std::vector<pollfd> fds;
    std::vector<Connection*> polled;
    for (;;) {
      fds.clear();
      polled.clear();
      fds.push_back({stop_read.get(), POLLIN, 0});
      const auto now = SteadyClock::now();
      const bool accepting = now >= accept_again;
      fds.push_back({listener.get(), static_cast<short>(accepting ? POLLIN : 0), 0});
      int timeout =
          accepting ? -1 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(accept_again - now).count());
      for (Connection& c : connections) {
        const short events = !c.out.empty() ? POLLOUT : (c.read_closed || c.closing) ? 0 : POLLIN;
        fds.push_back({c.fd.get(), events, 0});
        polled.push_back(&c);
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(c.last + options.idle - now).count();
        const int wait = static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
        timeout = timeout < 0 ? wait : std::min(timeout, wait);
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        log("the local interface stopped: poll failed: " + error_text(errno));
        return;
      }
      if (fds[0].revents != 0) return;
      for (std::size_t i = 0; i < polled.size(); ++i) handle(*polled[i], fds[i + 2].revents);
      // The connections that ended make room before new ones are counted.
      remove_ended();
      if ((fds[1].revents & POLLIN) != 0) accept_all();
    }
  }

  void handle(Connection& c, short revents) {
    if ((revents & POLLOUT) != 0) flush(c);
    if ((revents & POLLIN) != 0) receive(c);
    // Hung up or failed with nothing left to read: gone.
    if ((revents & (POLLERR | POLLNVAL)) != 0 || ((revents & POLLHUP) != 0 && (revents & POLLIN) == 0)) {
      c.done = true;
    }
    if (!c.done) serve(c);
  }

  void remove_ended() {
    const auto now = SteadyClock::now();
    connections.remove_if([&](const Connection& c) { return c.done || now - c.last >= options.idle; });
    if (connections.size() < options.max_connections) turning_away = false;
  }

  // With every place taken, a look at the connections without waiting: one whose
  // peer has gone since the last turn makes room (a client that closed before the
  // next one connected is not counted against it).
  void reap() {
    std::vector<pollfd> fds;
    for (const Connection& c : connections) {
      fds.push_back({c.fd.get(), static_cast<short>(c.out.empty() ? POLLIN : POLLOUT), 0});
    }
    if (::poll(fds.data(), fds.size(), 0) <= 0) return;
    std::size_t i = 0;
    for (Connection& c : connections) handle(c, fds[i++].revents);
    remove_ended();
  }

  void accept_all() {
    for (;;) {
      Fd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
          // Out of file descriptors or memory: the waiting connection stays queued, and
          // the listener would wake the loop at once, again and again. A pause instead.
          if (!accept_failing) log("cannot take a connection: " + error_text(errno));
          accept_failing = true;
          accept_again = SteadyClock::now() + std::chrono::milliseconds(200);
        }
        return;
      }
      accept_failing = false;
      Credentials peer = peer_credentials(fd.get());
      if (connections.size() >= options.max_connections) reap();
      if (connections.size() >= options.max_connections) {
        if (!turning_away) log("turned a connection from " + peer.name + " away: too many connections open");
        turning_away = true;
        const std::string answer = protocol::encode(protocol::error_answer(
            "quarneld has " + std::to_string(options.max_connections) + " connections open; try again later"));
        [[maybe_unused]] const auto sent = ::send(fd.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
        continue;
      }
      Connection& c = connections.emplace_back();
      c.fd = std::move(fd);
      c.peer = std::move(peer);
      c.last = SteadyClock::now();
    }
  }

  void receive(Connection& c) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        c.last = SteadyClock::now();
        if (!c.closing) c.in.append(buffer, static_cast<std::size_t>(n));
        // Enough for this turn: the lines in it are answered first.
        if (c.in.size() > options.max_line) return;
        continue;
      }
      if (n == 0) {
        c.read_closed = true;
      } else if (errno == EINTR) {
        continue;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        c.done = true;
      }
      return;
    }
  }

  // Answers the complete lines received, one at a time, while the answers go out.
  void serve(Connection& c) {
    while (c.out.empty() && !c.closing) {
      std::size_t end = c.in.find('\n');
      if (end == std::string::npos) {
        if (c.in.size() > options.max_line) {
          too_long(c);
          break;
        }
        // The last request of a peer that shut its side without a newline.
        if (!c.read_closed || c.in.empty()) break;
        end = c.in.size();
      }
      std::string line = c.in.substr(0, end);
      c.in.erase(0, std::min(end + 1, c.in.size()));
      if (line.size() > options.max_line) {
        too_long(c);
        break;
      }
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) continue;
      const Peer peer{c.peer.name, static_cast<long>(c.peer.pid), static_cast<long>(c.peer.uid), privileged(c.peer)};
      c.out = protocol::answer_line(line, handler, peer);
      flush(c);
    }
    if (c.out.empty() && (c.closing || (c.read_closed && c.in.empty()))) c.done = true;
  }

  void too_long(Connection& c) {
    c.out += protocol::encode(protocol::error_answer("a request is at most " + std::to_string(options.max_line) +
                                                     " bytes long; closing the connection"));
    c.in.clear();
    c.closing = true;
    flush(c);
  }

  void flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        c.last = SteadyClock::now();
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) c.done = true;
        return;
      }
    }
  }
};

LocalServer::LocalServer(const std::string& endpoint, const std::string& group, RequestHandler& handler,
                         ServerOptions options)
    : impl_(std::make_unique<Impl>(endpoint, handler, std::move(options))) {
  impl_->set_group(group);
  impl_->open();
  try {
    impl_->thread = std::thread([this] { impl_->run(); });
  } catch (...) {
    impl_->remove_socket();
    throw;
  }
}

LocalServer::~LocalServer() {
  impl_->stop();
  impl_->remove_socket();
}

void LocalServer::set_group(const std::string& group) { impl_->set_group(group); }

// ---- Client ----------------------------------------------------------------------

struct LocalClient::Impl {
  std::string endpoint;
  Fd fd;
  std::string in;
};

LocalClient::LocalClient(const std::string& endpoint) : impl_(std::make_unique<Impl>()) {
  impl_->endpoint = endpoint;
  const Address a = socket_address(endpoint);
  impl_->fd = stream_socket();
  if (::connect(impl_->fd.get(), reinterpret_cast<const sockaddr*>(&a.un), a.length) == 0) return;
  switch (const int error = errno) {
    case ENOENT:
      throw std::runtime_error("quarneld is not running (no socket at " + endpoint + ")");
    case ECONNREFUSED:
      throw std::runtime_error("quarneld is not running (nothing answers on " + endpoint + ")");
    case EACCES:
    case EPERM:
      throw std::runtime_error("permission denied on " + endpoint + ": this user may not open quarneld's socket");
    case EAGAIN:
      throw std::runtime_error("quarneld is busy (its queue of new connections is full); try again");
    default:
      throw std::runtime_error("cannot connect to quarneld on " + endpoint + ": " + error_text(error));
  }
}

LocalClient::~LocalClient() = default;

namespace {

// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool wait_until(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

// The longest answer a client takes: far beyond any list of events the store keeps.
constexpr std::size_t kMaxAnswer = 256u << 20;

}  // namespace

nlohmann::json LocalClient::request(const nlohmann::json& request) {
  Impl& m = *impl_;
  if (m.fd.get() < 0) throw std::runtime_error("the connection to quarneld is closed");
  const auto answer_timeout = protocol::answer_timeout(request);
  const auto deadline = SteadyClock::now() + answer_timeout;
  const auto timed_out = [&m, answer_timeout] {
    m.fd.reset();
    return std::runtime_error("quarneld did not answer within " + std::to_string(answer_timeout.count()) +
                              " s");
  };
  const std::string line = protocol::encode(request);
  std::size_t sent = 0;
  bool refused = false;  // the server closed before taking the request, maybe with an answer
  while (sent < line.size()) {
    const ssize_t n = ::send(m.fd.get(), line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<std::size_t>(n);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (!wait_until(m.fd.get(), POLLOUT, deadline)) throw timed_out();
    } else if (errno != EINTR) {
      refused = true;
      break;
    }
  }
  char buffer[16384];
  for (;;) {
    if (const std::size_t end = m.in.find('\n'); end != std::string::npos) {
      const std::string answer = m.in.substr(0, end);
      m.in.erase(0, end + 1);
      return protocol::decode_answer(answer);
    }
    const ssize_t n = ::recv(m.fd.get(), buffer, sizeof buffer, 0);
    if (n > 0) {
      m.in.append(buffer, static_cast<std::size_t>(n));
      if (m.in.size() > kMaxAnswer) {
        m.fd.reset();
        throw std::runtime_error("quarneld's answer is longer than " + std::to_string(kMaxAnswer) + " bytes");
      }
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !refused) {
      if (!wait_until(m.fd.get(), POLLIN, deadline)) throw timed_out();
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      m.fd.reset();
      throw std::runtime_error("quarneld closed the connection without answering");
    }
  }
}

}  // namespace quarneld
