#include "kit_board.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <utility>

#include "accelerometer_activity.hpp"
#include "gsensor_results.hpp"
#include "kit_loader.hpp"
#include "board_registers.hpp"

namespace quarneld {

namespace {

namespace accel = quarnel::accel;

// Activity detection as the service sets it: AC-coupled (a change from the sample at
// rest when detection was switched on, so gravity and a parking slope count for
// nothing), on all three axes.
constexpr std::uint8_t kActivityControl = accel::kActAcCoupled | accel::kActAxes;

using Steady = std::chrono::steady_clock;

// The board I/O library fails a call whose machine-wide lock another program kept
// past the wait as it fails one without a driver, and says no more. A call without a
// driver fails at once; one refused the lock fails only after the whole wait: a failed
// call that took most of it was refused the lock.
constexpr auto kLockRefusedAfter = std::chrono::milliseconds(quarnel::kIoMachineLock.wait_ms * 9 / 10);
// Calls refused the lock in a row before the service says so: one may be a holder
// that was slow once.
constexpr int kLockProblemAfter = 2;

std::string lock_refused_text() {
  return "another program kept the library's lock past its " +
         std::to_string(quarnel::kIoMachineLock.wait_ms / 1000) + " s wait";
}

// The threshold in the sensor's steps of 1/16 g, nearest, within its 1..255.
std::uint8_t threshold_steps(double threshold_g) {
  const double steps = std::round(threshold_g * accel::kThresholdStepsPerG);
  return static_cast<std::uint8_t>(std::clamp(steps, 1.0, 255.0));
}

}  // namespace

struct KitBoard::Impl {
  explicit Impl(std::filesystem::path folder) : kit(std::move(folder)) {}

  quarnel::kit::Kit kit;
  // The board I/O library has no read of the power-off delay and its watchdog clear
  // reports nothing: these read the registers as one of the library's calls would.
  quarnel::BoardRegisters registers;
  bool accelerometer_checked = false;  // measuring, as far as this process knows
  // The threshold the sensor's activity detection was set up with by this process;
  // none until it is, and again after a failure or when another program changed it.
  std::optional<std::uint8_t> armed;
  std::string error;
  int lock_refusals = 0;  // calls of the board I/O library in a row refused its lock

  // After a call of the board I/O library (or a read past it under its lock) begun at
  // `began`: whether it failed on the lock, counted until a call succeeds.
  bool refused_lock(bool ok, Steady::time_point began) {
    if (ok) {
      lock_refusals = 0;
      return false;
    }
    if (Steady::now() - began < kLockRefusedAfter) return false;
    ++lock_refusals;
    return true;
  }

  // The IO library's entries, or null with the error noted.
  const quarnel::kit::IoLibrary* io() { return library([this] { return &kit.io(); }); }
  const quarnel::kit::GsensorLibrary* gsensor() {
    return library([this] { return &kit.gsensor(); });
  }
  const quarnel::kit::TempMonLibrary* tempmon() {
    return library([this] { return &kit.tempmon(); });
  }
  template <class Fn>
  auto library(Fn fn) -> decltype(fn()) {
    try {
      return fn();
    } catch (const quarnel::kit::HardwareError& e) {
      error = e.what();
      return nullptr;
    }
  }

  // The value of a call of the board I/O library that answers -1 on failure.
  std::optional<int> io_value(int (*call)(), const char* what) {
    const auto began = Steady::now();
    const int value = call();
    const bool refused = refused_lock(value >= 0, began);
    if (value >= 0) return value;
    error = std::string("QUARNEL_IO: ") + what + ": " +
            (refused ? lock_refused_text() : std::string("the port-I/O driver is not bound"));
    return std::nullopt;
  }

  std::optional<bool> bit(int (*read)(), const char* what) {
    const auto value = io_value(read, what);
    if (!value) return std::nullopt;
    return *value != 0;
  }

  bool gsensor_ok(int result, const char* what) {
    if (result == quarnel::gsensor::result::kDone) return true;
    error = std::string("QUARNEL_Gsensor: ") + what + ": " + quarnel::gsensor::result::meaning(result);
    accelerometer_checked = false;
    armed.reset();
    return false;
  }

