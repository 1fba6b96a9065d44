// A file or folder made unwritable for a test, also when the tests run as root, who
// writes through any mode: Linux sets the immutable attribute (chattr +i: no writing,
// renaming or deleting, nothing made or removed inside a folder; it needs a file
// system that has it, such as ext4, and the right to set it), or, for a user other
// than root, takes the write bits away. Windows holds the file open as another program
// would that lets others read it, not write, rename or delete it (wine, running as
// root, lets a read-only attribute be written through); it has no such way for a
// folder.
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
  enum class How { kNot, kImmutable, kMode, kHeld } how_ = How::kNot;
  unsigned long saved_ = 0;  // the flags or mode before
  void* held_ = nullptr;     // Windows: the handle that keeps others from writing
};

}  // namespace quarnel::test
