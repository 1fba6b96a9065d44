#include "kit_board.hpp"

#include <cstdint>
#include <utility>

#include "kit/kit.hpp"
#include "io_machine_lock.hpp"
#include "port_driver.hpp"
#include "register_map.hpp"

namespace quarneld {

namespace {

// The accelerometer's registers the service uses.
constexpr unsigned char kPowerMode = 0x2D;
constexpr unsigned char kMeasure = 0x08;  // power mode: measuring
constexpr unsigned char kDataFormat = 0x31;
constexpr unsigned kRangeMask = 0x03;
constexpr unsigned kJustifyLeft = 0x04;
constexpr unsigned kFullResolution = 0x08;

// What the temperature library answers without a driver or its lock; also a byte the
// monitor could hold.
constexpr int kTempMonFailure = 0x80;

const char* gsensor_failure(int result) {
  switch (result) {
    case 0:
      return "the port-I/O driver is not bound";
    case -1:
      return "the register was refused";
    case -2:
      return "the SMBus was busy";
    case -3:
      return "the transfer did not finish within 5 s";
    case -4:
      return "the transfer failed (no answer or a bus error)";
    default:
      return "an unknown result";
  }
}

}  // namespace

double accelerometer_counts_per_g(unsigned char data_format) {
  const unsigned range = data_format & kRangeMask;
  const bool full = (data_format & kFullResolution) != 0;
  // Right-justified: 256 counts a g at full resolution; in 10-bit samples the range
  // halves the counts a g at each step.
  const double right = full ? 256.0 : 256.0 / static_cast<double>(1u << range);
  if ((data_format & kJustifyLeft) == 0) return right;
  const unsigned bits = full ? 10 + range : 10;
  return right * static_cast<double>(1u << (16 - bits));
}

struct KitBoard::Impl {
  explicit Impl(std::filesystem::path folder) : kit(std::move(folder)) {}

  quarnel::kit::Kit kit;
  // The board I/O library's machine-wide lock, taken by the power-off delay read: the
  // kit has no read of that register, and a read inside another program's commit
  // would see a half-made setting. A commit left open by a killed program stays
  // marked for the library's next call to finish.
  quarnel::PortDriver port{quarnel::kIsaBus, quarnel::kIoMachineLock};
  bool accelerometer_checked = false;  // measuring, as far as this process knows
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
    if (result == 1) return true;
    error = std::string("QUARNEL_Gsensor: ") + what + ": " + gsensor_failure(result);
    accelerometer_checked = false;
    return false;
  }
};

KitBoard::KitBoard() : KitBoard(quarnel::kit::program_folder()) {}
KitBoard::KitBoard(std::filesystem::path folder) : impl_(std::make_unique<Impl>(std::move(folder))) {}
KitBoard::~KitBoard() { impl_->port.release(); }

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

// 128 is both the library's failure and a temperature: it counts as a temperature
// when the library is still bound and a second reading says the same (a reading
// refused for the lock answers 128 once, not twice in a row as a rule).
std::optional<int> KitBoard::temperature_c() {
  const auto* tempmon = impl_->tempmon();
  if (tempmon == nullptr) return std::nullopt;
  const int reading = tempmon->TempMon_GetSysTemp();
  if (reading != kTempMonFailure) return reading;
  if (tempmon->Library_Initial() == 1 && tempmon->TempMon_GetSysTemp() == kTempMonFailure) {
    return reading;
  }
  impl_->error = "QUARNEL_TempMon: temperature: the port-I/O driver is not bound, or another "
                 "program kept the library's lock";
  return std::nullopt;
}

std::optional<Axes> KitBoard::acceleration() {
  const auto* g = impl_->gsensor();
  if (g == nullptr) return std::nullopt;
  // The sensor idles in standby after power-up: switch it to measuring once, and
  // again after any failure (it may have been reset meanwhile).
  if (!impl_->accelerometer_checked) {
    unsigned char mode = 0;
    if (!impl_->gsensor_ok(g->G_Sensor_Read(kPowerMode, &mode), "power mode")) return std::nullopt;
    if ((mode & kMeasure) == 0 && !impl_->gsensor_ok(g->InitAccelerometer(), "start measuring")) {
      return std::nullopt;
    }
    impl_->accelerometer_checked = true;
  }
  // Another program may change the data format at any time: read it with the axes.
  unsigned char format = 0;
  short x = 0;
  short y = 0;
  short z = 0;
  if (!impl_->gsensor_ok(g->G_Sensor_Read(kDataFormat, &format), "data format") ||
      !impl_->gsensor_ok(g->G_Sensor_X_Axis(&x), "X axis") ||
      !impl_->gsensor_ok(g->G_Sensor_Y_Axis(&y), "Y axis") ||
      !impl_->gsensor_ok(g->G_Sensor_Z_Axis(&z), "Z axis")) {
    return std::nullopt;
  }
  const double per_g = accelerometer_counts_per_g(format);
  return Axes{x / per_g, y / per_g, z / per_g};
}

std::optional<bool> KitBoard::panic_latched() {
  const auto* io = impl_->io();
  return io ? impl_->bit(io->MCU_GPIO_ReadPANIC_Status, "panic latch") : std::nullopt;
}

void KitBoard::clear_panic() {
  if (const auto* io = impl_->io()) io->MCU_GPIO_PANIC_Status_Clear();
}

std::optional<PowerOffDelay> KitBoard::power_off_delay() {
  namespace pd = quarnel::io::power_delay;
  std::optional<std::uint8_t> value;
  quarnel::exclusive(impl_->port, [&](quarnel::PortDriver& d) {
    if (d.bound_check()) value = d.in(quarnel::io::port::kPowerDelay);
  });
  if (!value) {
    impl_->error = "power-off delay register: the port-I/O driver is not bound, or another "
                   "program kept QUARNEL_IO's lock";
    return std::nullopt;
  }
  return PowerOffDelay{pd::kOffEnable.get(*value) != 0, pd::kOffIndex.get(*value)};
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

void KitBoard::watchdog_clear() {
  if (const auto* io = impl_->io()) io->WDT_Clear_Timer();
}

std::string KitBoard::last_error() const { return impl_->error; }

}  // namespace quarneld
