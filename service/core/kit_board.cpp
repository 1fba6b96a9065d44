#include "kit_board.hpp"

#include <algorithm>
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

  std::optional<bool> bit(int (*read)(), const char* what) {
    const int value = read();
    if (value < 0) {
      error = std::string("QUARNEL_IO: ") + what + ": the port-I/O driver is not bound";
      return std::nullopt;
    }
    return value != 0;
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
  const int millivolts = io->Voltage_Get_Value();
  if (millivolts < 0) {
    impl_->error = "QUARNEL_IO: input voltage: the port-I/O driver is not bound";
    return std::nullopt;
  }
  return millivolts;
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
  const std::optional<quarnel::PowerOffDelaySetting> value = impl_->registers.power_off_delay();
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
  if (impl_->registers.clear_watchdog()) return true;
  impl_->error = "QUARNEL_IO: watchdog clear: " + impl_->registers.failure();
  return false;
}

std::string KitBoard::last_error() const { return impl_->error; }

}  // namespace quarneld
