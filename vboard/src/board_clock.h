// The board's clock, against which all its timed behaviour runs.
#pragma once

#include <cstdint>

#include "board_state.h"

namespace vboard {

// The board's clock in nanoseconds: the wall clock (the one clock native and Wine
// processes share) plus the board's clock offset; the trace's time stamps. Read it
// under the board's lock.
std::uint64_t now_ns(const BoardState& s);

inline constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// Time from `then` to `now` on the board's clock; none when `then` lies ahead (a time
// taken from the file that no access of this board's clock made).
constexpr std::uint64_t since(std::uint64_t then, std::uint64_t now) {
  return now > then ? now - then : 0;
}

// Keeps the board's time running forward: a clock reading below the latest one is a
// step back of the wall clock, which counts as no time passed, so every time the
// board measures from moves back by the step.
void keep_time(Machine& m, std::uint64_t now);

}  // namespace vboard
