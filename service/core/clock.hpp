// The service's sense of time, replaceable so that every delay can be tested in
// milliseconds: the real clock in the service, a manual clock in tests.
#pragma once

#include <cstdint>

#include "durations.hpp"

namespace quarneld {

// A wall time before 2020 is that of a clock that was never set (no clock battery, no
// network time yet): it says nothing of when something happened, nor of how long ago.
inline constexpr std::int64_t kSaneWallMs = 1'577'836'800'000;

class Clock {
 public:
  virtual ~Clock() = default;
  // A clock that never steps: deadlines and intervals.
  virtual Ms steady() const = 0;
  // Wall time, milliseconds since 1970: event time stamps and what survives a reboot.
  virtual std::int64_t wall_ms() const = 0;
  // Time since the computer booted (the start-up grace counts from there).
  virtual Ms since_boot() const = 0;
};

// The system's clocks (monotonic, real time, boot time).
class SystemClock final : public Clock {
 public:
  Ms steady() const override;
  std::int64_t wall_ms() const override;
  Ms since_boot() const override;
};

// A clock that moves only when told: for tests.
class ManualClock final : public Clock {
 public:
  Ms steady() const override { return steady_; }
  std::int64_t wall_ms() const override { return wall_; }
  Ms since_boot() const override { return boot_; }
  void advance(Ms d) {
    steady_ += d;
    boot_ += d;
    wall_ += d.count();
  }
  void set_wall_ms(std::int64_t w) { wall_ = w; }
  void set_since_boot(Ms b) { boot_ = b; }

 private:
  Ms steady_{0};
  Ms boot_{Ms{24L * 3600 * 1000}};
  std::int64_t wall_ = 1'800'000'000'000;
};

}  // namespace quarneld
