// Secret files on POSIX systems: a regular file, owned by this user (or root), with
// no rights for the group or others, in a folder of this user's (or root's) that
// nobody else may write to, unless its sticky bit keeps them from removing or
// renaming files that are not theirs. The folder is opened first and the file in it,
// so the folder checked is the one the file was found in.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <utility>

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
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::optional<std::string> owner_problem(const struct stat& st, const std::string& what) {
  if (st.st_uid == ::geteuid() || st.st_uid == 0) return std::nullopt;
  return what + " belongs to user " + std::to_string(st.st_uid) + ", not to this program's user (" +
         std::to_string(::geteuid()) + ") or root";
}

std::optional<std::string> open_problem(const Fd& fd, struct stat& st) {
  if (fd.get() < 0) {
    if (errno == ELOOP) return std::string("it is a symbolic link: name the file itself");
    return std::string(std::strerror(errno));
  }
  if (::fstat(fd.get(), &st) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  return std::nullopt;
}

// The open secret, or -1 with the cause in `problem`.
int open_secret(const std::filesystem::path& file, std::string& problem) {
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  const Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (dir.get() < 0 || ::fstat(dir.get(), &st) != 0) {
    problem = "its folder cannot be opened: " + std::string(std::strerror(errno));
    return -1;
  }
  if (auto p = owner_problem(st, "its folder " + folder.string())) {
    problem = *p + ", who may put another file in its place";
    return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    problem = "others may put another file in its place: its folder " + folder.string() +
              " may be written by others (mode " + mode_text(st.st_mode) + "): chmod go-w it";
    return -1;
  }
  Fd fd(::openat(dir.get(), file.filename().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (auto p = open_problem(fd, st)) {
    problem = *p;
    return -1;
  }
  if (auto p = owner_problem(st, "it")) {
    problem = *p;
    return -1;
  }
  if ((st.st_mode & 077) != 0) {
    problem = "others may read or change it (mode " + mode_text(st.st_mode) + "): chmod 600 it";
    return -1;
  }
  return fd.release();
}

}  // namespace

std::optional<std::string> readable_file_problem(const std::filesystem::path& file) {
  struct stat st {};
  const Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return open_problem(fd, st);
}

SecretFile::SecretFile(const std::filesystem::path& file) : file_(file) {
  std::string problem;
  handle_ = open_secret(file, problem);
  if (handle_ < 0) throw std::runtime_error("cannot read " + file.string() + ": " + problem);
}

SecretFile::~SecretFile() { ::close(static_cast<int>(handle_)); }

std::string SecretFile::read() {
  const int fd = static_cast<int>(handle_);
  const auto fail = [&](const std::string& cause) {
    return std::runtime_error("cannot read " + file_.string() + ": " + cause);
  };
  if (::lseek(fd, 0, SEEK_SET) < 0) throw fail(std::strerror(errno));
  std::string text;
  char chunk[512];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw fail(std::strerror(errno));
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) throw fail("longer than 64 KiB");
  }
  ::explicit_bzero(chunk, sizeof chunk);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::optional<std::string> secret_file_problem(const std::filesystem::path& file) {
  std::string problem;
  const Fd fd(open_secret(file, problem));
  if (fd.get() < 0) return problem;
  return std::nullopt;
}

std::string read_secret(const std::filesystem::path& file) { return SecretFile(file).read(); }

}  // namespace quarneld
