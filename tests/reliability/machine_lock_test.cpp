// Several programs on one board at the same time: each call of a kit library is
// atomic against the calls of the same library in every other process, a program
// killed inside a call leaves nothing blocked and no commit half done, and a stuck
// holder makes the others' calls fail after a bounded wait instead of hanging.
// The other programs are kit_worker processes on this test's board and lock scope.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "QUARNEL_IO.h"
#include "QUARNEL_TempMon.h"
#include "dynamic_library.hpp"
#include "io_machine_lock.hpp"
#include "kit_loader.hpp"
#include "machine_lock.hpp"
#include "process.hpp"
#include "virtual_board.hpp"

#if defined(_WIN32)
#include <windows.h>

#include "object_rights.hpp"
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#endif

namespace quarnel::test {
namespace {

using Accesses = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::filesystem::path worker() { return program_folder() / program_file("kit_worker"); }

long count_of(const std::string& out, const std::string& key) {
  const auto at = out.find(key + "=");
  return at == std::string::npos ? -1 : std::stol(out.substr(at + key.size() + 1));
}

class SeveralPrograms : public ::testing::Test {
 protected:
  void SetUp() override { board.VBoard_SetIgnition(1); }
  void TearDown() override {
    Library_Release();
    EXPECT_EQ(board.violations(), Accesses{});
  }

  std::string last_access() const {
    const std::size_t n = board.VBoard_TraceCount();
    VBoardAccess a{};
    if (n == 0 || board.VBoard_TraceGet(n - 1, &a) != 0) return {};
    return describe(a);
  }

  // Waits until the board's last access is `access` (a program is at that point).
  bool wait_for_access(const std::string& access) const {
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
      if (last_access() == access) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  static bool wait_for_output(Process& p, const std::string& text) {
    const auto give_up = Clock::now() + 20s;
    while (Clock::now() < give_up) {
      if (p.output_so_far().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  VirtualBoard board;
};

// Three programs switch GPIO directions on one register, one stores the input-voltage
// selection in CMOS while two others commit wake-up and power-delay settings through
// the same CMOS index and data ports. Each checks its own bits after every call.
TEST_F(SeveralPrograms, LoseNothingAndBreakNoBoardRule) {
  const std::string seconds = "3";
  std::vector<std::unique_ptr<Process>> programs;
  for (const char* line : {"1", "2", "3"}) {
    programs.push_back(std::make_unique<Process>(worker(), std::vector<std::string>{"gpio", seconds, line}));
  }
  for (const char* role : {"voltage", "wake", "delay"}) {
    programs.push_back(std::make_unique<Process>(worker(), std::vector<std::string>{role, seconds}));
  }
  for (auto& p : programs) {
    const ProcessResult r = p->finish(60s);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "lost"), 0) << r.out;
    EXPECT_GT(count_of(r.out, "calls"), 0) << r.out;
  }
  EXPECT_GE(board.VBoard_CommitCount(), 4u);
}

// Three programs commit settings in a loop, each commit holding the library's lock for
// its 500 ms pause, while three others switch GPIO directions. They take turns in the
// order they asked: a call waits only for the calls ahead of it, so it sees at most
// one commit of each committing program finish while it waits (one more for a commit
// finishing between its count and its asking), none waits out its 6 s and fails, and
// no program is passed over. Where a lock given back was handed to whichever waiter
// woke first, a GPIO program's call could watch a dozen commits go by and fail.
TEST_F(SeveralPrograms, TakeTurnsInTheOrderTheyAskedWhileOthersCommit) {
  const std::string seconds = "8";
  const std::vector<std::string> committers{"wake", "delay", "ondelay"};
  std::vector<std::unique_ptr<Process>> programs;
  for (const std::string& role : committers) {
    programs.push_back(std::make_unique<Process>(worker(), std::vector<std::string>{role, seconds}));
  }
  for (const char* line : {"1", "2", "3"}) {
    programs.push_back(std::make_unique<Process>(worker(), std::vector<std::string>{"gpio", seconds, line}));
  }
  const long most_commits_ahead = static_cast<long>(committers.size()) + 1;
  for (auto& p : programs) {
    const ProcessResult r = p->finish(60s);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "lost"), 0) << r.out;
    EXPECT_GE(count_of(r.out, "calls"), 1) << r.out;
    EXPECT_LE(count_of(r.out, "most_commits"), most_commits_ahead) << r.out;
  }
}

// Programs killed at random moments (waiting in the queue, holding the lock, inside a
// commit's pause, between calls) hold up nobody: the others' calls all get their turn
// within their wait, a commit a killed program left open is finished, and the lock is
// free at the end.
TEST_F(SeveralPrograms, ProgramsKilledAtRandomMomentsHoldUpNobody) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string seconds = "6";
  std::vector<std::unique_ptr<Process>> survivors;
  for (const char* line : {"1", "2"}) {
    survivors.push_back(std::make_unique<Process>(worker(), std::vector<std::string>{"gpio", seconds, line}));
  }
  survivors.push_back(std::make_unique<Process>(worker(), std::vector<std::string>{"wake", seconds}));
  const std::vector<std::vector<std::string>> victims{
      {"gpio", "60", "5"}, {"delay", "60"}, {"gpio", "60", "6"}, {"ondelay", "60"}, {"gpio", "60", "7"}};
  int killed = 0;
  for (const auto until = Clock::now() + std::chrono::seconds(std::stoi(seconds)); Clock::now() < until; ++killed) {
    Process victim(worker(), victims[static_cast<std::size_t>(killed) % victims.size()]);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 400)(random)));
    victim.kill();
  }
  for (auto& p : survivors) {
    const ProcessResult r = p->finish(60s);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.out, "lost"), 0) << r.out;
    EXPECT_GT(count_of(r.out, "calls"), 0) << r.out;
  }
  EXPECT_GT(killed, 5);
  EXPECT_EQ(LED_Control_GetIgnition(), 1);
