#include "board_clock.h"

#include <chrono>
#include <initializer_list>

namespace vboard {

// Wall-clock time: the one clock whose readings agree between processes, native and
// under Wine alike, so that a measurement started by one process ends on time for
// another.
std::uint64_t now_ns(const BoardState& s) {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(t).count();
  return static_cast<std::uint64_t>(wall) + static_cast<std::uint64_t>(s.machine.clock_offset_ns);
}

void keep_time(Machine& m, std::uint64_t now) {
  if (now < m.clock_ns) {
    const std::uint64_t step = m.clock_ns - now;
    for (std::uint64_t* t : {&m.smbus.start_ns, &m.measurement_start_ns, &m.watchdog_start_ns,
                             &m.commit_first_ns}) {
      *t = *t > step ? *t - step : 0;
    }
  }
  m.clock_ns = now;
}

}  // namespace vboard
