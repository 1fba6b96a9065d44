#include "board_clock.h"

#include <chrono>

namespace vboard {

// Wall-clock time: the one clock whose readings agree between processes, native and
// under Wine alike, so that a measurement started by one process ends on time for
// another.
std::uint64_t now_ns(const BoardState& s) {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(t).count();
  return static_cast<std::uint64_t>(wall) + static_cast<std::uint64_t>(s.machine.clock_offset_ns);
}

}  // namespace vboard