#if !defined(_WIN32)
  MachineLock lock(kIoMachineLock);
  const auto taken = lock.take();
  EXPECT_TRUE(taken == MachineLock::Taken::kTaken || taken == MachineLock::Taken::kOwnerDied);
  EXPECT_EQ(lock.queued(), 0u);
  lock.give();
  lock.close();
#endif
}

// A program killed between the two writes of its commit holds the library's lock; the
// lock passes on to the next call of the library, which finishes that commit before
// its own, so the board sees no second 0xAA.
TEST_F(SeveralPrograms, KilledInsideItsCommitItsCommitIsFinishedByTheNextCall) {
  ASSERT_EQ(LED_Control_GetIgnition(), 1);  // this program has the lock open as well
  Process setter(worker(), {"delay", "60"});
  ASSERT_TRUE(wait_for_access("W EE9 AA")) << setter.output_so_far();
  setter.kill();
  const auto commits = board.VBoard_CommitCount();
  const auto start = Clock::now();
  Power_On_Delay_Setting(1, 5);
  EXPECT_LT(Clock::now() - start, 5s);  // well within the wait for a held lock
  EXPECT_EQ(board.VBoard_CommitCount(), commits + 2);
  EXPECT_EQ(board.VBoard_GetRegister(0xEE7) & 0xB8, 0x80 | (5 << 3));
  EXPECT_EQ(board.VBoard_GetCmos(0x47) & 0xB8, 0x80 | (5 << 3));
}

