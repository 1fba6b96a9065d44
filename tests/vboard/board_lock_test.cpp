// The board's lock as other processes may leave it: a process that dies or stops
// while it holds the lock, and a holder of the other kind (native or Wine).
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <csignal>
#endif

#include "board_file_fixture.h"

namespace vboard_test {
namespace {

using namespace std::chrono_literals;

using BoardFileLock = BoardFileTest;

TEST_F(BoardFileLock, LockOfAKilledHolderIsTakenOver) {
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
TEST_F(BoardFileLock, LockOfAHolderOfTheOtherKindIsWaitedFor) {
  OtherBoard other("vboard-foreign-holder");
  ASSERT_EQ(run_helper({"read"}).code, 0);
#if defined(_WIN32)
  const std::uint64_t foreign = vboard::kLockPosixProcess | 4242;
#else
  const std::uint64_t foreign = vboard::kLockWindowsProcess | 4242;
#endif
  write_field(other.file(), kLockAt, foreign);

  // It says so once it has waited a second: given the time a loaded or emulated
  // machine takes to start it, and still waiting then.
  Process waiter(helper(), {"read"});
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (waiter.errors_so_far().find("delete ") == std::string::npos && waiter.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(waiter.running());
  waiter.kill();
  const ProcessResult r = waiter.finish();
  EXPECT_NE(r.err.find("4242"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("delete " + other.file().string()), std::string::npos) << r.err;
  EXPECT_EQ(other.lock_word(), foreign);
}

#if !defined(_WIN32)
// A stopped holder still lives: it keeps the lock however long it is stopped, and
// hands it on once it goes on.
TEST_F(BoardFileLock, LockOfAStoppedHolderIsWaitedFor) {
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
#endif

}  // namespace
}  // namespace vboard_test
