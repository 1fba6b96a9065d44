#include "board_lock.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "board_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace vboard {

namespace {

#if !defined(_WIN32)
// getpid() costs a system call, and every access takes the lock: the id is kept, and
// renewed in a child that fork() makes.
std::uint32_t g_pid = 0;

void note_pid() { g_pid = static_cast<std::uint32_t>(getpid()); }

std::uint32_t own_pid() {
  static const bool noted = [] {
    note_pid();
    pthread_atfork(nullptr, nullptr, note_pid);
    return true;
  }();
  (void)noted;
  return g_pid;
}
#endif

std::uint64_t own_lock_word() {
#if defined(_WIN32)
  return kLockWindowsProcess | GetCurrentProcessId();
#else
  return kLockPosixProcess | own_pid();
#endif
}

enum class Holder { kAlive, kGone, kUnknown };

#if defined(_WIN32)
Holder look_at(std::uint32_t pid) {
  if (pid == GetCurrentProcessId()) return Holder::kAlive;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    // No such process; any other refusal (access denied) means it exists.
    return GetLastError() == ERROR_INVALID_PARAMETER ? Holder::kGone : Holder::kAlive;
  }
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended ? Holder::kGone : Holder::kAlive;
}
#else
Holder look_at(std::uint32_t pid) {
  if (pid == own_pid()) return Holder::kAlive;
  if (pid == 0 || pid > 0x7FFFFFFFu) return Holder::kGone;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return Holder::kGone;
  // A killed process that its parent has not yet waited for is a zombie: it exists,
  // but runs no more. A stopped one (state T or t) lives.
  char name[32];
  std::snprintf(name, sizeof name, "/proc/%u/stat", pid);
  std::FILE* stat = std::fopen(name, "r");
  if (stat == nullptr) return Holder::kAlive;
  char text[512];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[n] = '\0';
  const char* end_of_name = std::strrchr(text, ')');
  if (end_of_name != nullptr && end_of_name[1] == ' ' &&
      (end_of_name[2] == 'Z' || end_of_name[2] == 'X')) {
    return Holder::kGone;
  }
  return Holder::kAlive;
}
#endif

Holder look_at_holder(std::uint64_t holder, std::uint64_t self) {
  if ((holder & kLockKindMask) != (self & kLockKindMask)) return Holder::kUnknown;
  return look_at(static_cast<std::uint32_t>(holder));
}

const char* kind_of(std::uint64_t holder) {
  switch (holder & kLockKindMask) {
    case kLockPosixProcess: return "native Linux";
    case kLockWindowsProcess: return "Windows (Wine)";
    default: return "unknown";
  }
}

// Longer than any access takes, however loaded the machine: an access holds the lock
// for a few instructions, and a preempted holder gets its core back within
// milliseconds.
constexpr auto kHolderCheckAfter = std::chrono::seconds(1);
constexpr auto kHolderCheckEvery = std::chrono::milliseconds(100);
constexpr auto kLongHold = std::chrono::seconds(10);

}  // namespace

BoardLock::BoardLock(BoardState& s) : lock_(s.lock), self_(own_lock_word()) {
  std::uint64_t expected = 0;
  if (lock_.compare_exchange_strong(expected, self_, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    return;
  }
  wait();
}

void BoardLock::wait() {
  const auto begin = std::chrono::steady_clock::now();
  auto next_check = begin + kHolderCheckAfter;
  std::uint64_t reported = 0;  // the holder already named on standard error
  const std::string& path = board_file();
  const char* file = path.empty() ? "this process's own board" : path.c_str();
  for (;;) {
    // Wait on plain loads so the waiting cores do not fight over the cache line.
    std::uint64_t holder = lock_.load(std::memory_order_relaxed);
    if (holder == 0) {
      if (lock_.compare_exchange_weak(holder, self_, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) {
      std::this_thread::yield();
      continue;
    }
    // Held far longer than an access takes: look at the holder now and then, and
    // wait without taking a core meanwhile.
    next_check = now + kHolderCheckEvery;
    const auto pid = static_cast<unsigned>(holder & 0xFFFFFFFF);
    switch (look_at_holder(holder, self_)) {
      case Holder::kGone:
        if (lock_.compare_exchange_strong(holder, self_, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
          std::fprintf(stderr,
                       "virtual board: process %u ended while it held the lock of %s; "
                       "this process took the lock over (that process's last access "
                       "may be incomplete)\n",
                       pid, file);
          return;
        }
        continue;
      case Holder::kUnknown:
        if (reported != holder) {
          reported = holder;
          std::fprintf(stderr,
                       "virtual board: the lock of %s has been held for over a second by "
                       "%s process %u, which a %s process cannot look at; waiting for it. "
                       "If that process is gone, end every program that uses the board, "
                       "delete %s and start them again\n",
                       file, kind_of(holder), pid, kind_of(self_), file);
        }
        break;
      case Holder::kAlive:
        if (reported != holder && now - begin >= kLongHold) {
          reported = holder;
          std::fprintf(stderr,
                       "virtual board: the lock of %s has been held for over %d seconds by "
                       "process %u, which still exists (stopped, or in a debugger?); "
                       "waiting for it\n",
                       file, static_cast<int>(kLongHold.count()), pid);
        }
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

BoardLock::~BoardLock() {
  std::uint64_t expected = self_;
  lock_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
}

std::uint32_t lock_holder(const BoardState& s) {
  return static_cast<std::uint32_t>(s.lock.load(std::memory_order_relaxed));
}

}  // namespace vboard
