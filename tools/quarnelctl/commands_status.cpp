// Overviews across the three libraries: status, version, temp.
#include <string>

#include "commands.hpp"
#include "failures.hpp"
#include "kit.hpp"
#include "readings.hpp"

namespace quarnelctl::commands {

namespace {

// The eight lines as "1=<one> 2=<zero> ...", one export of each line read.
std::string line_list(const IoLibrary& io, Read GpioLine::*read, const char* one, const char* zero,
                      const char* what) {
  std::string text;
  for (int line = 1; line <= 8; ++line) {
    text += (line > 1 ? " " : "") + std::to_string(line) + "=" + (read_bit((gpio(io, line).*read)(), what) ? one : zero);
  }
  return text;
}

}  // namespace

// The values are only collected in c.report, in the order they will be shown; run_line prints them
// once the command has returned. One failed reading, even the last, therefore means that none of
// them is printed.
void status(Context& c) {
  const IoLibrary& io = c.kit.io();
  c.report.text("ignition", read_bit(io.LED_Control_GetIgnition(), "ignition") ? "on" : "off");
  c.report.text("car_battery", read_bit(io.Car_Battery_GetStatus(), "car battery") ? "low" : "ok");
  c.report.text("input_voltage_type", voltage_type_name(input_voltage_type(io)));
  report_input_voltage(c.report, io);
  c.report.text("can_data_link", can_data_link(io));
  c.report.text("panic", panic_latch(io));
  c.report.text("gpio_inputs", line_list(io, &GpioLine::read_level, "high", "low", "GPIO inputs"));
  c.report.text("gpio_directions", line_list(io, &GpioLine::read_direction, "out", "in", "GPIO directions"));
  c.report.text("mcu_input_1", level(read_bit(io.MCU_GPIO_ReadGPI_Status_1(), "controller input 1")));
  c.report.text("mcu_input_2", level(read_bit(io.MCU_GPIO_ReadGPI_Status_2(), "controller input 2")));
  c.report.number("temperature", system_temperature(c.kit));
}

// All three libraries are obtained while the table is built, before the first of them is asked for
// its version.
void version(Context& c) {
  const struct {
    const char* key;
    void (*get)(int*, int*);
  } libraries[] = {{"QUARNEL_IO", c.kit.io(false).Get_DLL_Version},
                   {"QUARNEL_Gsensor", c.kit.gsensor(false).Get_DLL_Version},
                   {"QUARNEL_TempMon", c.kit.tempmon(false).Get_DLL_Version}};
  for (const auto& library : libraries) {
    int major = 0;
    int minor = 0;
    library.get(&major, &minor);
    // The numbers are not padded: 1 and 5 are shown as "1.5".
    c.report.text(library.key, std::to_string(major) + "." + std::to_string(minor));
  }
}

void temperature(Context& c) { c.report.number("temperature", system_temperature(c.kit)); }

}  // namespace quarnelctl::commands
