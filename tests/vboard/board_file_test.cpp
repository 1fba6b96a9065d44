// The board's shared file as other processes may leave it: a process that dies or
// stops while it holds the board's lock, a file this user does not alone own, and
// fields that hold values no board of ours writes.
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <csignal>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "board_file.h"
#include "board_lock.h"
#include "board_state.h"
#include "dynamic_library.hpp"
#include "process.hpp"
#include "vboard_fixture.h"

namespace vboard_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::test::Process;
using quarnel::test::ProcessResult;

fs::path helper() {
  return quarnel::test::program_folder() / quarnel::test::program_file("board_helper");
}

ProcessResult run_helper(const std::vector<std::string>& args) {
  return quarnel::test::run_process(helper(), args, 30s);
}

std::string own_board_file() {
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
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < give_up) {
      if (fs::exists(file_) && fs::file_size(file_) >= sizeof(vboard::BoardState) &&
          lock_word() != 0) {
        return true;
      }
      std::this_thread::sleep_for(5ms);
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

class BoardFile : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_FALSE(own_board_file().empty()) << "this test process has no board file";
  }
};

// ---- The lock -------------------------------------------------------------------

TEST_F(BoardFile, LockOfAKilledHolderIsTakenOver) {
  OtherBoard other("vboard-killed-holder");
  Process holder(helper(), {"hold", "600000"});
  ASSERT_TRUE(other.wait_until_held()) << holder.finish(1s).err;
  EXPECT_EQ(other.lock_word() & 0xFFFFFFFF, holder.id());
  holder.kill();

  const ProcessResult r = run_helper({"read"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, 4), "0x00");
  EXPECT_NE(r.err.find("took the lock over"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::to_string(holder.id())), std::string::npos) << r.err;
  EXPECT_EQ(other.lock_word(), 0u);
}

// A holder of the other kind (a Wine process for a native one, or the other way
// round) cannot be looked at: the waiter goes on waiting and says what to do.
TEST_F(BoardFile, LockOfAHolderOfTheOtherKindIsWaitedFor) {
  OtherBoard other("vboard-foreign-holder");
  ASSERT_EQ(run_helper({"read"}).code, 0);
#if defined(_WIN32)
  const std::uint64_t foreign = vboard::kLockPosixProcess | 4242;
#else
  const std::uint64_t foreign = vboard::kLockWindowsProcess | 4242;
#endif
  write_field(other.file(), kLockAt, foreign);

  Process waiter(helper(), {"read"});
  EXPECT_FALSE(waiter.wait_for(3s));
  waiter.kill();
  const ProcessResult r = waiter.finish();
  EXPECT_NE(r.err.find("4242"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("delete " + other.file().string()), std::string::npos) << r.err;
  EXPECT_EQ(other.lock_word(), foreign);
}

#if !defined(_WIN32)
// A stopped holder still lives: it keeps the lock however long it is stopped, and
// hands it on once it goes on.
TEST_F(BoardFile, LockOfAStoppedHolderIsWaitedFor) {
  OtherBoard other("vboard-stopped-holder");
  Process holder(helper(), {"hold", "500"});
  ASSERT_TRUE(other.wait_until_held()) << holder.finish(1s).err;
  ASSERT_EQ(::kill(static_cast<pid_t>(holder.id()), SIGSTOP), 0);

  Process waiter(helper(), {"read"});
  const bool ended_while_stopped = waiter.wait_for(3s);
  ::kill(static_cast<pid_t>(holder.id()), SIGCONT);
  EXPECT_FALSE(ended_while_stopped);
  EXPECT_EQ(holder.finish().code, 0);
  const ProcessResult r = waiter.finish();
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("took the lock over"), std::string::npos) << r.err;
}

// ---- Files this user does not alone own -----------------------------------------

