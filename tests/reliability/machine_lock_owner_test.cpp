// Linux: how a waiter tells whether the lock's owner still runs. The owner is known by
// its thread id and the start time it recorded; a thread id is given anew once its
// thread has ended, so an owner whose id now names a later thread is dead, and only a
// reading of /proc that shows that for certain hands its lock on.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <thread>

#include "machine_lock.hpp"
#include "machine_lock_posix_file.hpp"

namespace quarnel::test {
namespace {

using lock_file::StatReading;
using namespace std::chrono_literals;

// A sleeping thread that started at clock tick 4242, whose name holds ") Z 0 (": read
// from the first ')' on, it would look like a zombie and its start time another field.
constexpr std::string_view kSleeping =
    "77 (a) Z 0 (b) S 1 77 77 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 4242 1000 200 18446744073709551615\n";
constexpr std::string_view kZombie = "77 (worker) Z 1 77 77 0 -1 4227084 0 0 0 0 0 0 0 0 20 0 1 0 4242 0 0\n";
// Started 2^32 + 4242 ticks after boot (a machine up for more than 497 days).
constexpr std::string_view kLongUp = "77 (w) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 4294971538 0 0\n";

TEST(LockOwnerReading, StartTimeIsTheTwentySecondFieldAfterTheName) {
  struct Case {
    std::string_view text;
    std::optional<std::uint32_t> start;
  };
  for (const Case& c : {Case{kSleeping, 4242}, Case{kZombie, 4242}, Case{kLongUp, 4242},
                        Case{"77 (w) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 4242", 4242},
                        Case{"77 (w) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
                        Case{"77 (w) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 42x2 0", std::nullopt},
                        Case{"77 (w) S 1 77 77 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0  4242", std::nullopt},
                        Case{"77 w S 1", std::nullopt}, Case{"", std::nullopt}}) {
    EXPECT_EQ(lock_file::start_time(c.text), c.start) << c.text;
  }
}

TEST(LockOwnerReading, GoneOnlyWhenProcShowsItForCertain) {
  struct Case {
    const char* name;
    StatReading reading;
    std::optional<std::uint32_t> recorded_start;
    bool gone;
  };
  const Case cases[] = {
      {"alive, the start it recorded", {0, kSleeping}, 4242, false},
      {"alive, another start: its id was given to a later thread", {0, kSleeping}, 4241, true},
      {"alive, no start recorded", {0, kSleeping}, std::nullopt, false},
      {"started 497 days and more after boot, the start it recorded", {0, kLongUp}, 4242, false},
      {"a zombie", {0, kZombie}, 4242, true},
      {"a zombie, no start recorded", {0, kZombie}, std::nullopt, true},
      {"no such thread", {ENOENT, {}}, 4242, true},
      {"no such thread, seen as it ended", {ESRCH, {}}, std::nullopt, true},
      {"not readable: no right", {EACCES, {}}, 4241, false},
      {"not readable: a failed read", {EIO, {}}, 4241, false},
      {"nothing read", {0, {}}, 4241, false},
      {"cut short before the start", {0, "77 (w) S 1 77"}, 4241, false},
      {"no name", {0, "77 w S 1"}, 4241, false},
  };
  for (const Case& c : cases) EXPECT_EQ(lock_file::shows_gone(c.reading, c.recorded_start), c.gone) << c.name;
}

// The reading of this very thread: its own record shows it alive, a record of another
// start time does not, and a thread that has ended is gone.
TEST(LockOwnerReading, OwnThreadAgainstItsRecord) {
  const auto tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
  const std::uint64_t record = lock_file::thread_record(tid);
  ASSERT_EQ(static_cast<std::uint32_t>(record), tid);
  EXPECT_FALSE(lock_file::gone(tid, record));
  EXPECT_FALSE(lock_file::gone(tid, 0));
  EXPECT_TRUE(lock_file::gone(tid, record + (std::uint64_t{1} << 32)));
  std::uint32_t ended = 0;
  std::thread([&] { ended = static_cast<std::uint32_t>(syscall(SYS_gettid)); }).join();
  EXPECT_TRUE(lock_file::gone(ended, 0));
}

// ---- An owner whose id is given to a later thread -----------------------------------

// Exit status of the scenario's processes when the system does not let it be set up.
constexpr int kNotPermitted = 77;

void say(int fd, const std::string& text) {
  const ssize_t written = write(fd, text.data(), text.size());
  static_cast<void>(written);
}

[[noreturn]] void end(int fd, int code, const std::string& text) {
  say(fd, text);
  _exit(code);
}

std::string failed(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

const MachineLockSpec kReusedLock{"QUARNEL_TestLock", 2000};

const char* name_of(MachineLock::Taken taken) {
  constexpr const char* kNames[] = {"the lock", "the lock of a dead owner", "no lock: timed out", "no lock: unavailable"};
  return kNames[static_cast<int>(taken)];
}

// Who ends: the lock's owner, or a waiter asleep in its queue.
enum class Dead : std::uint8_t { kOwner, kWaiter };

// Pid 1 of a pid namespace of its own, with a /proc of it. A process takes the lock
// (or waits for it behind this one), is killed and collected, and a sleeper is given
// its id; then this process asks for the lock (or gives it back and asks again).
[[noreturn]] void reuse_id_of(Dead dead, int out) {
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    end(out, kNotPermitted, failed("mounting /proc of the namespace"));
  }
  MachineLock lock(kReusedLock);
  if (dead == Dead::kWaiter && lock.take() != MachineLock::Taken::kTaken) end(out, 1, "this process has no lock");
  int ready[2];
  if (pipe(ready) != 0) end(out, 1, failed("pipe"));
  const pid_t victim = fork();
  if (victim == 0) {
    MachineLock mine(kReusedLock);
    say(ready[1], std::string(1, mine.take() == MachineLock::Taken::kTaken ? 'h' : 'x'));
    for (;;) pause();
  }
  if (victim < 0) end(out, 1, failed("fork"));
  if (dead == Dead::kOwner) {
    char held = 0;
    if (read(ready[0], &held, 1) != 1 || held != 'h') end(out, 1, "the owner did not take the lock");
  } else {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (lock.queued() < 1 && std::chrono::steady_clock::now() < give_up) std::this_thread::sleep_for(1ms);
    if (lock.queued() != 1) end(out, 1, "the waiter did not join the queue");
    std::this_thread::sleep_for(20ms);  // asleep in its place
  }
  kill(victim, SIGKILL);
  waitpid(victim, nullptr, 0);  // collected: not even a zombie has its id now
  // Start times count in 1/100 s: the sleeper starts a few of them later.
  std::this_thread::sleep_for(30ms);
  const int last = open("/proc/sys/kernel/ns_last_pid", O_WRONLY | O_CLOEXEC);
  const std::string before = std::to_string(victim - 1);
  if (last < 0 || write(last, before.data(), before.size()) != static_cast<ssize_t>(before.size())) {
    end(out, kNotPermitted, failed("choosing the next id (ns_last_pid)"));
  }
  close(last);
  const pid_t sleeper = fork();
  if (sleeper == 0) {
    for (;;) pause();
  }
  if (sleeper != victim) {
    end(out, 1, "the sleeper has id " + std::to_string(sleeper) + ", not the dead one's " + std::to_string(victim));
  }
  if (dead == Dead::kWaiter) lock.give();
  const auto start = std::chrono::steady_clock::now();
  const MachineLock::Taken taken = lock.take();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  kill(sleeper, SIGKILL);
  waitpid(sleeper, nullptr, 0);
  const MachineLock::Taken expected = dead == Dead::kOwner ? MachineLock::Taken::kOwnerDied : MachineLock::Taken::kTaken;
  if (taken != expected) {
    end(out, 1, std::string("got ") + name_of(taken) + " after " + std::to_string(waited.count()) + " ms, not " + name_of(expected));
  }
  const std::size_t queued = lock.queued();
  lock.give();
  lock.close();
  if (queued != 0) end(out, 1, std::to_string(queued) + " still queued");
  _exit(0);
}

// Forked from the test: enters a new pid namespace, whose first child runs the
// scenario; passes on how it ended.
[[noreturn]] void in_own_pid_namespace(Dead dead, int out) {
  if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) end(out, kNotPermitted, failed("unshare of a pid namespace"));
  const pid_t first = fork();
  if (first == 0) reuse_id_of(dead, out);
  int status = 0;
  if (first < 0 || waitpid(first, &status, 0) != first) end(out, 1, failed("starting the namespace"));
  if (!WIFEXITED(status)) end(out, 1, "the namespace's first process ended by signal " + std::to_string(WTERMSIG(status)));
  _exit(WEXITSTATUS(status));
}

// Before owners and waiters kept their start time, the living sleeper passed for the
// dead owner, or for the dead waiter the lock was handed to, and every later call
// timed out; quarneld's watchdog clear among them, so the board reset the computer.
TEST(LockOwner, ThreadWhoseIdWasGivenToALaterOneIsDead) {
  for (const auto& [dead, name] : {std::pair{Dead::kOwner, "owner"}, std::pair{Dead::kWaiter, "waiter"}}) {
    int said[2];
    ASSERT_EQ(pipe2(said, O_CLOEXEC), 0);
    const pid_t child = fork();
    if (child == 0) {
      close(said[0]);
      in_own_pid_namespace(dead, said[1]);
    }
    close(said[1]);
    ASSERT_GT(child, 0);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(said[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(said[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << name << ": " << text;
    if (WEXITSTATUS(status) == kNotPermitted) GTEST_SKIP() << "this system does not let a test choose thread ids: " << text;
    EXPECT_EQ(WEXITSTATUS(status), 0) << name << ": " << text;
  }
}

}  // namespace
}  // namespace quarnel::test
