// Secret files on POSIX systems: a regular file, owned by this user (or root), with
// no rights for the group or others.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "quarneld/secret_file.hpp"

namespace quarneld {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::optional<std::string> open_problem(const Fd& fd, struct stat& st) {
  if (fd.get() < 0) return std::string(std::strerror(errno));
  if (::fstat(fd.get(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> readable_file_problem(const std::filesystem::path& file) {
  struct stat st {};
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return open_problem(fd, st);
}

std::optional<std::string> secret_file_problem(const std::filesystem::path& file) {
  struct stat st {};
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (auto problem = open_problem(fd, st)) return problem;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return "it belongs to user " + std::to_string(st.st_uid) + ", not to this service's user (" +
           std::to_string(::geteuid()) + ") or root";
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return std::string("others may read or change it (mode ") + mode + "): chmod 600 it";
  }
  return std::nullopt;
}

std::string read_secret(const std::filesystem::path& file) {
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("cannot read " + file.string() + ": " + std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) throw std::runtime_error("cannot read " + file.string() + ": longer than 64 KiB");
  }
  ::explicit_bzero(chunk, sizeof chunk);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

}  // namespace quarneld
