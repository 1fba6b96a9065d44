// The local interface's tests on a Unix socket: a folder of the test's own for it, a
// raw connection, and the peer as the kernel tells it.
#pragma once

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>

#include "local_interface.hpp"
#include "local_interface_fixture.hpp"

namespace quarneld::test {

// A connection that sends any bytes and reads what comes back, for what LocalClient
// never sends.
class RawConnection {
 public:
  explicit RawConnection(const std::filesystem::path& socket)
      : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, socket.c_str(), sizeof a.sun_path - 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
      throw std::runtime_error("connect failed: " + std::string(std::strerror(errno)));
    }
  }
  // One connected already (by another process, as another user).
  explicit RawConnection(int fd) : fd_(fd) {}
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

struct UnixSocket {
  static constexpr const char* kName = "UnixSocket";

  // A folder of this test alone that every user may enter, so that a client running
  // as another user reaches the socket inside it.
  class Place {
   public:
    Place() {
      std::random_device random;
      folder_ = std::filesystem::temp_directory_path() /
                ("quarneld-interface-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
      std::filesystem::create_directories(folder_);
      std::filesystem::permissions(folder_, std::filesystem::perms(0755));
    }
    ~Place() {
      std::error_code ignored;
      std::filesystem::remove_all(folder_, ignored);
    }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path socket() const { return folder_ / "run" / "quarneld.sock"; }
    std::string endpoint() const { return socket().string(); }

   private:
    std::filesystem::path folder_;
  };

  using Connection = RawConnection;

  // The kernel's word on this process, the client of the test.
  static void expect_own_peer(const Peer& peer) {
    EXPECT_EQ(peer.pid, ::getpid());
    EXPECT_EQ(peer.uid, static_cast<long>(::getuid()));
    EXPECT_EQ(peer.privileged, ::getuid() == 0);
    EXPECT_EQ(peer.admin, ::getuid() == 0);
    if (::getuid() == 0) {
      EXPECT_EQ(peer.name, "root");
    } else {
      EXPECT_TRUE(contains(peer.name, "(uid " + std::to_string(::getuid()) + ")")) << peer.name;
    }
  }

  // A client that closed makes room at once: the server looks for peers gone before
  // it turns a connection away.
  static constexpr bool kRoomAtOnce = true;
};

}  // namespace quarneld::test