  // The sensor idles in standby after power-up: switch it to measuring once, and
  // again after any failure (it may have been reset meanwhile).
  bool measuring(const quarnel::kit::GsensorLibrary& g) {
    if (accelerometer_checked) return true;
    unsigned char mode = 0;
    if (!gsensor_ok(g.G_Sensor_Read(accel::kPowerCtl, &mode), "power mode")) return false;
    if ((mode & accel::kMeasure) == 0 && !gsensor_ok(g.InitAccelerometer(), "start measuring")) return false;
    accelerometer_checked = true;
    return true;
  }

  // Sets the threshold and the axes, and switches activity off and on again so that
  // the present sample becomes the rest it is compared with. The other bits of the
  // two registers are left as they are (other programs may use the sensor's other
  // functions). An event latched before is dropped: it may be from long ago.
  bool arm(const quarnel::kit::GsensorLibrary& g, std::uint8_t steps) {
    armed.reset();
    unsigned char control = 0;
    unsigned char enable = 0;
    unsigned char source = 0;
    if (!gsensor_ok(g.G_Sensor_Write(accel::kThreshAct, steps), "activity threshold") ||
        !gsensor_ok(g.G_Sensor_Read(accel::kActInactCtl, &control), "activity control") ||
        !gsensor_ok(g.G_Sensor_Write(accel::kActInactCtl, static_cast<unsigned char>(control | kActivityControl)),
                    "activity control") ||
        !gsensor_ok(g.G_Sensor_Read(accel::kIntEnable, &enable), "interrupt enable") ||
        !gsensor_ok(g.G_Sensor_Write(accel::kIntEnable, static_cast<unsigned char>(enable & ~accel::kActivity)),
                    "interrupt enable") ||
        !gsensor_ok(g.G_Sensor_Write(accel::kIntEnable, static_cast<unsigned char>(enable | accel::kActivity)),
                    "interrupt enable") ||
        !gsensor_ok(g.G_Sensor_Read(accel::kIntSource, &source), "interrupt source")) {
      return false;
    }
    armed = steps;
    return true;
  }

