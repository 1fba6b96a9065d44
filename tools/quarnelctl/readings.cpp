/*
 * Reads the board's values through the libraries' function pointers and gives them as numbers or
 * as the words the commands print. A result that cannot be a value is turned into a HardwareError
 * before it is used: read_bit tests the bits, a test for negative numbers the voltage and its
 * type.
 */
#include "readings.hpp"

#include "board_texts.hpp"
#include "failures.hpp"

namespace quarnelctl {

GpioLine gpio(const IoLibrary& io, int line) {
#define QUARNEL_LINE(n) \
  GpioLine{io.GPIO_SetGPO_##n, io.GPIO_ReadGPI_##n, io.GPIO_SetGPIO_Status_##n, io.GPIO_ReadGPIO_Status_##n}
  const GpioLine lines[] = {QUARNEL_LINE(1), QUARNEL_LINE(2), QUARNEL_LINE(3), QUARNEL_LINE(4),
                            QUARNEL_LINE(5), QUARNEL_LINE(6), QUARNEL_LINE(7), QUARNEL_LINE(8)};
#undef QUARNEL_LINE
  return lines[line - 1];
}

const char* level(int bit) { return bit ? "high" : "low"; }

int input_voltage_type(const IoLibrary& io) {
  const int type = io.Voltage_Get();
  if (type < 0) driver_not_bound("reading the input-voltage type");
  return type;
}

const char* voltage_type_name(int type) {
  const char* name = quarnel::texts::voltage_type_name(type);
  return name != nullptr ? name : "unknown";
}

void report_input_voltage(Report& report, const IoLibrary& io) {
  const int millivolts = io.Voltage_Get_Value();
  if (millivolts < 0) driver_not_bound("measuring the input voltage");
  // Dividing by 1000.0 keeps the fraction: 12345 millivolts become 12.345 and are shown as 12.3.
  report.decimal("input_voltage_volts", millivolts / 1000.0, 1);
}

const char* can_data_link(const IoLibrary& io) {
  return read_bit(io.CANbus_Read_Data_link_detect(), "CAN data link") ? "active" : "none";
}

const char* panic_latch(const IoLibrary& io) {
  return read_bit(io.MCU_GPIO_ReadPANIC_Status(), "panic latch") ? "recorded" : "none";
}

int system_temperature(Kit& kit) {
  const quarnel::kit::TemperatureReading r = quarnel::kit::read_system_temperature(kit.tempmon());
  if (r.celsius) return *r.celsius;
  // If this throws, its own message is the one the user sees, and the general one below is not
  // reached.
  kit.rebind_tempmon();  // a driver that cannot be bound says what to do
  throw HardwareError("reading the temperature failed: " + r.failure);
}

}  // namespace quarnelctl
