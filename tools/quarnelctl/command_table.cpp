/*
 * The command table lives here as one constant array, and every look-up is a linear scan that
 * splits each entry's path into words and compares whole words. find() matches the front of the
 * argument list and reports how many words belong to the command, so that the rest can be taken as
 * its arguments. is_group() and has_subcommands() answer narrower questions about the same paths:
 * whether a first word is known at all, and whether a longer command starts with a given one.
 * Nothing changes the table once it is initialized, so a command is added by adding a row.
 */
#include "command_table.hpp"

#include <algorithm>
#include <sstream>
#include <string>

#include "commands.hpp"

namespace quarnelctl {

namespace {

using namespace commands;

// The board's timing settings' choices as the usage lines show them.
const std::string kWatchdogTimeoutArgs = usage_choices(watchdog_timeout_choices());
// The table stores bare character pointers, so text built at run time needs a named string that
// lives as long as the table; a temporary's c_str() would dangle as soon as the table was
// initialized. These strings must also stay above kCommands, because objects in one source file
// are initialized in the order they are defined.
const std::string kDelayOnArgs = "<enable|disable> " + usage_choices(power_on_delay_choices());
const std::string kDelayOffArgs = "<enable|disable> " + usage_choices(power_off_delay_choices());

// The last two numbers are the fewest and most words allowed after the path, and an option and its
// value count as two. "hold" needs "--for DUR", hence 2, and with "--reason TEXT" and "--by NAME"
// it reaches 6; "fleet watch" has eight such pairs, hence 16. Keep both numbers in step with the
// usage text when an option is added. Row order sets the order of the listing but not which
// command find() picks.
const Command kCommands[] = {
    {"status", "", "overview: ignition, car battery, input voltage, CAN link, panic, GPIO, controller inputs, temperature", status, 0, 0},
    {"version", "", "versions of the three libraries", version, 0, 0},
    {"watchdog switch", "<enable|disable>", "enable or disable the board watchdog", watchdog_switch, 1, 1},
    {"watchdog timeout", kWatchdogTimeoutArgs.c_str(), "set the watchdog timeout in seconds", watchdog_timeout, 1, 1},
    {"watchdog clear", "", "restart the watchdog count", watchdog_clear, 0, 0},
    {"power", "<wwan|wlan|12v|bypass> <on|off>", "switch a wireless module, the external +12 V output or the car-battery bypass", power, 2, 2},
    {"sim", "<internal|external> <1|2>", "choose the SIM card source and slot", sim, 2, 2},
    {"serial", "<rs422|rs485>", "choose the serial port's electrical mode", serial, 1, 1},
    {"wake wwan", "<on|off>", "arm or disarm wake-up by the wireless WAN module (about 0.5 s)", wake_wwan, 1, 1},
    {"wake rtc", "<on|off> <HH:MM>", "arm or disarm wake-up at a time of day, and store the time (about 0.5 s)", wake_rtc, 2, 2},
    {"delay on", kDelayOnArgs.c_str(), "set the power-on delay (about 0.5 s)", delay_on, 2, 2},
    {"delay off", kDelayOffArgs.c_str(), "set the power-off delay (about 0.5 s)", delay_off, 2, 2},
    {"voltage type", "", "the board's input-voltage type", voltage_type, 0, 0},
    {"voltage select", "<0-3>", "store the input-voltage selection", voltage_select, 1, 1},
    {"voltage measure", "", "measure the input voltage, in volts (about 50 ms)", voltage_measure, 0, 0},
    {"can reset", "<on|off>", "hold the CAN module in reset, or release it", can_reset, 1, 1},
    {"can power-reset", "<on|off>", "assert or release the CAN module's power reset", can_power_reset, 1, 1},
    {"can link", "", "whether data moves on the CAN module's link", can_link, 0, 0},
    {"gpio set", "<line 1-8> <high|low>", "drive a GPIO line's output level", gpio_set, 2, 2},
    {"gpio get", "<line 1-8>", "read a GPIO line's input level", gpio_get, 1, 1},
    {"gpio direction", "<line 1-8> [in|out]", "set and/or show a GPIO line's direction", gpio_direction, 1, 2},
    {"interface", "<cn17|cn25|usb13|usb3|gps> <on|off>", "switch the power of a mini-PCIe module, USB connector or the GPS module", interface_power, 2, 2},
    {"mcu set", "<output 1-2> <high|low>", "drive a board-controller output", mcu_set, 2, 2},
    {"mcu get", "<input 1-2>", "read a board-controller input", mcu_get, 1, 1},
    {"panic", "", "whether a panic event is recorded", panic_read, 0, 0},
    {"panic clear", "", "clear the panic latch, and show it again", panic_clear, 0, 0},
    {"gsensor init", "", "switch the accelerometer to measuring", gsensor_init, 0, 0},
    {"gsensor read", "<register 0-255>", "read an accelerometer register", gsensor_read, 1, 1},
    {"gsensor write", "<register 0-255> <value 0-255>", "write an accelerometer register", gsensor_write, 2, 2},
    {"gsensor axes", "", "read the three axes once", gsensor_axes, 0, 0},
    {"gsensor watch", "[--rate HZ] [--count N]", "stream axis samples (default 10 a second) until interrupted", gsensor_watch, 0, 4},
    {"temp", "", "the system temperature", temperature, 0, 0},
    {"service status", "", "quarneld's state: board readings, shutdown countdown, grace, watchdog and its clients, holds, last shutdown, events", service_status, 0, 0},
    {"service shutdown", "[--reason TEXT]", "have quarneld shut the computer down now, in order", service_shutdown, 0, 2},
    {"service reload", "", "have quarneld read its configuration again", service_reload, 0, 0},
    {"events", "[--after SEQ] [--limit N]", "quarneld's recorded events: sequence number, local time, kind, detail", events, 0, 4},
    {"watch register", "<name> --interval DUR", "watch a client that must check in within DUR (again: a new interval)", watch_register, 3, 3},
    {"watch checkin", "<name>", "check a watched client in", watch_checkin, 1, 1},
    {"watch unregister", "<name>", "stop watching a client", watch_unregister, 1, 1},
    {"watch keepalive", "<name> --interval DUR", "register, check in every DUR/3 until Ctrl-C or SIGTERM, then unregister", watch_keepalive, 3, 3},
    {"hold", "--for DUR [--reason TEXT] [--by NAME]", "hold an ignition shutdown for DUR, and show until when; NAME is by default <user>:<pid of the calling shell>", hold, 2, 6},
    {"hold release", "[--by NAME]", "end a hold (by default the calling shell's)", hold_release, 0, 2},
    {"fleet watch", "--broker URL [--prefix P] [--ca-file F] [--cert F --key F] [--username U --password-file F] [--for DUR]", "watch the fleet's broker: a line per vehicle (presence, ignition, voltage, temperature, last event) at each change; --json: each message", fleet_watch, 2, 16},
    {"board show", "", "virtual board: its registers and CMOS bytes", board_show, 0, 0},
    {"board ignition", "<on|off>", "virtual board: turn the ignition on or off", board_ignition, 1, 1},
    {"board battery", "<ok|low>", "virtual board: car battery voltage", board_battery, 1, 1},
    {"board panic", "", "virtual board: record a panic event", board_panic, 0, 0},
    {"board gpio-in", "<levels 0-255>", "virtual board: GPIO input levels, bit n-1 = line n", board_gpio_in, 1, 1},
    {"board mcu-in", "<levels 0-3>", "virtual board: controller input levels, bit 0 = input 1", board_mcu_in, 1, 1},
    {"board can-link", "<on|off>", "virtual board: CAN data link", board_can_link, 1, 1},
    {"board voltage-type", "<0-3>", "virtual board: input-voltage type in CMOS", board_voltage_type, 1, 1},
    {"board voltage", "<tenths of a volt 0-65535>", "virtual board: the voltage the next measurement reports", board_voltage, 1, 1},
    {"board temp", "<0-255>", "virtual board: the system temperature", board_temp, 1, 1},
    {"board axes", "<x> <y> <z>", "virtual board: accelerometer axes, -32768 to 32767", board_axes, 3, 3},
};

}  // namespace

// The span views the static array itself, so it copies nothing and stays valid until the program
// ends.
std::span<const Command> all_commands() { return kCommands; }

// Splits on whitespace, so repeated blanks yield no empty words and an empty path yields an empty
// vector. The path must not be null, since a string is constructed from it.
std::vector<std::string> words(const char* path) {
  std::vector<std::string> w;
  std::istringstream in(path);
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

const Command* find(const std::vector<std::string>& args, std::size_t& taken) {
  const Command* best = nullptr;
  // Besides being the result, this is the length of the best match so far, so it must start at 0
  // whatever the caller passed in.
  taken = 0;
  for (const Command& command : kCommands) {
    const auto w = words(command.path);
    // The first test keeps std::equal from reading past the end of args, as it is given no end for
    // the second range. The second lets only a longer match replace the current one: for "panic
    // clear", the "panic" row sets taken to 1 and the "panic clear" row then raises it to 2.
    // Between two rows with the same words, the earlier would win.
    if (w.size() > args.size() || w.size() <= taken) continue;
    if (std::equal(w.begin(), w.end(), args.begin())) {
      best = &command;
      taken = w.size();
    }
  }
  // Still null, with taken at 0, when no full path matched. "gpio" alone ends here, because each
  // gpio row has two words, yet is_group("gpio") is true, which tells an incomplete command from
  // an unknown one.
  return best;
}

bool is_group(const std::string& word) {
  for (const Command& command : kCommands) {
    // front() requires at least one word, so no row may have an empty path.
    if (words(command.path).front() == word) return true;
  }
  return false;
}

bool has_subcommands(const Command& command) {
  const auto own = words(command.path);
  for (const Command& other : kCommands) {
    const auto w = words(other.path);
    // The strict size test keeps a command from counting as its own subcommand and guarantees that
    // w has enough words to compare. "hold" gives true because of "hold release", while "hold
    // release" itself gives false.
    if (w.size() > own.size() && std::equal(own.begin(), own.end(), w.begin())) return true;
  }
  return false;
}

}  // namespace quarnelctl
