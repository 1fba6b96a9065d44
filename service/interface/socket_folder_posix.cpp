#include "socket_folder.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "posix_socket.hpp"

namespace quarneld {

namespace {

// What a folder needs so the socket can live in it, as of `st`: a real folder of this
// service's user or root that no other user may write in.
std::optional<std::string> problem_of(const std::string& folder, const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "the socket's folder " + folder + " is a symbolic link; give a real folder";
  if (!S_ISDIR(st.st_mode)) return folder + " is not a folder";
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "the socket's folder " + folder + " belongs to uid " + std::to_string(st.st_uid) +
           ", not to this service's user or root";
  }
  // The sticky bit keeps others from removing the service's socket, not from putting
  // theirs there before it starts.
  if ((st.st_mode & S_IWOTH) != 0 && (st.st_mode & S_ISVTX) != 0) {
    return "the socket's folder " + folder +
           " is shared by every user (world-writable and sticky, as /tmp): another user could put a socket "
           "there first; give a folder of the service's own, as the default /run/quarnel";
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return "the socket's folder " + folder +
           " may be changed by other users; it must not be writable by group or others (give a folder of the "
           "service's own, as the default /run/quarnel)";
  }
  return std::nullopt;
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

}  // namespace

std::optional<std::string> socket_folder_problem(const std::string& endpoint) {
  const std::string folder = std::filesystem::path(endpoint).parent_path().string();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return "cannot use the folder " + folder + ": " + posix::error_text(errno);
  }
  return problem_of(folder, st);
}

namespace posix {

std::string prepare_socket_folder(const std::filesystem::path& path) {
  const std::string folder = path.string();
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) throw std::runtime_error("cannot use the folder " + folder + ": " + error_text(errno));
    if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
      throw std::runtime_error("cannot make the socket's folder " + folder + ": " + error_text(errno));
    }
    // mkdir's mode passed through the umask (0077 under systemd).
    if (::chmod(folder.c_str(), 0755) != 0) {
      throw std::runtime_error("cannot set the mode of " + folder + ": " + error_text(errno));
    }
    if (::lstat(folder.c_str(), &st) != 0) {
      throw std::runtime_error("cannot use the folder " + folder + ": " + error_text(errno));
    }
  }
  if (const auto problem = problem_of(folder, st)) throw std::runtime_error(*problem);
  // Every user connects (what each may do is decided per request): each folder on the
  // way must let others through.
  for (std::filesystem::path p = path; !p.empty(); p = p.parent_path()) {
    struct stat up {};
    if (::stat(p.c_str(), &up) == 0 && (up.st_mode & S_IXOTH) == 0) {
      return "other users cannot reach the socket in " + folder + ": " + p.string() + " has mode " +
             mode_text(up.st_mode) + ", so only its owner and group can read the status or check in; `chmod o+x " +
             p.string() + "` lets every user connect";
    }
    if (p == p.parent_path()) break;
  }
  return {};
}

}  // namespace posix

}  // namespace quarneld
