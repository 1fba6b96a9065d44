// The machine-wide lock's file on Linux: where it lives, who may own it, its layout,
// and whether a thread named in it still lives. The lock itself (the word and the
// queue's hand-offs) is machine_lock_posix.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "machine_lock.hpp"

namespace quarnel::lock_file {

constexpr std::uint32_t kMagic = 0x4B4C5351;  // "QSLK" in memory order
constexpr std::uint32_t kLayout = 4;

// Threads that may wait in order at once. A waiter that finds every place taken waits
// outside the queue, looking every millisecond whether the lock is free or a place has
// come free.
constexpr std::size_t kQueueLength = 64;

// A place in the queue. Only its waiter fills and empties it, except that a thread
// that finds the waiter dead empties it.
struct Waiter {
  std::atomic<std::uint64_t> entry;   // ticket << 32 | thread id; 0 when free
  std::atomic<std::uint64_t> who;     // the waiter's thread_record() once it has the place
  std::atomic<std::uint32_t> bell;    // the futex word the waiter sleeps on
  std::atomic<std::uint32_t> asleep;  // 1 while the waiter sleeps or is about to
};

// The file's content. The magic is written last, under an flock, by the process that
// lays the file out; a file of another layout is laid out anew.
struct Shared {
  std::uint32_t magic;
  std::uint32_t layout;
  std::uint64_t size;
  LockWord lock;
  std::atomic<std::uint32_t> next_ticket;
  std::uint32_t reserved;
  Waiter queue[kQueueLength];
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// Maps the lock's file for `spec` (laid out anew when it holds another layout); null
// when the folder or the file is not safely this user's, or cannot be made.
Shared* open_shared(const MachineLockSpec& spec);

// The calling thread's record (LockWord::owner, Waiter::who): its id `tid` in the lower
// half and the lower 32 bits of its start time in the upper; 0 when /proc does not
// tell the start time. Read once per thread, with its id.
std::uint64_t thread_record(std::uint32_t tid);

// One reading of /proc/<tid>/stat: the text read, or the errno of the open or read
// that failed.
struct StatReading {
  int error = 0;
  std::string_view text;
};

// The start time in a stat text (field 22, clock ticks since boot), its lower 32 bits;
// none when the text holds none. The fields are counted after the last ')', as the
// command name before it may hold spaces and parentheses.
std::optional<std::uint32_t> start_time(std::string_view stat);

// Whether a reading shows for certain that the thread that started at `start` (when
// known) has ended: no thread has its id (ENOENT, ESRCH), the thread is a zombie (a
// killed program's main thread stays one until its parent collects it), or the thread
// that has its id now started at another time, so the id was given anew. A read that
// failed otherwise, or an empty or unreadable text, shows nothing.
bool shows_gone(const StatReading& reading, std::optional<std::uint32_t> start);

// Whether the thread `tid` has ended for certain, read from /proc now. `record` is
// what the thread wrote of itself (thread_record()), 0 or another thread's when not
// known: then only its id is looked for.
bool gone(std::uint32_t tid, std::uint64_t record);

}  // namespace quarnel::lock_file
