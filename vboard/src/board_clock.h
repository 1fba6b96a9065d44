// The board's clock, against which all its timed behaviour runs.
#pragma once

#include <cstdint>

#include "board_state.h"

namespace vboard {

// The board's clock in nanoseconds: the wall clock (the one clock native and Wine
// processes share) plus the board's clock offset; the trace's time stamps. Read it
// under the board's lock.
std::uint64_t now_ns(const BoardState& s);

}  // namespace vboard
