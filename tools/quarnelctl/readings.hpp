// The board's values as quarnelctl reads and names them, each written once for its
// own command and for `status`.
#pragma once

#include "kit.hpp"
#include "report.hpp"

namespace quarnelctl {

using Switch = void (*)(int);
using Read = int (*)();

// The four exports of one GPIO line.
struct GpioLine {
  Switch set_level;
  Read read_level;
  Switch set_direction;
  Read read_direction;
};

// Line 1 to 8.
GpioLine gpio(const IoLibrary& io, int line);

const char* level(int bit);

// The input-voltage type (0..3) and its name.
int input_voltage_type(const IoLibrary& io);
const char* voltage_type_name(int type);

// Measures the input voltage and reports it in volts.
void report_input_voltage(Report& report, const IoLibrary& io);

// "active" or "none".
const char* can_data_link(const IoLibrary& io);
// "recorded" or "none".
const char* panic_latch(const IoLibrary& io);

// The system temperature (read_system_temperature in the kit loader tells the
// library's failure value 128 from a temperature); a failed reading raises
// HardwareError saying why.
int system_temperature(Kit& kit);

}  // namespace quarnelctl
