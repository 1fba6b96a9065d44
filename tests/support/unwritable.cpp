/*
 * Makes a path refuse writes for the life of an object, then puts back what was there. The
 * constructor records the means that worked in how_, and what undoing it takes in held_ or saved_;
 * the destructor goes by how_. When no means works, the constructor does not throw but leaves the
 * reason in refused_.
 */
#include "unwritable.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace quarnel::test {

#if defined(_WIN32)

Unwritable::Unwritable(std::filesystem::path path) : path_(std::move(path)) {
  const DWORD attributes = GetFileAttributesW(path_.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refused_ = "Windows has no way to keep others from writing in a folder that a test can use";
    return;
  }
  // Sharing for reading only makes other opens for writing or deletion fail while this handle is
  // open. The open itself fails if someone already has the file open for writing.
  const HANDLE h = CreateFileW(path_.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    refused_ = "cannot open " + path_.string() + " (error " + std::to_string(GetLastError()) + ")";
    return;
  }
  how_ = How::kHeld;
  held_ = h;
}

Unwritable::~Unwritable() {
  if (how_ == How::kHeld) CloseHandle(held_);
}

#else

namespace {

// The inode flags (FS_IOC_GETFLAGS takes an int, whatever its name says).
bool inode_flags(const std::filesystem::path& path, unsigned long request, int& flags) {
  // O_NONBLOCK keeps the open from waiting when the path is a FIFO.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::ioctl(fd, request, &flags) == 0;
  // close may change errno, and the constructor reports the reason the ioctl failed.
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

}  // namespace

Unwritable::Unwritable(std::filesystem::path path) : path_(std::move(path)) {
  int flags = 0;
  // The immutable flag is tried first because it stops root too, but setting it takes a privilege
  // and a file system that supports it.
  if (inode_flags(path_, FS_IOC_GETFLAGS, flags)) {
    const int before = flags;
    flags |= FS_IMMUTABLE_FL;
    if (inode_flags(path_, FS_IOC_SETFLAGS, flags)) {
      how_ = How::kImmutable;
      saved_ = static_cast<unsigned int>(before);
      return;
    }
  }
  // Taken now, before stat and chmod can replace errno.
  const std::string why = std::strerror(errno);
  struct stat st {};
  // Root is left out, since mode bits do not stop it. The mask clears the three write bits: 0644
  // becomes 0444, and saved_ keeps 0644 for the destructor.
  if (::geteuid() != 0 && ::stat(path_.c_str(), &st) == 0 &&
      ::chmod(path_.c_str(), st.st_mode & 07555) == 0) {
    how_ = How::kMode;
    saved_ = st.st_mode & 07777;
    return;
  }
  refused_ = "cannot make " + path_.string() + " immutable (" + why + "), and root writes whatever its mode";
}

Unwritable::~Unwritable() {
  if (how_ == How::kImmutable) {
    int flags = static_cast<int>(saved_);
    inode_flags(path_, FS_IOC_SETFLAGS, flags);
  } else if (how_ == How::kMode) {
    ::chmod(path_.c_str(), static_cast<mode_t>(saved_));
  }
}

#endif

}  // namespace quarnel::test
