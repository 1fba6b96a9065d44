// Loading a library by full path in tests, and asking whether a library is loaded.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace quarnel::test {

// Folder of the running test program.
std::filesystem::path program_folder();

// File name of the port-I/O driver library of this build.
std::string driver_file_name();

// Whether a library with this file name is loaded in the process, without loading
// it or changing its reference count.
bool is_loaded(const std::string& file_name);

// A library loaded by full path; unloaded when destroyed or by unload().
class DynamicLibrary {
 public:
  DynamicLibrary() = default;
  explicit DynamicLibrary(const std::filesystem::path& path);
  ~DynamicLibrary() { unload(); }
  DynamicLibrary(DynamicLibrary&& other) noexcept : handle_(other.handle_) {
    other.handle_ = nullptr;
  }
  DynamicLibrary& operator=(DynamicLibrary&&) = delete;
  DynamicLibrary(const DynamicLibrary&) = delete;
  DynamicLibrary& operator=(const DynamicLibrary&) = delete;

  void unload();
  bool loaded() const { return handle_ != nullptr; }

  // The entry `name`, typed as F (a function pointer type); throws when missing.
  template <class F>
  F get(const char* name) const {
    return reinterpret_cast<F>(raw(name));
  }

 private:
  using Proc = void (*)();
  Proc raw(const char* name) const;
  void* handle_ = nullptr;
};

// Gives this process a virtual board of its own: points QUARNEL_VBOARD_FILE at a
// file named after the process in the temporary folder, removed again at exit. Call
// it first thing in main, before anything touches the board, so that tests and
// benchmarks running side by side never share a board.
void use_private_board();

// Makes `folder` the current directory for the life of the object.
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& folder);
  ~CurrentFolder();
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace quarnel::test
