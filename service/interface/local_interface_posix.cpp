// The local interface's server on Linux: a Unix stream socket, served by one thread
// that polls the listening socket, every connection and a pipe that stops it. The
// kernel vouches for each peer (SO_PEERCRED, SO_PEERGROUPS), read once when it
// connects: its place (places.hpp) is decided then, by its uid and privilege.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "line_reader.hpp"
#include "local_interface.hpp"
#include "places.hpp"
#include "posix_socket.hpp"
#include "socket_folder.hpp"

namespace quarneld {

namespace {

using posix::Credentials;
using posix::error_text;
using posix::Fd;
using SteadyClock = std::chrono::steady_clock;

// Whether a server answers on the socket at `path`: a connection is taken (or its
// queue is full) by a live one; refused when the socket is left from a dead one.
bool socket_is_live(const std::string& path) {
  const posix::Address a = posix::socket_address(path);
  const Fd probe = posix::stream_socket();
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&a.un), a.length) == 0) return true;
  if (errno == EAGAIN || errno == EINPROGRESS) return true;
  if (errno == ECONNREFUSED) return false;
  throw std::runtime_error("cannot tell whether a service uses " + path + ": " + error_text(errno));
}

}  // namespace

// ---- Server ----------------------------------------------------------------------

struct LocalServer::Impl {
  struct Connection {
    Connection(std::size_t max_line, Places& p) : in(max_line), places(p) {}
    ~Connection() {
      if (placed) places.give_back(user, privileged);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    Fd fd;
    Credentials peer;
    LineReader in;  // ended: the peer sent all it will send
    std::string out;
    SteadyClock::time_point last;  // of the last complete request (or of the connect)
    Places& places;
    std::string user;         // the key of its place
    bool privileged = false;  // as at the connect, for its place
    bool placed = false;
    bool closing = false;  // close once the output is out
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
  Places places;
  std::list<Connection> connections;
  SteadyClock::time_point accept_again{};  // after a failed accept: no new connections before then
  bool accept_failing = false;             // said in the log once until an accept succeeds

  std::mutex group_mutex;
  std::string group_name;
  std::optional<gid_t> group;

  std::thread thread;

  Impl(const std::string& endpoint, RequestHandler& h, ServerOptions o)
      : path(endpoint), handler(h), options(std::move(o)), places(options) {}

  void log(const std::string& line) const {
    if (options.log) options.log(line);
  }

  void set_group(const std::string& name) {
    const std::optional<gid_t> id = name.empty() ? std::nullopt : posix::group_id(name);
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
    const posix::Address a = posix::socket_address(path);
    if (const std::string notice = posix::prepare_socket_folder(std::filesystem::path(path).parent_path());
        !notice.empty()) {
      log(notice);
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        throw std::runtime_error(path + " is there and is not a socket; remove it or give another endpoint");
      }
      if (socket_is_live(path)) throw EndpointTaken("another quarneld is running on " + path);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
        throw std::runtime_error("cannot remove the stale socket " + path + ": " + error_text(errno));
      }
      log("replaced the stale socket " + path + " of a service that is gone");
    }
    listener = posix::stream_socket();
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&a.un), a.length) != 0) {
      const int error = errno;
      if (error == EADDRINUSE) throw EndpointTaken("another quarneld is running on " + path);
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
        const short events = !c.out.empty() ? POLLOUT : (c.in.ended() || c.closing) ? 0 : POLLIN;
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
      Credentials peer = posix::peer_credentials(fd.get());
      const std::string user = "uid " + std::to_string(peer.uid);
      const bool is_privileged = privileged(peer);
      std::string refusal = places.take(user, is_privileged);
      if (!refusal.empty()) {
        reap();
        refusal = places.take(user, is_privileged);
      }
      if (!refusal.empty()) {
        if (const std::string line = places.turned_away(peer.name, refusal); !line.empty()) log(line);
        [[maybe_unused]] const auto sent = ::send(fd.get(), refusal.data(), refusal.size(), MSG_NOSIGNAL);
        continue;
      }
      Connection& c = connections.emplace_back(options.max_line, places);
      c.fd = std::move(fd);
      c.peer = std::move(peer);
      c.user = user;
      c.privileged = is_privileged;
      c.placed = true;
      c.last = SteadyClock::now();
    }
  }

  void receive(Connection& c) {
    char buffer[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd.get(), buffer, sizeof buffer, 0);
      if (n > 0) {
        if (!c.closing) c.in.append(std::string_view(buffer, static_cast<std::size_t>(n)));
        // Enough for this turn: the lines in it are answered first.
        if (c.in.size() > options.max_line) return;
        continue;
      }
      if (n == 0) {
        c.in.end_of_input();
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
    std::string line;
    while (c.out.empty() && !c.closing) {
      const LineReader::Take taken = c.in.take_request(line);
      if (taken == LineReader::Take::too_long) too_long(c);
      if (taken != LineReader::Take::line) break;
      c.last = SteadyClock::now();
      const Peer peer{c.peer.name, static_cast<long>(c.peer.pid), static_cast<long>(c.peer.uid), privileged(c.peer),
                      c.peer.uid == 0};
      c.out = protocol::answer_line(line, handler, peer);
      flush(c);
    }
    if (c.out.empty() && (c.closing || (c.in.ended() && c.in.empty()))) c.done = true;
  }

  void too_long(Connection& c) {
    c.out += protocol::too_long_line(options.max_line);
    c.in.clear();
    c.closing = true;
    flush(c);
  }

  void flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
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
  // The endpoint first: a service that tries it again and again says nothing of the
  // group until it is made.
  impl_->open();
  impl_->set_group(group);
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

}  // namespace quarneld
