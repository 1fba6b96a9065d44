// Helpers of the tests of the board's shared file and its lock: a second process on
// the board (board_helper), a board file of its own for it, and the file's fields
// read and written behind the mapping's back.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "board_file.h"
#include "board_lock.h"
#include "board_state.h"
#include "dynamic_library.hpp"
#include "process.hpp"
#include "vboard_fixture.h"

namespace vboard_test {

namespace fs = std::filesystem;
using quarnel::test::Process;
using quarnel::test::ProcessResult;

inline fs::path helper() {
  return quarnel::test::program_folder() / quarnel::test::program_file("board_helper");
}

inline ProcessResult run_helper(const std::vector<std::string>& args) {
  return quarnel::test::run_process(helper(), args, std::chrono::seconds(30));
}

inline std::string own_board_file() {
  char path[4096];
  return VBoard_BoardFile(path, sizeof path) == 0 ? path : "";
}

// Reads or writes the board file's bytes behind the mapping's back, as a process of
// another layout, a stray program or a failing disk might.
template <typename T>
void write_field(const fs::path& file, std::size_t offset, const T& value) {
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f.is_open()) << file;
  f.seekp(static_cast<std::streamoff>(offset));
  f.write(reinterpret_cast<const char*>(&value), sizeof value);
  ASSERT_TRUE(f.good()) << file;
}

template <typename T>
T read_field(const fs::path& file, std::size_t offset) {
  T value{};
  std::ifstream f(file, std::ios::binary);
  f.seekg(static_cast<std::streamoff>(offset));
  f.read(reinterpret_cast<char*>(&value), sizeof value);
  return value;
}

constexpr std::size_t kLockAt = offsetof(vboard::BoardState, lock);
constexpr std::size_t kMachineAt = offsetof(vboard::BoardState, machine);
constexpr std::size_t kTraceAt = offsetof(vboard::BoardState, trace);
constexpr std::size_t kViolationsAt = offsetof(vboard::BoardState, violations);

// Points the helper processes started meanwhile at a board file of their own, which
// this process never maps: a test that leaves its lock held cannot hang this one.
class OtherBoard {
 public:
  explicit OtherBoard(const std::string& name)
      : file_(fs::temp_directory_path() / (name + "-" + std::to_string(pid()) + ".bin")),
        previous_(own_board_file()) {
    remove();
    set_variable(file_.string());
  }
  ~OtherBoard() {
    set_variable(previous_);
    remove();
  }
  OtherBoard(const OtherBoard&) = delete;
  OtherBoard& operator=(const OtherBoard&) = delete;

  const fs::path& file() const { return file_; }
  std::uint64_t lock_word() const { return read_field<std::uint64_t>(file_, kLockAt); }

  // Waits until a helper holds the board's lock.
  bool wait_until_held() const {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      if (fs::exists(file_) && fs::file_size(file_) >= sizeof(vboard::BoardState) &&
          lock_word() != 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

 private:
  static unsigned long pid() {
#if defined(_WIN32)
    return static_cast<unsigned long>(GetCurrentProcessId());
#else
    return static_cast<unsigned long>(getpid());
#endif
  }
  static void set_variable(const std::string& value) {
#if defined(_WIN32)
    _putenv_s(vboard::kBoardFileVariable, value.c_str());
#else
    setenv(vboard::kBoardFileVariable, value.c_str(), 1);
#endif
  }
  void remove() {
    std::error_code ignored;
    fs::remove(file_, ignored);
    fs::remove(file_.string() + ".link", ignored);
  }

  fs::path file_;
  std::string previous_;
};

// A test of the board's file: this process must have one.
class BoardFileTest : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_FALSE(own_board_file().empty()) << "this test process has no board file";
  }
};

}  // namespace vboard_test