// A program that holds a library's lock and does not let go: the other programs'
// calls wait the library's bounded wait and then fail, touching nothing; once the
// holder is gone, they work at once.
TEST_F(SeveralPrograms, StuckHolderMakesCallsFailAfterTheBoundedWait) {
  struct Case {
    const char* library;
    int (*call)();
    int refused;
    std::chrono::milliseconds wait;
  };
  board.VBoard_SetTemperature(41);
  for (const Case& c : {Case{"QUARNEL_TempMon", TempMon_GetSysTemp, 128, 1000ms},
                        Case{"QUARNEL_IO", LED_Control_GetIgnition, -1, 6000ms}}) {
    Process holder(worker(), {"hold", c.library});
    ASSERT_TRUE(wait_for_output(holder, "held")) << holder.output_so_far();
    board.VBoard_TraceClear();
    const auto start = Clock::now();
    EXPECT_EQ(c.call(), c.refused) << c.library;
    const auto waited = Clock::now() - start;
    EXPECT_GE(waited, c.wait - 50ms) << c.library;
    EXPECT_LT(waited, c.wait + 5s) << c.library;
    EXPECT_EQ(board.accesses(), Accesses{}) << c.library;
    holder.kill();
    EXPECT_NE(c.call(), c.refused) << c.library;
  }
}

// 128 is the temperature library's failure value and a temperature the monitor can
// hold. With the board at 128 °C, a reading while another program keeps the library's
// lock is no temperature, for quarnelctl and for the routine quarneld reads with; once
// the lock is free, 128 is read as the temperature it is.
TEST_F(SeveralPrograms, A128ReadWhileAnotherProgramKeepsTheLockIsNoTemperature) {
  board.VBoard_SetTemperature(0x80);
  quarnel::kit::Kit kit(program_folder());
  const std::filesystem::path quarnelctl = program_folder() / program_file("quarnelctl");
  {
    Process holder(worker(), {"hold", "QUARNEL_TempMon"});
    ASSERT_TRUE(wait_for_output(holder, "held")) << holder.output_so_far();
    const quarnel::kit::TemperatureReading held = quarnel::kit::read_system_temperature(kit.tempmon());
    EXPECT_EQ(held.celsius, std::nullopt);
    EXPECT_NE(held.failure.find("kept QUARNEL_TempMon's lock"), std::string::npos) << held.failure;
    const ProcessResult r = run_process(quarnelctl, {"temp"});
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("kept QUARNEL_TempMon's lock"), std::string::npos) << r.err;
    holder.kill();
  }
  EXPECT_EQ(quarnel::kit::read_system_temperature(kit.tempmon()).celsius, 128);
  const ProcessResult r = run_process(quarnelctl, {"temp"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find_first_of("\r\n")), "temperature: 128") << r.out;
}

// The lock is the library's: another library's calls do not wait for it.
TEST_F(SeveralPrograms, EachLibraryHasALockOfItsOwn) {
  board.VBoard_SetTemperature(41);
  Process holder(worker(), {"hold", "QUARNEL_IO"});
  ASSERT_TRUE(wait_for_output(holder, "held")) << holder.output_so_far();
  const auto start = Clock::now();
  EXPECT_EQ(TempMon_GetSysTemp(), 41);
  EXPECT_LT(Clock::now() - start, 500ms);
}

// A call that waits is served before one that has just given the lock back and asks
// again at once; otherwise a thread calling in a tight loop would keep the lock from
// the others until their bounded wait ran out.
TEST_F(SeveralPrograms, WaitingCallIsServedBeforeARepeatingCaller) {
  std::atomic<bool> stop{false};
  std::thread repeater([&] {
    while (!stop) GPIO_ReadGPI_1();
  });
  std::this_thread::sleep_for(50ms);
  int wrong = 0;
  for (int i = 0; i < 50; ++i) {
    if (LED_Control_GetIgnition() != 1) ++wrong;
  }
  stop = true;
  repeater.join();
  EXPECT_EQ(wrong, 0);
}

// ---- The lock itself ---------------------------------------------------------------

const MachineLockSpec kTestLock{"QUARNEL_TestLock", 2000};

}  // namespace
}  // namespace quarnel::test

