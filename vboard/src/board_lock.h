// The board's lock: one atomic word in the board's file, so that it serves threads
// and processes alike, native and under Wine.
#pragma once

#include <atomic>
#include <cstdint>

#include "board_state.h"

namespace vboard {

// The lock word names its holder: the process id in the low 32 bits, and above them
// the kind of process, since the ids of native POSIX processes and of Windows
// processes (Wine's included) are not comparable.
inline constexpr std::uint64_t kLockPosixProcess = std::uint64_t{1} << 32;
inline constexpr std::uint64_t kLockWindowsProcess = std::uint64_t{2} << 32;
inline constexpr std::uint64_t kLockKindMask = ~std::uint64_t{0xFFFFFFFF};

// Holds the board's spin lock for a scope. The lock is a plain atomic word so that
// it works the same between processes as between threads; it holds 0 when free,
// else the holder's lock word.
//
// A holder keeps it for the few instructions of one access. A process killed in that
// moment would leave it held for good, so a waiter that has waited far longer than
// any access takes looks at the holder: one that is gone (or a zombie) is taken over,
// with a note on standard error; a living one, a stopped one included, is waited
// for. A holder of the other kind cannot be looked at: the waiter says on standard
// error which file to delete and goes on waiting, since taking the board from a
// living process would corrupt it without a trace, while a wait is seen at once.
class BoardLock {
 public:
  explicit BoardLock(BoardState& s);
  ~BoardLock();
  BoardLock(const BoardLock&) = delete;
  BoardLock& operator=(const BoardLock&) = delete;

 private:
  void wait();

  std::atomic<std::uint64_t>& lock_;
  std::uint64_t self_;
};

// The process id of the lock's holder, 0 when it is free.
std::uint32_t lock_holder(const BoardState& s);

}  // namespace vboard
