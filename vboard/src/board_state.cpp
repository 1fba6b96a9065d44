#include "board_state.h"

#include <chrono>
#include <thread>

namespace vboard {

namespace {
// Constant-initialised: the board is in its power-on state before any code of the
// library runs, and loading the library runs none.
constinit BoardState g_board{};
}  // namespace

BoardState& board() { return g_board; }

BoardLock::BoardLock(BoardState& s) : lock_(s.lock) {
  for (;;) {
    if (lock_.exchange(1, std::memory_order_acquire) == 0) return;
    // Wait on plain loads so the waiting cores do not fight over the cache line.
    while (lock_.load(std::memory_order_relaxed) != 0) std::this_thread::yield();
  }
}

BoardLock::~BoardLock() { lock_.store(0, std::memory_order_release); }

std::uint64_t now_ns() {
  const auto t = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t).count());
}

}  // namespace vboard