namespace quarnel {
void PrintTo(MachineLock::Taken taken, std::ostream* out) {
  constexpr const char* kNames[] = {"kTaken", "kOwnerDied", "kTimedOut", "kUnavailable"};
  *out << kNames[static_cast<int>(taken)];
}
}  // namespace quarnel

namespace quarnel::test {
namespace {

TEST(MachineLock, MarkLivesWithTheLockNotWithTheProcess) {
  MachineLock first(kTestLock);
  ASSERT_EQ(first.take(), MachineLock::Taken::kTaken);
  EXPECT_FALSE(first.marked());
  first.mark(true);
  first.give();
  MachineLock second(kTestLock);  // another opening, as another program's
  ASSERT_EQ(second.take(), MachineLock::Taken::kTaken);
  EXPECT_TRUE(second.marked());
  second.mark(false);
  second.give();
  second.close();
  first.close();
}

TEST(MachineLock, OwnerKilledWhileHoldingIsReported) {
  MachineLock lock(kTestLock);
  ASSERT_EQ(lock.take(), MachineLock::Taken::kTaken);  // opens it here, so it outlives the holder
  lock.give();
  Process holder(worker(), {"hold", kTestLock.name});
  const auto give_up = Clock::now() + 20s;
  while (holder.output_so_far().find("held") == std::string::npos && Clock::now() < give_up) {
    std::this_thread::sleep_for(1ms);
  }
  holder.kill();
  EXPECT_EQ(lock.take(), MachineLock::Taken::kOwnerDied);
  lock.give();
  EXPECT_EQ(lock.take(), MachineLock::Taken::kTaken);
  lock.give();
  lock.close();
}

// A thread that ended holding the lock (a call cut short by pthread_exit or
// cancellation) is a dead owner too.
TEST(MachineLock, OwnerThreadThatEndedWhileHoldingIsReported) {
  std::thread([] {
    static MachineLock abandoned(kTestLock);
    ASSERT_EQ(abandoned.take(), MachineLock::Taken::kTaken);
  }).join();
  MachineLock lock(kTestLock);
  EXPECT_EQ(lock.take(), MachineLock::Taken::kOwnerDied);
  lock.give();
  lock.close();
}

// Threads of several programs giving up their waits at every moment, also just as the
// lock is handed to them: it stays owned by one thread at a time, nobody is told of an
// owner that died, and once they are done the lock is free and the queue empty.
TEST(MachineLock, WaitersGivingUpAtAnyMomentLeaveItWholeAndFree) {
  constexpr int kThreads = 8;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0}, taken{0}, timed_out{0}, owner_died{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each its own opening of the lock, as another program's, with a wait of 0 to 2 ms
      // behind others holding it for 300 us each: a waiter with no wait joins the queue
      // and leaves it at once, often just as the lock is handed to it.
      const MachineLockSpec spec{kTestLock.name, static_cast<std::uint32_t>(i % 3)};
      MachineLock lock(spec);
      for (int n = 0; n < 300; ++n) {
        switch (lock.take()) {
          case MachineLock::Taken::kOwnerDied:
            ++owner_died;
            [[fallthrough]];
          case MachineLock::Taken::kTaken:
            ++taken;
            if (inside.fetch_add(1) != 0) ++overlaps;
            std::this_thread::sleep_for(300us);
            inside.fetch_sub(1);
            lock.give();
            break;
          case MachineLock::Taken::kTimedOut:
            ++timed_out;
            break;
          case MachineLock::Taken::kUnavailable:
            ADD_FAILURE() << "unavailable";
            return;
        }
      }
      lock.close();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps, 0);
  EXPECT_EQ(owner_died, 0);
  EXPECT_GT(taken, 0);
  EXPECT_GT(timed_out, 0);
  MachineLock lock(kTestLock);
  EXPECT_EQ(lock.take(), MachineLock::Taken::kTaken);
#if !defined(_WIN32)
  EXPECT_EQ(lock.queued(), 0u);
#endif
  lock.give();
  lock.close();
}

TEST(MachineLock, InvalidScopeMakesTheLockUnavailable) {
#if defined(_WIN32)
  const auto set_scope = [](const char* v) { _putenv_s("QUARNEL_LOCK_SCOPE", v); };
#else
  const auto set_scope = [](const char* v) { setenv("QUARNEL_LOCK_SCOPE", v, 1); };
#endif
  const std::string own = std::getenv("QUARNEL_LOCK_SCOPE");
  for (const char* scope : {"../x", "a/b", "with space", "x\\y",
                            "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}) {
    set_scope(scope);
    MachineLock lock(kTestLock);
    EXPECT_EQ(lock.take(), MachineLock::Taken::kUnavailable) << scope;
    lock.close();
  }
  set_scope(own.c_str());
}

#if defined(_WIN32)

std::vector<std::pair<std::wstring, ACCESS_MASK>> rights_of(const std::wstring& name, bool event) {
  HANDLE h = event ? OpenEventW(READ_CONTROL, FALSE, name.c_str()) : OpenMutexW(READ_CONTROL, FALSE, name.c_str());
  if (h == nullptr) return {};
  auto aces = allowed_aces(h);
  CloseHandle(h);
  return aces;
}

// Authenticated users may only wait for the lock and release it (and set its mark);
// only administrators and SYSTEM may change or delete it.
TEST_F(SeveralPrograms, LockObjectsGrantUsersOnlyWaitAndRelease) {
  ASSERT_EQ(LED_Control_GetIgnition(), 1);  // creates them
  const std::string scope = std::getenv("QUARNEL_LOCK_SCOPE");
  const std::wstring base = L"Global\\QUARNEL_IO." + std::wstring(scope.begin(), scope.end());
  using Aces = std::vector<std::pair<std::wstring, ACCESS_MASK>>;
  const ACCESS_MASK all_mutex = MUTEX_ALL_ACCESS;
  const ACCESS_MASK all_event = EVENT_ALL_ACCESS;
  const Aces lock = rights_of(base + L".Lock", false);
  const Aces mark = rights_of(base + L".Mark", true);
  for (const auto& [aces, all, user] : {std::tuple{lock, all_mutex, ACCESS_MASK{SYNCHRONIZE | MUTEX_MODIFY_STATE}},
                                        std::tuple{mark, all_event, ACCESS_MASK{SYNCHRONIZE | EVENT_MODIFY_STATE}}}) {
    ASSERT_EQ(aces.size(), 3u);
    for (const auto& [sid, mask] : aces) {
      if (sid == L"S-1-5-11") {  // authenticated users
        EXPECT_EQ(mask, user);
      } else {
        EXPECT_TRUE(sid == L"S-1-5-18" || sid == L"S-1-5-32-544") << ::testing::PrintToString(sid);
        EXPECT_TRUE((mask & GENERIC_ALL) != 0 || (mask & all) == all);
      }
    }
  }
}

#else

bool wait_for_held(Process& holder) {
  const auto give_up = Clock::now() + 20s;
  while (holder.output_so_far().find("held") == std::string::npos) {
    if (Clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A holder that is stopped (SIGSTOP, a debugger) is alive: it is waited for until the
// wait runs out, never taken over. One that was killed is dead even while it lingers
// as a zombie that its parent has not collected yet.
TEST(MachineLock, StoppedHolderIsWaitedForAndAZombieIsDead) {
  MachineLock lock(kTestLock);
  Process holder(worker(), {"hold", kTestLock.name});
  ASSERT_TRUE(wait_for_held(holder));
  ASSERT_EQ(::kill(static_cast<pid_t>(holder.id()), SIGSTOP), 0);
  const auto start = Clock::now();
  EXPECT_EQ(lock.take(), MachineLock::Taken::kTimedOut);
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(kTestLock.wait_ms) - 50ms);
  ASSERT_EQ(::kill(static_cast<pid_t>(holder.id()), SIGKILL), 0);  // not collected: a zombie
  EXPECT_EQ(lock.take(), MachineLock::Taken::kOwnerDied);
  lock.give();
  lock.close();
}

// Waiters are served in the order they came, and the owner that gives the lock back and
// asks again at once comes after all of them.
TEST(MachineLock, WaitersAreServedInTheOrderTheyCame) {
  MachineLock lock(kTestLock);
  ASSERT_EQ(lock.take(), MachineLock::Taken::kTaken);
  std::mutex order_lock;
  std::vector<int> order;
  const auto served = [&](int who) {
    const std::lock_guard guard(order_lock);
    order.push_back(who);
  };
  std::vector<std::thread> waiters;
  for (int i = 1; i <= 4; ++i) {
    waiters.emplace_back([&, i] {
      if (lock.take() != MachineLock::Taken::kTaken) return;
      served(i);
      lock.give();
    });
    const auto give_up = Clock::now() + 20s;
    while (lock.queued() < static_cast<std::size_t>(i) && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(lock.queued(), static_cast<std::size_t>(i));
  }
  lock.give();
  ASSERT_EQ(lock.take(), MachineLock::Taken::kTaken);
  served(0);
  lock.give();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 0}));
  lock.close();
}

// A waiter that ends while queued (killed, collected by its parent or still a zombie)
// or gives up holds up nobody: the lock given back goes past it to the next waiter,
// who is not told of a dead owner, as that one never held the lock.
TEST(MachineLock, WaiterThatEndedOrGaveUpHoldsUpNobody) {
  struct Case {
    const char* name;
    void (*end)(Process& waiter);
  };
  const Case cases[] = {
      {"killed", [](Process& waiter) { waiter.kill(); }},
      {"killed, a zombie", [](Process& waiter) { ::kill(static_cast<pid_t>(waiter.id()), SIGKILL); }},
  };
  for (const Case& c : cases) {
    MachineLock lock(kTestLock);
    ASSERT_EQ(lock.take(), MachineLock::Taken::kTaken) << c.name;
    {
      Process waiter(worker(), {"hold", kTestLock.name});
      const auto give_up = Clock::now() + 20s;
      while (lock.queued() < 1 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
      ASSERT_EQ(lock.queued(), 1u) << c.name;
      std::this_thread::sleep_for(20ms);  // asleep in its place
      c.end(waiter);
      std::thread gave_up([&] {
        const MachineLockSpec short_wait{kTestLock.name, 10};
        MachineLock mine(short_wait);
        EXPECT_EQ(mine.take(), MachineLock::Taken::kTimedOut) << c.name;
        mine.close();
      });
      gave_up.join();
      MachineLock::Taken next = MachineLock::Taken::kUnavailable;
      std::thread waiting([&] {
        next = lock.take();
        if (next == MachineLock::Taken::kTaken) lock.give();
      });
      while (lock.queued() < 2 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
      lock.give();
      waiting.join();
      EXPECT_EQ(next, MachineLock::Taken::kTaken) << c.name;
      EXPECT_EQ(lock.queued(), 0u) << c.name;
    }
    lock.close();
  }
}

// A waiter whose wait runs out just as the lock is handed to it. Handed while it is
// still in the queue, the lock is its own after all; handed after it has left and
// looked, the thread handing it on finds it gone and passes the lock on (here nobody
// else waits, so it is free at once, not held up for the next waiter's look).
TEST(MachineLock, WaitRunningOutAsTheLockIsHandedToIt) {
  struct Case {
    const char* name;
    LockMoment held_at;  // the thread held there until the other side has done its part
    MachineLock::Taken waiter_gets;
  };
  static std::atomic<int> step{0};  // 0 before the moment, 1 held there, 2 let go
  static LockMoment held_at{};
  const MachineLockSpec short_wait{kTestLock.name, 50};
  for (const Case& c : {Case{"handed before it left the queue", LockMoment::kGivingUp, MachineLock::Taken::kTaken},
                        Case{"handed after it left", LockMoment::kHandingOn, MachineLock::Taken::kTimedOut}}) {
    MachineLock lock(kTestLock);
    ASSERT_EQ(lock.take(), MachineLock::Taken::kTaken) << c.name;
    step = 0;
    held_at = c.held_at;
    machine_lock_moment = [](LockMoment m) {
      int before = 0;
      if (m != held_at || !step.compare_exchange_strong(before, 1)) return;
      while (step != 2) std::this_thread::yield();
    };
    const auto until_step = [](int n) {
      const auto give_up = Clock::now() + 20s;
      while (step != n && Clock::now() < give_up) std::this_thread::yield();
      return step == n;
    };
    std::atomic<MachineLock::Taken> got{MachineLock::Taken::kUnavailable};
    std::thread waiter([&] {
      MachineLock mine(short_wait);
      got = mine.take();
      if (got == MachineLock::Taken::kTaken) mine.give();
      mine.close();
    });
    if (c.held_at == LockMoment::kGivingUp) {
      EXPECT_TRUE(until_step(1)) << c.name;  // its wait is over, it is still queued
      lock.give();
      step = 2;
      waiter.join();
    } else {
      const auto give_up = Clock::now() + 20s;
      while (lock.queued() < 1 && Clock::now() < give_up) std::this_thread::sleep_for(1ms);
      std::thread conductor([&] {
        EXPECT_TRUE(until_step(1)) << c.name;  // this thread, giving, has chosen the waiter
        waiter.join();                         // which gives up meanwhile
        step = 2;
      });
      lock.give();
      conductor.join();
    }
    machine_lock_moment = nullptr;
    EXPECT_EQ(got, c.waiter_gets) << c.name;
    EXPECT_TRUE(lock.take_if_free()) << c.name;
    lock.give();
    EXPECT_EQ(lock.queued(), 0u) << c.name;
    lock.close();
  }
}

// Where the lock lives: a folder and a file of this user that nobody else may write,
// never through a symbolic link; anything else makes the lock unavailable, so that
// no other user can swap the file under the programs that use it.
class LockPlace : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::temp_directory_path() / ("quarnel-lock-place-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    folder = root / "locks";
    machine_lock_folder_override = nullptr;
    scope = std::getenv("QUARNEL_LOCK_SCOPE");
  }
  void TearDown() override {
    machine_lock_folder_override = nullptr;
    std::filesystem::remove_all(root);
  }

  MachineLock::Taken take() {
    const std::string f = folder.string();
    machine_lock_folder_override = f.c_str();
    MachineLock lock(kTestLock);
    const auto taken = lock.take();
    if (taken == MachineLock::Taken::kTaken || taken == MachineLock::Taken::kOwnerDied) lock.give();
    lock.close();
    machine_lock_folder_override = nullptr;
    return taken;
  }
  std::filesystem::path file() const { return folder / ("QUARNEL_TestLock." + scope + ".lock"); }

  std::filesystem::path root, folder;
  std::string scope;
};

TEST_F(LockPlace, NewFolderAndFileAreMadeForThisUserOnly) {
  ASSERT_EQ(take(), MachineLock::Taken::kTaken);
  struct stat info {};
  ASSERT_EQ(stat(file().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_uid, geteuid());
  ASSERT_EQ(stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 022, 0u);
  EXPECT_EQ(take(), MachineLock::Taken::kTaken);  // and the existing ones are taken as they are
}

// Root's folder, shared with quarneld's socket, is 0755 whatever the umask it was made
// under (systemd gives services 0077); another user's is 0700.
TEST_F(LockPlace, NewFolderModeDoesNotDependOnTheUmask) {
  for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
    std::filesystem::remove_all(folder);
    const mode_t saved = umask(mask);
    const auto taken = take();
    umask(saved);
    ASSERT_EQ(taken, MachineLock::Taken::kTaken) << "umask " << std::oct << mask;
    struct stat info {};
    ASSERT_EQ(stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, geteuid() == 0 ? 0755u : 0700u) << "umask " << std::oct << mask;
  }
}

TEST_F(LockPlace, UnsafePlacesAreRefused) {
  struct Case {
    const char* name;
    void (*spoil)(const std::filesystem::path& dir, const std::filesystem::path& file);
  };
  const Case cases[] = {
      {"folder is a symbolic link",
       [](const auto& dir, const auto&) {
         std::filesystem::rename(dir, dir.string() + "-real");
         std::filesystem::create_directory_symlink(dir.string() + "-real", dir);
       }},
      {"folder writable by its group", [](const auto& dir, const auto&) { chmod(dir.c_str(), 0770); }},
      {"folder writable by others", [](const auto& dir, const auto&) { chmod(dir.c_str(), 0757); }},
      {"file readable by others", [](const auto&, const auto& lock_file) { chmod(lock_file.c_str(), 0644); }},
      {"file with a second link",
       [](const auto& dir, const auto& lock_file) { std::filesystem::create_hard_link(lock_file, dir / "other"); }},
      {"file is a symbolic link",
       [](const auto& dir, const auto& lock_file) {
         std::filesystem::remove(lock_file);
         std::ofstream(dir / "target") << "";
         std::filesystem::create_symlink(dir / "target", lock_file);
       }},
      {"file is a folder",
       [](const auto&, const auto& lock_file) {
         std::filesystem::remove(lock_file);
         std::filesystem::create_directory(lock_file);
       }},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    ASSERT_EQ(take(), MachineLock::Taken::kTaken) << c.name;  // a sound folder and file first
    c.spoil(folder, file());
    EXPECT_EQ(take(), MachineLock::Taken::kUnavailable) << c.name;
  }
}

TEST_F(LockPlace, FileOfAnotherOwnerIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  ASSERT_EQ(take(), MachineLock::Taken::kTaken);
  ASSERT_EQ(chown(file().c_str(), 65534, 65534), 0);
  EXPECT_EQ(take(), MachineLock::Taken::kUnavailable);
  ASSERT_EQ(chown(file().c_str(), 0, 0), 0);
  ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0);
  EXPECT_EQ(take(), MachineLock::Taken::kUnavailable);
}

// A file left by another layout of the lock, or cut short, is laid out anew. Earlier
// layouts are left here held by a living thread with waiters, as an earlier version
// could leave them: read as the present layout they would keep the lock for good.
TEST_F(LockPlace, FileOfAnotherLayoutIsLaidOutAnew) {
  ASSERT_EQ(take(), MachineLock::Taken::kTaken);
  const auto me = static_cast<std::uint32_t>(getpid());
  // Layout 2: a 32-bit word and the mark after a 16-byte head.
  std::string second(24, '\0');
  const std::uint32_t head2[] = {0x4B4C5351, 2, 24, 0, me | 0x80000000u, 1};
  std::memcpy(second.data(), head2, sizeof head2);
  // Layout 3: the word (owner, one join, queued), the mark, the next ticket and 64
  // places of 16 bytes, the first taken by ticket 1 of this thread; no start times.
  std::string third(1064, '\0');
  const std::uint32_t head3[] = {0x4B4C5351, 3, 1064, 0, me, 0x80000001u, 0, 0, 2, 0, me, 1};
  std::memcpy(third.data(), head3, sizeof head3);
  for (const std::string& content : {second, third, std::string(8, 'x'), std::string(200, '\xff'), std::string()}) {
    {
      std::ofstream out(file(), std::ios::binary | std::ios::trunc);
      out << content;
    }
    EXPECT_EQ(take(), MachineLock::Taken::kTaken);
  }
}

#endif

}  // namespace
}  // namespace quarnel::test
