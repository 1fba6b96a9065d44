// The machine-wide lock's file on Linux: where it lives, who may own it, its layout,
// and whether a thread named in it still lives. The lock itself (the word and the
// queue's hand-offs) is machine_lock_posix.cpp.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "machine_lock.hpp"

namespace quarnel::lock_file {

constexpr std::uint32_t kMagic = 0x4B4C5351;  // "QSLK" in memory order
constexpr std::uint32_t kLayout = 3;

// Threads that may wait in order at once. A waiter that finds every place taken waits
// outside the queue, looking every millisecond whether the lock is free or a place has
// come free.
constexpr std::size_t kQueueLength = 64;

// A place in the queue. Only its waiter fills and empties it, except that a thread
// that finds the waiter dead empties it.
struct Waiter {
  std::atomic<std::uint64_t> entry;   // ticket << 32 | thread id; 0 when free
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

// Whether the thread with this id still runs: /proc shows it, and not as a zombie (a
// killed program's main thread stays one until its parent collects it).
bool lives(std::uint32_t tid);

}  // namespace quarnel::lock_file
