#include "posix_socket.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "quarneld/endpoint.hpp"

namespace quarneld::posix {

std::string error_text(int error) { return std::system_category().message(error); }

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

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

namespace {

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

}  // namespace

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

}  // namespace quarneld::posix
