// What the service reads and sets on the board, through the kit's libraries. An
// empty optional is a reading that failed (driver not bound, lock not had in time,
// SMBus error): the service keeps its last state and says so once in the log.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quarneld {

struct Axes {
  double x = 0, y = 0, z = 0;  // g
};

// One reading of the axes and when it was taken (wall time, ms since 1970).
struct AxesReading {
  std::int64_t time_ms = 0;
  double x = 0, y = 0, z = 0;  // g
};

// A movement the accelerometer's activity detection latched, and the axes over the
// threshold (none named when they could not be read).
struct Motion {
  bool moved = false;
  bool x = false, y = false, z = false;
};

struct PowerOffDelay {
  bool enabled = false;
  int index = 0;  // 0..7: 20 s, 1 min, 5 min, 10 min, 30 min, 1 h, 6 h, 18 h
};

class Board {
 public:
  virtual ~Board() = default;
  virtual std::optional<bool> ignition_on() = 0;
  virtual std::optional<bool> battery_low() = 0;
  virtual std::optional<int> voltage_mv() = 0;  // blocks ~50 ms
  virtual std::optional<int> temperature_c() = 0;
  virtual std::optional<Axes> acceleration() = 0;
  // Whether the accelerometer latched a change of more than `threshold_g` on an axis
  // since the last call, and on which axes: one status read a call once the sensor's
  // activity detection is set up.
  virtual std::optional<Motion> motion(double threshold_g) = 0;
  virtual std::optional<bool> panic_latched() = 0;
  virtual void clear_panic() = 0;
  virtual std::optional<PowerOffDelay> power_off_delay() = 0;
  virtual void set_power_off_delay(PowerOffDelay delay) = 0;  // a 500 ms commit
  virtual void watchdog_start(int timeout_index) = 0;          // 0..8: 1 s .. 256 s
  virtual void watchdog_stop() = 0;
  // False when the clear did not reach the board (last_error() says why).
  virtual bool watchdog_clear() = 0;
  // What the last failure was, for the log ("QUARNEL_IO: driver not bound ...").
  virtual std::string last_error() const = 0;
  // Why the board I/O library's calls keep failing on its machine-wide lock (another
  // program holds it past the library's wait), naming the lock; empty while calls
  // get it.
  virtual std::string lock_problem() const = 0;
};

}  // namespace quarneld
