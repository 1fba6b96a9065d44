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
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    refused_ = "no such file: " + path_.string();
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    refused_ = "Windows has no read-only attribute for a folder's contents";
  } else if (!SetFileAttributesW(path_.c_str(), attributes | FILE_ATTRIBUTE_READONLY)) {
    refused_ = "cannot set the read-only attribute (error " + std::to_string(GetLastError()) + ")";
  } else {
    how_ = How::kAttribute;
    saved_ = attributes;
  }
}

Unwritable::~Unwritable() {
  if (how_ == How::kAttribute) SetFileAttributesW(path_.c_str(), static_cast<DWORD>(saved_));
}

#else

namespace {

// The inode flags (FS_IOC_GETFLAGS takes an int, whatever its name says).
bool inode_flags(const std::filesystem::path& path, unsigned long request, int& flags) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::ioctl(fd, request, &flags) == 0;
  const int error = errno;
  ::close(fd);
  errno = error;
  return ok;
}

}  // namespace

Unwritable::Unwritable(std::filesystem::path path) : path_(std::move(path)) {
  int flags = 0;
  if (inode_flags(path_, FS_IOC_GETFLAGS, flags)) {
    const int before = flags;
    flags |= FS_IMMUTABLE_FL;
    if (inode_flags(path_, FS_IOC_SETFLAGS, flags)) {
      how_ = How::kImmutable;
      saved_ = static_cast<unsigned int>(before);
      return;
    }
  }
  const std::string why = std::strerror(errno);
  struct stat st {};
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