  // Whether the detection is still as this process set it up: another program may
  // have written the sensor's registers, or the sensor may have been reset.
  void check_armed(const quarnel::kit::GsensorLibrary& g) {
    if (!armed) return;
    unsigned char mode = 0;
    unsigned char threshold = 0;
    unsigned char control = 0;
    unsigned char enable = 0;
    if (!gsensor_ok(g.G_Sensor_Read(accel::kPowerCtl, &mode), "power mode") ||
        !gsensor_ok(g.G_Sensor_Read(accel::kThreshAct, &threshold), "activity threshold") ||
        !gsensor_ok(g.G_Sensor_Read(accel::kActInactCtl, &control), "activity control") ||
        !gsensor_ok(g.G_Sensor_Read(accel::kIntEnable, &enable), "interrupt enable")) {
      return;
    }
    if ((mode & accel::kMeasure) == 0) accelerometer_checked = false;
    if ((mode & accel::kMeasure) == 0 || threshold != *armed || (control & kActivityControl) != kActivityControl ||
        (enable & accel::kActivity) == 0) {
      armed.reset();
    }
  }
};

KitBoard::KitBoard() : KitBoard(quarnel::kit::program_folder()) {}
KitBoard::KitBoard(std::filesystem::path folder) : impl_(std::make_unique<Impl>(std::move(folder))) {}
KitBoard::~KitBoard() = default;

std::optional<bool> KitBoard::ignition_on() {
  const auto* io = impl_->io();
  return io ? impl_->bit(io->LED_Control_GetIgnition, "ignition") : std::nullopt;
}

std::optional<bool> KitBoard::battery_low() {
  const auto* io = impl_->io();
  return io ? impl_->bit(io->Car_Battery_GetStatus, "car battery") : std::nullopt;
}

std::optional<int> KitBoard::voltage_mv() {
  const auto* io = impl_->io();
  if (io == nullptr) return std::nullopt;
  return impl_->io_value(io->Voltage_Get_Value, "input voltage");
}

std::optional<int> KitBoard::temperature_c() {
  const auto* tempmon = impl_->tempmon();
  if (tempmon == nullptr) return std::nullopt;
  const quarnel::kit::TemperatureReading r = quarnel::kit::read_system_temperature(*tempmon);
  if (!r.celsius) impl_->error = "QUARNEL_TempMon: temperature: " + r.failure;
  return r.celsius;
}

// The axes are read now and then (for the status, and after a movement): a good
// moment to check that the activity detection is still set up.
std::optional<Axes> KitBoard::acceleration() {
  const auto* g = impl_->gsensor();
  if (g == nullptr) return std::nullopt;
  impl_->check_armed(*g);
  if (!impl_->measuring(*g)) return std::nullopt;
  // Another program may change the data format at any time: read it with the axes.
  unsigned char format = 0;
  short x = 0;
  short y = 0;
  short z = 0;
  if (!impl_->gsensor_ok(g->G_Sensor_Read(accel::kDataFormat, &format), "data format") ||
      !impl_->gsensor_ok(g->G_Sensor_X_Axis(&x), "X axis") ||
      !impl_->gsensor_ok(g->G_Sensor_Y_Axis(&y), "Y axis") ||
      !impl_->gsensor_ok(g->G_Sensor_Z_Axis(&z), "Z axis")) {
    return std::nullopt;
  }
  const double per_g = accel::counts_per_g(format);
  return Axes{x / per_g, y / per_g, z / per_g};
}

std::optional<Motion> KitBoard::motion(double threshold_g) {
  const auto* g = impl_->gsensor();
  if (g == nullptr) return std::nullopt;
  const std::uint8_t steps = threshold_steps(threshold_g);
  if (impl_->armed != steps && (!impl_->measuring(*g) || !impl_->arm(*g, steps))) return std::nullopt;
  unsigned char source = 0;
  if (!impl_->gsensor_ok(g->G_Sensor_Read(accel::kIntSource, &source), "interrupt source")) return std::nullopt;
  if ((source & accel::kActivity) == 0) return Motion{};
  // The latch is gone once read: a movement whose axes cannot be read is still one.
  unsigned char axes = 0;
  const bool named = impl_->gsensor_ok(g->G_Sensor_Read(accel::kActTapStatus, &axes), "activity status");
  // The movement's end state becomes the new rest, so a vehicle left standing
  // otherwise (lifted, towed, tipped) makes one event, not one each poll.
  if (named) impl_->arm(*g, steps);
  return Motion{true, named && (axes & accel::kActAxis[0]) != 0, named && (axes & accel::kActAxis[1]) != 0,
                named && (axes & accel::kActAxis[2]) != 0};
}

std::optional<bool> KitBoard::panic_latched() {
  const auto* io = impl_->io();
  return io ? impl_->bit(io->MCU_GPIO_ReadPANIC_Status, "panic latch") : std::nullopt;
}

void KitBoard::clear_panic() {
  if (const auto* io = impl_->io()) io->MCU_GPIO_PANIC_Status_Clear();
}

std::optional<PowerOffDelay> KitBoard::power_off_delay() {
  const auto began = Steady::now();
  const std::optional<quarnel::PowerOffDelaySetting> value = impl_->registers.power_off_delay();
  impl_->refused_lock(value.has_value(), began);
  if (!value) {
    impl_->error = "QUARNEL_IO: power-off delay register: " + impl_->registers.failure();
    return std::nullopt;
  }
  return PowerOffDelay{value->enabled, value->index};
}

void KitBoard::set_power_off_delay(PowerOffDelay delay) {
  if (const auto* io = impl_->io()) io->Power_Off_Delay_Setting(delay.enabled ? 1 : 0, delay.index);
}

void KitBoard::watchdog_start(int timeout_index) {
  if (const auto* io = impl_->io()) {
    io->WDT_Time_Setting(timeout_index);
    io->WDT_Switch(1);
  }
}

void KitBoard::watchdog_stop() {
  if (const auto* io = impl_->io()) io->WDT_Switch(0);
}

bool KitBoard::watchdog_clear() {
  const auto began = Steady::now();
  const bool cleared = impl_->registers.clear_watchdog().has_value();
  impl_->refused_lock(cleared, began);
  if (cleared) return true;
  impl_->error = "QUARNEL_IO: watchdog clear: " + impl_->registers.failure();
  return false;
}

std::string KitBoard::last_error() const { return impl_->error; }

std::string KitBoard::lock_problem() const {
  if (impl_->lock_refusals < kLockProblemAfter) return {};
  return "another program holds the board I/O library's lock " + quarnel::machine_lock_place(quarnel::kIoMachineLock) +
         " past the library's " + std::to_string(quarnel::kIoMachineLock.wait_ms / 1000) +
         " s wait: its calls fail (readings, the power-off delay, watchdog clears) until that program lets it go";
}

}  // namespace quarneld
