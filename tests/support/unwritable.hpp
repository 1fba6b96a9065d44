// A file or folder made unwritable for a test, also when the tests run as root, who
// writes through any mode: Linux sets the immutable attribute (chattr +i: no writing,
// renaming or deleting, nothing made or removed inside a folder; it needs a file
// system that has it, such as ext4, and the right to set it), or, for a user other
// than root, takes the write bits away. Windows sets the read-only attribute of a file;
// it has none for a folder's contents.
#pragma once

#include <filesystem>
#include <string>

namespace quarnel::test {

class Unwritable {
 public:
  explicit Unwritable(std::filesystem::path path);
  // Writable again, so that the test's folder can be removed.
  ~Unwritable();
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;

  // Empty when it is unwritable; else why not (for a test to skip).
  const std::string& refused() const { return refused_; }

 private:
  std::filesystem::path path_;
  std::string refused_;
  enum class How { kNot, kImmutable, kMode, kAttribute } how_ = How::kNot;
  unsigned long saved_ = 0;  // the flags, mode or attributes before
};

}  // namespace quarnel::test
