// What the Unix socket's server and client share: the socket, and what the kernel
// says of the process at the other end (SO_PEERCRED, SO_PEERGROUPS).
#pragma once

#include <stddef.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quarneld::posix {

std::string error_text(int error);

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
  void reset();

 private:
  int fd_ = -1;
};

struct Address {
  sockaddr_un un{};
  socklen_t length = 0;
};

// The socket address of a path; a path the address cannot hold is refused rather
// than cut short.
Address socket_address(const std::string& path);

// A non-blocking Unix stream socket.
Fd stream_socket();

// What the kernel says of the process at the other end, as of its connect().
struct Credentials {
  pid_t pid = 0;
  uid_t uid = static_cast<uid_t>(-1);
  gid_t gid = static_cast<gid_t>(-1);
  std::vector<gid_t> groups;  // supplementary
  std::string name;           // "root", "alice (uid 1000)", "unknown peer"
};

Credentials peer_credentials(int fd);

// The group of that name; nothing when there is none.
std::optional<gid_t> group_id(const std::string& name);

}  // namespace quarneld::posix
