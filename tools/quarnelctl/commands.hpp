// The command handlers, one per command of the table, grouped by the file that holds
// them. Each reads its arguments, calls the kit and adds what it found to the report;
// a failure raises UsageError (exit 1), HardwareError or ServiceError (exit 2).
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "arguments.hpp"
#include "report.hpp"

namespace quarnelctl {

class Kit;

// What a handler works with.
struct Context {
  Kit& kit;
  Arguments args;
  bool json;
  std::ostream& out;     // for a handler that prints as it goes (gsensor watch)
  std::ostream& err;     // for what a long-running handler tells on the way (watch keepalive)
  Report report;         // printed once the handler has returned
  std::string endpoint;  // quarneld's, from --endpoint; empty: the default
};

namespace commands {

// The choices of the board's timing settings, in the order of their indexes, as the
// commands take them and their usage lines show them (board_times.hpp): the watchdog
// timeout in seconds ("1" .. "256"), the delays as durations ("20s", "1min" ...).
const std::vector<std::string>& watchdog_timeout_choices();
const std::vector<std::string>& power_on_delay_choices();
const std::vector<std::string>& power_off_delay_choices();
// "<a|b|c>" for a usage line.
std::string usage_choices(const std::vector<std::string>& choices);

// The longest interval, hold or watch a command takes, in milliseconds; the service
// has its own limits.
inline constexpr long long kLongestOption = 24LL * 3600 * 1000;

// Overviews across the three libraries (commands_status.cpp).
void status(Context& c);
void version(Context& c);
void temperature(Context& c);

// The board I/O library's settings, switches and lines (commands_io.cpp).
void watchdog_switch(Context& c);
void watchdog_timeout(Context& c);
void watchdog_clear(Context& c);
void power(Context& c);
void sim(Context& c);
void serial(Context& c);
void wake_wwan(Context& c);
void wake_rtc(Context& c);
void delay_on(Context& c);
void delay_off(Context& c);
void voltage_type(Context& c);
void voltage_select(Context& c);
void voltage_measure(Context& c);
void can_reset(Context& c);
void can_power_reset(Context& c);
void can_link(Context& c);
void gpio_set(Context& c);
void gpio_get(Context& c);
void gpio_direction(Context& c);
void interface_power(Context& c);
void mcu_set(Context& c);
void mcu_get(Context& c);
void panic_read(Context& c);
void panic_clear(Context& c);

// The accelerometer (commands_gsensor.cpp).
void gsensor_init(Context& c);
void gsensor_read(Context& c);
void gsensor_write(Context& c);
void gsensor_axes(Context& c);
void gsensor_watch(Context& c);

// quarneld, the power and health service, over its local interface
// (commands_service.cpp).
void service_status(Context& c);
void service_shutdown(Context& c);
void service_reload(Context& c);
void events(Context& c);
void watch_register(Context& c);
void watch_checkin(Context& c);
void watch_unregister(Context& c);
void watch_keepalive(Context& c);
void hold(Context& c);
void hold_release(Context& c);

// The virtual board's inputs and state (commands_board.cpp).
void board_show(Context& c);
void board_ignition(Context& c);
void board_battery(Context& c);
void board_panic(Context& c);
void board_gpio_in(Context& c);
void board_mcu_in(Context& c);
void board_can_link(Context& c);
void board_voltage_type(Context& c);
void board_voltage(Context& c);
void board_temp(Context& c);
void board_axes(Context& c);

// The fleet's broker, as its operator watches it (commands_fleet.cpp).
void fleet_watch(Context& c);

}  // namespace commands
}  // namespace quarnelctl
