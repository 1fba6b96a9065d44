// The local interface's client on Linux: a Unix stream socket, read and written
// without blocking so that every wait ends with the answer's deadline.
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "client_exchange.hpp"
#include "quarneld/local_client.hpp"
#include "posix_socket.hpp"

namespace quarneld {

namespace {

using posix::Fd;
using SteadyClock = std::chrono::steady_clock;


// Waits until `fd` is ready for `events` or the deadline passes; false on time-out.
bool wait_until(int fd, short events, SteadyClock::time_point deadline) {
  for (;;) {
    // Rounded up, as poll() counts whole milliseconds: with 0.4 ms left, cutting to 0 would report
    // a time-out early. A signal or an early wake loops back here and the remainder is computed
    // afresh, so interruptions do not extend the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return true;  // the next call reports the error
  }
}

// Each call tries the socket first and polls only when it would block, so data already there is
// taken even after the deadline has passed. The descriptor must be non-blocking, or send() and
// recv() would wait without regard to the deadline.
class SocketTransport final : public ClientTransport {
 public:
  explicit SocketTransport(Fd fd) : fd_(std::move(fd)) {}

  Outcome write_all(std::string_view bytes, Deadline deadline) override {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // send() may take only part of the bytes: of 10, a return of 4 makes the next round start at
      // offset 4. MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which
      // by default ends the program.
      const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n >= 0) {
        sent += static_cast<std::size_t>(n);
      } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!wait_until(fd_.get(), POLLOUT, deadline)) return Outcome::timed_out;
      } else if (errno != EINTR) {
        return Outcome::failed;
      }
    }
    return Outcome::done;
  }

  Read read_some(char* buffer, std::size_t size, Deadline deadline) override {
    for (;;) {
      const ssize_t n = ::recv(fd_.get(), buffer, size, 0);
      if (n > 0) return {Outcome::done, static_cast<std::size_t>(n)};
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (!wait_until(fd_.get(), POLLIN, deadline)) return {Outcome::timed_out, 0};
      } else if (n == 0 || errno != EINTR) {
        // recv() returning 0 is the peer's orderly close and sets no errno, so it is tested before
        // errno is looked at.
        return {Outcome::failed, 0};
      }
    }
  }

 private:
  Fd fd_;
};

}  // namespace

std::unique_ptr<ClientTransport> connect_to_service(const std::string& endpoint) {
  const posix::Address a = posix::socket_address(endpoint);
  Fd fd = posix::stream_socket();
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&a.un), a.length) == 0) {
    return std::make_unique<SocketTransport>(std::move(fd));
  }
  // errno is copied at once, because building the messages below may overwrite it.
  switch (const int error = errno) {
    case ENOENT:
      throw ClientError(ClientError::Kind::not_running, "quarneld is not running (no socket at " + endpoint + ")");
    case ECONNREFUSED:
      throw ClientError(ClientError::Kind::not_running, "quarneld is not running (nothing answers on " + endpoint + ")");
    case EACCES:
    case EPERM:
      throw ClientError(ClientError::Kind::not_permitted, "permission denied on " + endpoint + ": this user may not open quarneld's socket");
    case EAGAIN:
      throw ClientError(ClientError::Kind::busy, "quarneld is busy (its queue of new connections is full); try again");
    default:
      throw ClientError(ClientError::Kind::not_running, "cannot connect to quarneld on " + endpoint + ": " + posix::error_text(error));
  }
}

}  // namespace quarneld
