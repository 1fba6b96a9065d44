// The accelerometer's commands: gsensor init, read, write, axes, watch.
#include <chrono>
#include <string>
#include <thread>

#include "commands.hpp"
#include "failures.hpp"
#include "gsensor_results.hpp"
#include "kit.hpp"
#include "stop_signals.hpp"

namespace quarnelctl::commands {

namespace {

// Measuring mode is the value 0x08 in the power-control register 0x2D.
constexpr unsigned char kPowerControl = 0x2D;
constexpr unsigned char kMeasure = 0x08;

// The accelerometer's configuration registers, which read back what was written to
// them. Beyond its register map (0x3A and up) nothing says what a read returns.
bool keeps_what_is_written(unsigned reg) {
  return (reg >= 0x1D && reg <= 0x2A) || (reg >= 0x2C && reg <= 0x2F) || reg == 0x31 || reg == 0x38;
}

void confirm_register(const GsensorLibrary& g, unsigned char reg, unsigned char wanted, const std::string& what) {
  unsigned char value = 0;
  const int result = g.G_Sensor_Read(reg, &value);
  if (result != quarnel::gsensor::result::kDone) {
    did_not_take(what, "reading register " + hex_byte(reg) + " back failed: " + quarnel::gsensor::result::meaning(result));
  }
  if (value != wanted) {
    did_not_take(what, "register " + hex_byte(reg) + " reads back " + hex_byte(value) + ", not " + hex_byte(wanted));
  }
}

void read_axes(Report& report, const GsensorLibrary& g) {
  short x = 0, y = 0, z = 0;
  check_gsensor(g.G_Sensor_X_Axis(&x), "reading the X axis");
  check_gsensor(g.G_Sensor_Y_Axis(&y), "reading the Y axis");
  check_gsensor(g.G_Sensor_Z_Axis(&z), "reading the Z axis");
  report.number("x", x);
  report.number("y", y);
  report.number("z", z);
}

}  // namespace

void gsensor_init(Context& c) {
  const GsensorLibrary& g = c.kit.gsensor();
  const char* what = "switching the accelerometer to measuring";
  check_gsensor(g.InitAccelerometer(), what);
  confirm_register(g, kPowerControl, kMeasure, what);
}
void gsensor_read(Context& c) {
  const auto reg = static_cast<unsigned char>(c.args.number(0, "register", 0, 255));
  unsigned char value = 0;
  check_gsensor(c.kit.gsensor().G_Sensor_Read(reg, &value), "reading the register");
  c.report.byte("value", value);
}
void gsensor_write(Context& c) {
  const auto reg = static_cast<unsigned char>(c.args.number(0, "register", 0, 255));
  const auto value = static_cast<unsigned char>(c.args.number(1, "value", 0, 255));
  const GsensorLibrary& g = c.kit.gsensor();
  check_gsensor(g.G_Sensor_Write(reg, value), "writing the register");
  if (keeps_what_is_written(reg)) confirm_register(g, reg, value, "writing register " + hex_byte(reg));
}
void gsensor_axes(Context& c) { read_axes(c.report, c.kit.gsensor()); }

// Samples the three axes at the chosen rate until interrupted (or `--count` samples),
// one line (or JSON object) per sample.
void gsensor_watch(Context& c) {
  long long rate = 10;
  long long count = 0;  // 0: until interrupted
  for (std::size_t i = 0; i < c.args.size(); i += 2) {
    const int option = c.args.choice(i, "option", {"--rate", "--count"});
    if (i + 1 >= c.args.size()) throw UsageError(c.args.at(i) + " needs a value");
    if (option == 0) rate = c.args.number(i + 1, "rate (samples per second)", 1, 1000);
    if (option == 1) count = c.args.number(i + 1, "count", 1, 1000000000);
  }
  const GsensorLibrary& g = c.kit.gsensor();
  const StopSignals stop;
  const auto period = std::chrono::microseconds(1000000 / rate);
  auto next = std::chrono::steady_clock::now();
  const auto start = next;
  for (long long n = 0; !stop.requested() && (count == 0 || n < count); ++n) {
    Report sample;
    sample.decimal("t", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3);
    read_axes(sample, g);
    sample.print(c.out, c.json, true);
    next += period;
    std::this_thread::sleep_until(next);
  }
}

}  // namespace quarnelctl::commands