TEST_F(BoardFile, FilesOthersCouldChangeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* reason;  // nullptr: the file is taken
  };
  const Case cases[] = {
      {"own file", [](const fs::path&) {}, nullptr},
      {"second hard link",
       [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".link"); }, "hard link"},
      {"readable by others", [](const fs::path& f) { chmod(f.c_str(), 0644); }, "0644"},
      {"writable by the group", [](const fs::path& f) { chmod(f.c_str(), 0620); }, "0620"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherBoard other("vboard-refused");
    ASSERT_EQ(run_helper({"file"}).out, other.file().string() + "\n");  // lays the board out
    c.prepare(other.file());
    const ProcessResult r = run_helper({"file"});
    EXPECT_EQ(r.code, 0);
    if (c.reason == nullptr) {
      EXPECT_EQ(r.out, other.file().string() + "\n");
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.out, "private\n");
    EXPECT_NE(r.err.find(other.file().string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("board of its own"), std::string::npos) << r.err;
  }
}
#endif

// ---- Values no board of ours writes ---------------------------------------------

// The CMOS index selects one of 128 bytes: a file holding an index with bit 7 set
// reaches the byte of the low 7 bits, as the selection through 0x70 does.
TEST_F(BoardFile, CorruptCmosIndexIsMasked) {
  const fs::path file = own_board_file();
  VBoard_SetCmos(0x46, 0x5A);
  out(0x70, 0x46);
  write_field(file, kMachineAt + offsetof(vboard::Machine, cmos_index), std::uint8_t{0xC6});
  EXPECT_EQ(in(0x71), 0x5A);
  out(0x71, 0x4A);  // the wake-up bit changed, all else written back
  EXPECT_EQ(VBoard_GetCmos(0x46), 0x4A);
  write_field(file, kMachineAt + offsetof(vboard::Machine, cmos_index), std::uint8_t{0xFF});
  EXPECT_EQ(in(0x71), VBoard_GetCmos(0x7F));
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

// Trace positions and counts beyond the ring hold no more than the ring.
TEST_F(BoardFile, CorruptTraceCountsStayWithinTheRing) {
  const fs::path file = own_board_file();
  out(0xED2, 0x01);
  write_field(file, kTraceAt + offsetof(vboard::Trace, count), std::uint64_t{1} << 40);
  write_field(file, kTraceAt + offsetof(vboard::Trace, next), (std::uint64_t{1} << 40) + 3);
  EXPECT_EQ(VBoard_TraceCount(), size_t{VBOARD_TRACE_CAPACITY});
  VBoardAccess a{};
  EXPECT_EQ(VBoard_TraceGet(VBOARD_TRACE_CAPACITY, &a), -1);
  EXPECT_EQ(VBoard_TraceGet(VBOARD_TRACE_CAPACITY - 1, &a), 0);
  out(0xED2, 0x77);
  ASSERT_EQ(VBoard_TraceGet(VBOARD_TRACE_CAPACITY - 1, &a), 0);
  EXPECT_EQ(a.value, 0x77);
  EXPECT_EQ(a.port, 0xED2);
}

// A violation text is read within its slot, whether or not the slot holds its end.
TEST_F(BoardFile, ViolationTextsAreReadWithinTheirSlot) {
  const fs::path file = own_board_file();
  const std::string full(vboard::kViolationTextSize, 'x');
  const std::string next(vboard::kViolationTextSize - 1, 'y');
  const std::size_t texts = kViolationsAt + offsetof(vboard::Violations, text);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(texts));
  f.write(full.data(), static_cast<std::streamsize>(full.size()));
  f.write(next.data(), static_cast<std::streamsize>(next.size()));
  f.close();
  write_field(file, kViolationsAt + offsetof(vboard::Violations, count), std::uint64_t{1000});

  char text[1024];
  ASSERT_EQ(VBoard_ViolationGet(0, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), full);
  ASSERT_EQ(VBoard_ViolationGet(1, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), next);
  EXPECT_EQ(VBoard_ViolationGet(VBOARD_VIOLATION_CAPACITY, text, sizeof text), -1);
  out(0x80, 0);  // one more violation: counted, its text not kept
  EXPECT_EQ(VBoard_ViolationCount(), 1001u);
  VBoard_ViolationsClear();
}

}  // namespace
}  // namespace vboard_test
