/*
 * Turns a line of words into calls on the board's libraries, and their results into text or JSON.
 * run hands the words to run_line, which takes out the flags, looks up the longest matching entry
 * of the command table and calls its function with a Context holding the remaining words and an
 * empty Report. The function reads its words, calls exports through the Kit and fills the Report,
 * which is printed after it returns. Failures travel as exceptions: UsageError ends in kUsage,
 * HardwareError in kHardware, and anything else that escapes is caught in run.
 */
#include "cli.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>

#include "board_texts.hpp"
#include "kit.hpp"
#include "quarnel_vboard.h"

namespace quarnelctl {

namespace {

// run_line puts the command's path before the message and a pointer to its help after it, so
// messages are fragments. For "temp 5" the text "too many arguments: '5'" is printed as
// "quarnelctl: temp: too many arguments: '5' (see 'quarnelctl temp --help')".
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// ---- Results -------------------------------------------------------------------

// What a command reports: named values in order, printed as "name: value" lines or
// as one JSON object.
class Report {
 public:
  void text(std::string key, std::string value) { items_.push_back({std::move(key), std::move(value), true}); }
  // The digits are kept as text but marked unquoted, so JSON gets a bare number: x = -12 prints as
  // "x": -12, where text() would give "x": "-12".
  void number(std::string key, long long value) { items_.push_back({std::move(key), std::to_string(value), false}); }
  // Keeps a fixed number of places in every format, so 0.25 with three digits prints as 0.250.
  void decimal(std::string key, double value, int digits) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", digits, value);
    items_.push_back({std::move(key), text, false});
  }
  // A register's byte: hexadecimal in text, a number in JSON.
  void byte(std::string key, unsigned value) {
    // The mask limits the text to "0x" and two digits, which fit the buffer with their terminator.
    // JSON has no hexadecimal numbers, hence the second, decimal form: 10 is stored as "0x0A" and
    // "10".
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
    items_.push_back({std::move(key), text, false, std::to_string(value & 0xFFu)});
  }
  // Commands that only switch something leave the report empty, and run_line then prints nothing,
  // not even an empty JSON object.
  bool empty() const { return items_.empty(); }

  // As "name: value" lines, one "name=value ..." line (`one_line`), or one JSON
  // object on a line.
  void print(std::ostream& out, bool json, bool one_line = false) const {
    if (json) {
      out << '{';
      for (std::size_t i = 0; i < items_.size(); ++i) {
        const Item& item = items_[i];
        // A quoted item is escaped as a string. An unquoted one uses its separate JSON form if it
        // has one, and otherwise its text, which is then already a valid number.
        out << (i ? ", " : "") << json_string(item.key) << ": "
            << (item.quoted ? json_string(item.value) : item.json.empty() ? item.value : item.json);
      }
      out << "}\n";
    } else if (one_line) {
      for (std::size_t i = 0; i < items_.size(); ++i) {
        out << (i ? " " : "") << items_[i].key << '=' << items_[i].value;
      }
      out << '\n';
    } else {
      for (const Item& item : items_) out << item.key << ": " << item.value << '\n';
    }
    // Flushing lets a program that reads the output through a pipe see a watch sample when it is
    // taken, not when a buffer fills.
    out.flush();
  }

 private:
  struct Item {
    std::string key;
    std::string value;
    bool quoted;
    std::string json = {};  // the value in JSON, where it differs from the text
  };
  std::vector<Item> items_;
};

// ---- Arguments ------------------------------------------------------------------

struct Command;

// What a command's function works with during one run. The kit, the command and the stream are
// references and must outlive it, while the words and the report are its own. Functions return
// nothing: they add to the report, or throw.
struct Context {
  Kit& kit;
  const Command& command;
  std::vector<std::string> args;  // the words after the command's own
  bool json;
  std::ostream& out;
  Report report;

  void expect(std::size_t min, std::size_t max) const;
  const std::string& arg(std::size_t i) const { return args.at(i); }
  // Index i counts from the word after the command's own. The range check here is what lets
  // callers cast the result to a narrower type without losing bits.
  long long number(std::size_t i, const char* what, long long min, long long max) const {
    long long value = 0;
    std::string error;
    if (!parse_number(arg(i), min, max, value, error)) throw UsageError(std::string(what) + " " + error);
    return value;
  }
  // Index of the word among the choices.
  int choice(std::size_t i, const char* what, std::initializer_list<const char*> choices) const {
    // The position of the matching word is returned and is often passed straight to a library or
    // used as a table index, so reordering a list of choices changes what is sent to the board.
    // The list for the message grows along the way and is complete by the time no choice has
    // matched.
    int n = 0;
    std::string list;
    for (const char* c : choices) {
      if (arg(i) == c) return n;
      list += (n ? ", " : "") + std::string(c);
      ++n;
    }
    throw UsageError(std::string(what) + " must be one of " + list + ", not '" + arg(i) + "'");
  }
  // "off" stands first so that it yields 0 and "on" yields 1.
  int on_off(std::size_t i, const char* what) const { return choice(i, what, {"off", "on"}); }
};

// One row of the command table. The path may have several words separated by spaces, which find
// compares one by one. run_line checks the number of arguments against the two limits before
// calling run, so a function may fetch its first min_args words without asking, but must look at
// the size before reading an optional one.
struct Command {
  const char* path;  // the command's words
  const char* args;  // its arguments, for the usage line
  const char* help;
  void (*run)(Context&);
  std::size_t min_args;
  std::size_t max_args;
};

// Defined outside the struct because it reads a member of Command, which is only declared at the
// point where Context is defined.
void Context::expect(std::size_t min, std::size_t max) const {
  if (args.size() < min) throw UsageError("missing arguments: " + std::string(command.args));
  if (args.size() > max) throw UsageError("too many arguments: '" + args[max] + "'");
}

// ---- Results of the libraries ---------------------------------------------------

const char* level(int bit) { return bit ? "high" : "low"; }

// Lets 0 and 1 through and turns any other result into a HardwareError. Without it a negative
// failure code would count as true in the conditionals of the callers and be reported as "on" or
// "high".
int read_bit(int result, const char* what) {
  if (result != 0 && result != 1) {
    throw HardwareError(std::string("reading the ") + what +
                        " failed: the port-I/O driver could not be bound");
  }
  return result;
}

// What a G-sensor result other than "done" means.
std::string gsensor_problem(int result) {
  switch (result) {
    case 0:
      return "the port-I/O driver could not be bound";
    case -1:
      return "the library refuses this register";
    case -2:
      return "the SMBus host controller stayed busy (another program may be using the bus)";
    case -3:
      return "the SMBus transfer did not finish in time";
    case -4:
      return "the SMBus transfer failed: the accelerometer did not answer or the bus reported an error";
    default:
      return "unexpected result " + std::to_string(result);
  }
}

// Success is exactly 1 here, and 0 is a failure, unlike the bit reads above. A refused register is
// the fault of the command line and ends with the usage exit code; the other results mean the
// hardware was not reached.
void check_gsensor(int result, const char* what) {
  if (result == 1) return;
  const std::string text = std::string(what) + ": " + gsensor_problem(result);
  if (result == -1) throw UsageError(text);
  throw HardwareError(text);
}

// ---- Read-back ------------------------------------------------------------------------
//
// The kit's switches and settings report nothing: a write skipped because the bus was
// another program's, or because the driver binding was lost, looks like one that
// happened. Where an export reads the effect back, quarnelctl reads it and compares.

[[noreturn]] void did_not_take(const std::string& what, const std::string& found) {
  // Being marked noreturn, it lets callers continue after the check as if the wanted state were
  // established. The message lists the possible causes together because the read-back alone cannot
  // tell them apart.
  throw HardwareError(what + " did not take: " + found +
                      " (the bus may have been busy or held by another program, the port-I/O "
                      "driver may have been lost, or the board did not keep the change; make sure "
                      "no other program is driving the board, and try again)");
}

std::string hex_byte(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%02X", value & 0xFFu);
  return text;
}

// The accelerometer's configuration registers, which read back what was written to
// them. Beyond its register map (0x3A and up) nothing says what a read returns.
bool keeps_what_is_written(unsigned reg) {
  // The gaps matter: 0x2B, 0x30, 0x32 to 0x37 and 0x39 are left out, so gsensor_write does not
  // compare them. Adding a register that does not return the written byte would make successful
  // writes look failed.
  return (reg >= 0x1D && reg <= 0x2A) || (reg >= 0x2C && reg <= 0x2F) || reg == 0x31 || reg == 0x38;
}

// Reads the register once more and compares the whole byte. A failed read and a different value
// both end in did_not_take, so returning normally means that the register held the wanted value
// when it was read.
void confirm_register(const GsensorLibrary& g, unsigned char reg, unsigned char wanted, const std::string& what) {
  unsigned char value = 0;
  const int result = g.G_Sensor_Read(reg, &value);
  if (result != 1) did_not_take(what, "reading register " + hex_byte(reg) + " back failed: " + gsensor_problem(result));
  if (value != wanted) {
    did_not_take(what, "register " + hex_byte(reg) + " reads back " + hex_byte(value) + ", not " + hex_byte(wanted));
  }
}

// ---- Tables of the board -----------------------------------------------------------

using Switch = void (*)(int);
using Read = int (*)();

// The four exports of one GPIO line.
struct GpioLine {
  // The setters take 0 or 1, and the readers give 0 or 1, or another value on failure. For a
  // direction, 0 is in and 1 is out.
  Switch set_level;
  Read read_level;
  Switch set_direction;
  Read read_direction;
};

// Gathers the exports of one line by its number, so that commands need no switch over eight names.
// The line must be 1 to 8, since the index is not checked here; gpio_line and the loop in
// line_list both keep to that.
GpioLine gpio(const IoLibrary& io, int line) {
#define QUARNEL_LINE(n) \
  GpioLine{io.GPIO_SetGPO_##n, io.GPIO_ReadGPI_##n, io.GPIO_SetGPIO_Status_##n, io.GPIO_ReadGPIO_Status_##n}
  const GpioLine lines[] = {QUARNEL_LINE(1), QUARNEL_LINE(2), QUARNEL_LINE(3), QUARNEL_LINE(4),
                            QUARNEL_LINE(5), QUARNEL_LINE(6), QUARNEL_LINE(7), QUARNEL_LINE(8)};
#undef QUARNEL_LINE
  return lines[line - 1];
}

const char* voltage_type_name(int type) {
  // The lookup gives null for a type it has no name for, and a null pointer must not reach the
  // report, which builds a std::string from it.
  const char* name = quarnel::texts::voltage_type_name(type);
  return name != nullptr ? name : "unknown";
}

// ---- Commands ----------------------------------------------------------------------

// What the temperature library answers when it cannot reach the driver; a monitor
// register that holds 128 reads the same.
constexpr int kTempMonFailure = 0x80;

// The system temperature. A reading of 128 is taken as one only while the library is
// still bound: the binding tells the failure value from a temperature.
int system_temperature(Kit& kit) {
  const int reading = kit.tempmon().TempMon_GetSysTemp();
  // The result of the rebinding is not looked at, so nothing but an exception from it keeps the
  // 128 from being reported. If it returns, the first reading stands and is not taken again.
  if (reading == kTempMonFailure) kit.rebind_tempmon();
  return reading;
}

void measure_voltage(Context& c, const IoLibrary& io) {
  // The library answers in millivolts, with a negative number for failure. The report shows volts
  // with one decimal, so 12340 becomes 12.3.
  const int millivolts = io.Voltage_Get_Value();
  if (millivolts < 0) throw HardwareError("measuring the input voltage failed: the port-I/O driver could not be bound");
  c.report.decimal("input_voltage_volts", millivolts / 1000.0, 1);
}

std::string line_list(const IoLibrary& io, Read GpioLine::*read, const char* one, const char* zero,
                      const char* what) {
  std::string text;
  for (int line = 1; line <= 8; ++line) {
    text += (line > 1 ? " " : "") + std::to_string(line) + "=" + (read_bit((gpio(io, line).*read)(), what) ? one : zero);
  }
  return text;
}

// Reads everything in turn, and the first failure ends the command. Since the report is printed
// after a normal return, a failure half way prints the error and none of the values already read.
void status(Context& c) {
  const IoLibrary& io = c.kit.io();
  c.report.text("ignition", read_bit(io.LED_Control_GetIgnition(), "ignition") ? "on" : "off");
  c.report.text("car_battery", read_bit(io.Car_Battery_GetStatus(), "car battery") ? "low" : "ok");
  const int type = io.Voltage_Get();
  // The type is not a bit, so read_bit cannot be used: valid types go beyond 1, and a negative
  // number marks the failure.
  if (type < 0) throw HardwareError("reading the input-voltage type failed: the port-I/O driver could not be bound");
  c.report.text("input_voltage_type", voltage_type_name(type));
  measure_voltage(c, io);
  c.report.text("can_data_link", read_bit(io.CANbus_Read_Data_link_detect(), "CAN data link") ? "active" : "none");
  c.report.text("panic", read_bit(io.MCU_GPIO_ReadPANIC_Status(), "panic latch") ? "recorded" : "none");
  c.report.text("gpio_inputs", line_list(io, &GpioLine::read_level, "high", "low", "GPIO inputs"));
  c.report.text("gpio_directions", line_list(io, &GpioLine::read_direction, "out", "in", "GPIO directions"));
  c.report.text("mcu_input_1", level(read_bit(io.MCU_GPIO_ReadGPI_Status_1(), "controller input 1")));
  c.report.text("mcu_input_2", level(read_bit(io.MCU_GPIO_ReadGPI_Status_2(), "controller input 2")));
  c.report.number("temperature", system_temperature(c.kit));
}

void version(Context& c) {
  const struct {
    const char* key;
    void (*get)(int*, int*);
  } libraries[] = {{"QUARNEL_IO", c.kit.io(false).Get_DLL_Version},
                   {"QUARNEL_Gsensor", c.kit.gsensor(false).Get_DLL_Version},
                   {"QUARNEL_TempMon", c.kit.tempmon(false).Get_DLL_Version}};
  // The three libraries share one signature for this call, so a table of function pointers is
  // enough. Key and pointer stand in the same row, which keeps a version from being printed under
  // another library's name.
  for (const auto& library : libraries) {
    int major = 0;
    int minor = 0;
    library.get(&major, &minor);
    c.report.text(library.key, std::to_string(major) + "." + std::to_string(minor));
  }
}

void watchdog_switch(Context& c) {
  c.kit.io().WDT_Switch(c.choice(0, "state", {"disable", "enable"}));
}
void watchdog_timeout(Context& c) {
  // The library gets the position in the list, not the seconds: "1" gives 0, "8" gives 3 and "256"
  // gives 8. The words are compared as text, so "0x8" or "08" is refused.
  const int index = c.choice(0, "timeout (seconds)", {"1", "2", "4", "8", "16", "32", "64", "128", "256"});
  c.kit.io().WDT_Time_Setting(index);
}
void watchdog_clear(Context& c) { c.kit.io().WDT_Clear_Timer(); }

void power(Context& c) {
  const IoLibrary& io = c.kit.io();
  // The table and the list of words below must stay in the same order, because the index of the
  // word picks the function. A word added without its function would index past the end of the
  // table.
  const Switch switches[] = {io.Module_Wireless_WAN_Switch, io.Module_Wireless_LAN_Switch,
                             io.EXTERNAL_12V_Power, io.Bypass_Car_Battery_Power};
  switches[c.choice(0, "output", {"wwan", "wlan", "12v", "bypass"})](c.on_off(1, "state"));
}

void sim(Context& c) {
  const int source = c.choice(0, "SIM source", {"internal", "external"});
  // Slots are counted from 1 on the command line and from 0 in the library, so "2" is passed as 1.
  const int slot = static_cast<int>(c.number(1, "SIM slot", 1, 2)) - 1;
  c.kit.io().SIM_CARD_Switch_Internal_or_External(source, slot);
}

void serial(Context& c) { c.kit.io().SerialPort_Select(c.choice(0, "mode", {"rs422", "rs485"})); }

void wake_wwan(Context& c) { c.kit.io().Wake_On_Wireless_WAN_Switch(c.on_off(0, "state")); }

void wake_rtc(Context& c) {
  const int arm = c.on_off(0, "state");
  // Both words are required even for "off", since the time is handed over together with the
  // switch.
  const std::string& time = c.arg(1);
  const auto colon = time.find(':');
  if (colon == std::string::npos) throw UsageError("time must be HH:MM, not '" + time + "'");
  long long hour = 0;
  long long minute = 0;
  std::string error;
  // Each half goes through the strict number parser, so "7:5" is accepted as 7 and 5, while "12:"
  // and "12:30:15" are refused. All of this happens before the kit is asked for the library, so a
  // bad time changes nothing on the board.
  if (!parse_number(std::string_view(time).substr(0, colon), 0, 23, hour, error)) throw UsageError("hour " + error);
  if (!parse_number(std::string_view(time).substr(colon + 1), 0, 59, minute, error)) throw UsageError("minute " + error);
  c.kit.io().Wake_On_RTC_Switch_Setting(arm, static_cast<unsigned char>(hour), static_cast<unsigned char>(minute));
}

void delay_on(Context& c) {
  // "disable" is 0 and "enable" is 1. A delay has to be given in both cases, because the library
  // takes the two values in one call.
  const int enable = c.choice(0, "state", {"disable", "enable"});
  const int index = c.choice(1, "power-on delay", {"10s", "30s", "1min", "5min", "10min", "15min", "30min", "1h"});
  c.kit.io().Power_On_Delay_Setting(enable, index);
}
void delay_off(Context& c) {
  const int enable = c.choice(0, "state", {"disable", "enable"});
  // These steps differ from those of the power-on delay, so the same word can mean another index:
  // "5min" is 3 there and 2 here. The two lists must not be merged.
  const int index = c.choice(1, "power-off delay", {"20s", "1min", "5min", "10min", "30min", "1h", "6h", "18h"});
  c.kit.io().Power_Off_Delay_Setting(enable, index);
}

void voltage_type(Context& c) {
  const int type = c.kit.io().Voltage_Get();
  if (type < 0) throw HardwareError("reading the input-voltage type failed: the port-I/O driver could not be bound");
  // The number is reported next to its name, so a type without a known name can still be told
  // apart when the name reads "unknown".
  c.report.number("input_voltage_type", type);
  c.report.text("nominal", voltage_type_name(type));
}
void voltage_select(Context& c) { c.kit.io().Voltage_Select_Setting(static_cast<int>(c.number(0, "selection", 0, 3))); }
void voltage_measure(Context& c) { measure_voltage(c, c.kit.io()); }

void can_reset(Context& c) { c.kit.io().CANbus_Reset(c.on_off(0, "reset")); }
void can_power_reset(Context& c) { c.kit.io().CANbus_Power_Reset(c.on_off(0, "power reset")); }
void can_link(Context& c) {
  c.report.text("can_data_link", read_bit(c.kit.io().CANbus_Read_Data_link_detect(), "CAN data link") ? "active" : "none");
}

// The range given here is the precondition of gpio(), which indexes its table with the line minus
// one.
int gpio_line(const Context& c) { return static_cast<int>(c.number(0, "GPIO line", 1, 8)); }
void gpio_set(Context& c) {
  const int line = gpio_line(c);
  gpio(c.kit.io(), line).set_level(c.choice(1, "level", {"low", "high"}));
}
void gpio_get(Context& c) {
  const int line = gpio_line(c);
  c.report.text("gpio_" + std::to_string(line), level(read_bit(gpio(c.kit.io(), line).read_level(), "GPIO input")));
}
void gpio_dir(Context& c) {
  const int line = gpio_line(c);
  // An absent second word means show without setting. It is read before the library is fetched, so
  // a misspelt direction is refused before anything is driven.
  const std::optional<int> wanted =
      c.args.size() == 2 ? std::optional<int>(c.choice(1, "direction", {"in", "out"})) : std::nullopt;
  const GpioLine g = gpio(c.kit.io(), line);
  int direction = 0;
  if (wanted) {
    g.set_direction(*wanted);
    direction = g.read_direction();
    // Compared with the wanted value directly instead of through read_bit, so that a failed read
    // after the write is reported as a setting that did not take. Past this check the direction is
    // 0 or 1.
    if (direction != *wanted) {
      did_not_take("setting GPIO line " + std::to_string(line) + " to " + c.arg(1),
                   direction < 0 ? std::string("its direction cannot be read back")
                                 : std::string("its direction reads back as ") + (direction ? "out" : "in"));
    }
  } else {
    direction = read_bit(g.read_direction(), "GPIO direction");
  }
  c.report.text("gpio_" + std::to_string(line) + "_direction", direction ? "out" : "in");
}

void interface_power(Context& c) {
  const IoLibrary& io = c.kit.io();
  // Has to stay in the order of the words below: cn17 and cn25 are the DIS2 and DIS3 switches,
  // followed by the two USB connectors and the GPS module.
  const Switch switches[] = {io.Module_Wireless_LAN_DIS2_L_Switch, io.Module_Wireless_LAN_DIS3_L_Switch,
                             io.Module_USB2Con_Power_Switch, io.Module_USB3Con_Power_Switch,
                             io.Module_GPS_Power_Switch};
  switches[c.choice(0, "interface", {"cn17", "cn25", "usb13", "usb3", "gps"})](c.on_off(1, "state"));
}

void mcu_set(Context& c) {
  const IoLibrary& io = c.kit.io();
  const Switch outputs[] = {io.MCU_GPIO_SetGPO_Status_1, io.MCU_GPIO_SetGPO_Status_2};
  // Outputs are numbered from 1, and the checked range of 1 to 2 keeps the index inside the
  // two-element table.
  outputs[c.number(0, "controller output", 1, 2) - 1](c.choice(1, "level", {"low", "high"}));
}
void mcu_get(Context& c) {
  const IoLibrary& io = c.kit.io();
  const Read inputs[] = {io.MCU_GPIO_ReadGPI_Status_1, io.MCU_GPIO_ReadGPI_Status_2};
  // Kept in a variable because it serves twice: as typed in the key, such as mcu_input_2, and less
  // one as the table index.
  const long long n = c.number(0, "controller input", 1, 2);
  c.report.text("mcu_input_" + std::to_string(n), level(read_bit(inputs[n - 1](), "controller input")));
}

void panic_read(Context& c) {
  c.report.text("panic", read_bit(c.kit.io().MCU_GPIO_ReadPANIC_Status(), "panic latch") ? "recorded" : "none");
}
void panic_clear(Context& c) {
  const IoLibrary& io = c.kit.io();
  io.MCU_GPIO_PANIC_Status_Clear();
  // The clear call returns nothing, so the latch is read again. Only a 0 counts as cleared; a
  // negative result means that the outcome is unknown, and it is reported as a failure too.
  const int latch = io.MCU_GPIO_ReadPANIC_Status();
  if (latch != 0) {
    did_not_take("clearing the panic latch",
                 latch < 0 ? "the latch cannot be read back"
                           : "the latch still reads recorded (or the controller recorded a new panic event since)");
  }
  c.report.text("panic", "none");
}

// Measuring mode is the value 0x08 in the power-control register 0x2D.
constexpr unsigned char kPowerControl = 0x2D;
// gsensor_init compares the complete register with this value, so any further bit set there would
// make the command report that the switch did not take.
constexpr unsigned char kMeasure = 0x08;

void gsensor_init(Context& c) {
  const GsensorLibrary& g = c.kit.gsensor();
  const char* what = "switching the accelerometer to measuring";
  // Two separate checks: this one covers the transfer as the library reports it, and the next
  // reads the register back to see that the value has stayed.
  check_gsensor(g.InitAccelerometer(), what);
  confirm_register(g, kPowerControl, kMeasure, what);
}
void gsensor_read(Context& c) {
  const auto reg = static_cast<unsigned char>(c.number(0, "register", 0, 255));
  unsigned char value = 0;
  check_gsensor(c.kit.gsensor().G_Sensor_Read(reg, &value), "reading the register");
  // Reported as a byte, so register contents show as hexadecimal in text, for instance 0x08, and
  // as the plain number 8 in JSON.
  c.report.byte("value", value);
}
void gsensor_write(Context& c) {
  const auto reg = static_cast<unsigned char>(c.number(0, "register", 0, 255));
  const auto value = static_cast<unsigned char>(c.number(1, "value", 0, 255));
  const GsensorLibrary& g = c.kit.gsensor();
  check_gsensor(g.G_Sensor_Write(reg, value), "writing the register");
  // For other registers the library's own result has to do, because a different value read back
  // would prove nothing.
  if (keeps_what_is_written(reg)) confirm_register(g, reg, value, "writing register " + hex_byte(reg));
}
// Shared by the single reading and the watch. The axes are fetched by three separate calls, so
// they are not one simultaneous sample. All three must succeed before the first is reported, which
// keeps a partial triple out of the report.
void read_axes(Context& c, const GsensorLibrary& g) {
  short x = 0, y = 0, z = 0;
  check_gsensor(g.G_Sensor_X_Axis(&x), "reading the X axis");
  check_gsensor(g.G_Sensor_Y_Axis(&y), "reading the Y axis");
  check_gsensor(g.G_Sensor_Z_Axis(&z), "reading the Z axis");
  c.report.number("x", x);
  c.report.number("y", y);
  c.report.number("z", z);
}
void gsensor_axes(Context& c) { read_axes(c, c.kit.gsensor()); }

// Set by the signal handler and polled by the watch loop. It is a global because a handler
// receives nothing but the signal number, and atomic because the handler can interrupt the loop at
// any point.
std::atomic<bool> g_stop{false};
// Setting the flag is all it does, since very little is allowed inside a signal handler. Output
// and clean-up are left to the loop.
extern "C" void on_interrupt(int) { g_stop = true; }

// The watch's Ctrl-C handler for the life of the object; the handler before it comes
// back however the watch ends, so a program that embeds run() keeps its own.
class InterruptHandler {
 public:
  InterruptHandler() : previous_(std::signal(SIGINT, on_interrupt)) {}
  ~InterruptHandler() {
    // SIG_ERR means that installing failed, so there is no earlier handler to put back.
    if (previous_ != SIG_ERR) std::signal(SIGINT, previous_);
  }
  InterruptHandler(const InterruptHandler&) = delete;
  InterruptHandler& operator=(const InterruptHandler&) = delete;

 private:
  void (*previous_)(int);
};

// Samples the three axes at the chosen rate until interrupted (or `--count` samples),
// one line (or JSON object) per sample.
void gsensor_watch(Context& c) {
  long long rate = 10;
  long long count = 0;  // 0: until interrupted
  // Options come in pairs of name and value, hence the step of two. If a name is repeated the
  // later value wins: "--rate 5 --rate 20" samples at 20.
  for (std::size_t i = 0; i < c.args.size(); i += 2) {
    const int option = c.choice(i, "option", {"--rate", "--count"});
    if (i + 1 >= c.args.size()) throw UsageError(c.args[i] + " needs a value");
    if (option == 0) rate = c.number(i + 1, "rate (samples per second)", 1, 1000);
    // The minimum of 1 keeps the 0 that stands for "until interrupted" from being typed as a
    // count.
    if (option == 1) count = c.number(i + 1, "count", 1, 1000000000);
  }
  const GsensorLibrary& g = c.kit.gsensor();
  // Cleared before the handler is installed. An interrupt left over from an earlier watch in the
  // same process would otherwise end this one at once, and clearing it afterwards could lose a new
  // one.
  g_stop = false;
  const InterruptHandler handler;
  // Whole microseconds: rate 10 gives 100000, and rate 3 gives 333333 with the fraction dropped.
  // The rate is at least 1, so the division is defined.
  const auto period = std::chrono::microseconds(1000000 / rate);
  auto next = std::chrono::steady_clock::now();
  const auto start = next;
  // The flag is looked at before a sample is taken, so an interrupt takes effect once the current
  // sample and its wait are over.
  for (long long n = 0; !g_stop && (count == 0 || n < count); ++n) {
    // A fresh context per sample keeps the values of the previous one out of the line. It also
    // leaves the report of c empty, so run_line adds nothing after the stream ends.
    Context s{c.kit, c.command, {}, c.json, c.out, {}};
    // The time is taken before the axes are read, in seconds since the start. The steady clock
    // keeps it from jumping when the system time is changed.
    s.report.decimal("t", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), 3);
    read_axes(s, g);
    s.report.print(c.out, c.json, true);
    // The deadline moves by whole periods from the start instead of from now, so the time spent
    // reading does not add up: at 10 a second, a read of 30 ms leaves a wait of about 70 ms. After
    // an overrun the waits return at once until the schedule is caught up.
    next += period;
    std::this_thread::sleep_until(next);
  }
}

void temperature(Context& c) { c.report.number("temperature", system_temperature(c.kit)); }

// ---- The virtual board ---------------------------------------------------------------

// The virtual board's control interface, from the driver library the kit has bound.
struct Board {
// The one list of the exports needed. It is expanded three times, to declare the pointers, to look
// them up and to check them, so a new export is added here and nowhere else in this struct.
#define QUARNEL_BOARD_CONTROL(X)                                                            \
  X(VBoard_GetRegister) X(VBoard_GetCmos) X(VBoard_SetIgnition) X(VBoard_SetCarBatteryLow) \
  X(VBoard_TriggerPanic) X(VBoard_SetGpioInputs) X(VBoard_SetMcuInputs)                    \
  X(VBoard_SetCanDataLink) X(VBoard_SetInputVoltageType) X(VBoard_SetMeasuredVoltage)      \
  X(VBoard_SetTemperature) X(VBoard_SetAxes) X(VBoard_BoardFile)
// decltype takes the pointer's type from the declaration in the header without calling or linking
// the function, so the program itself needs no import of it.
#define QUARNEL_MEMBER(name) decltype(&::name) name = nullptr;
  QUARNEL_BOARD_CONTROL(QUARNEL_MEMBER)
#undef QUARNEL_MEMBER

  explicit Board(Kit& kit) {
    // A null module leaves every pointer null, which the check below treats like a driver that
    // lacks the exports.
    void* module = kit.driver_module();
#define QUARNEL_RESOLVE(name) \
  name = module ? reinterpret_cast<decltype(&::name)>(symbol(module, #name)) : nullptr;
    QUARNEL_BOARD_CONTROL(QUARNEL_RESOLVE)
#undef QUARNEL_RESOLVE
#define QUARNEL_CHECK(name) complete = complete && name != nullptr;
    bool complete = true;
    // A single missing export is enough to refuse the driver, so no command can call through a
    // null pointer later.
    QUARNEL_BOARD_CONTROL(QUARNEL_CHECK)
#undef QUARNEL_CHECK
    if (!complete) {
      // Raised as a usage error, because asking a real driver for a virtual board command is a
      // wrong request and not a hardware failure.
      throw UsageError("the board commands need the virtual board, and the port-I/O driver " +
                       kit.driver_file() + " in use is not the virtual board");
    }
  }
};

void board_show(Context& c) {
  Board b(c.kit);
  char path[1024];
  // A result of 0 means that the path was filled in. Otherwise the buffer is not read, and the
  // fixed text takes its place.
  c.report.text("board_file", b.VBoard_BoardFile(path, sizeof path) == 0 ? path : "(private to this process)");
  const unsigned ports[] = {0xED1, 0xED2, 0xED4, 0xED5, 0xED6, 0xED7, 0xED8, 0xEDA, 0xEDB,
                            0xEE0, 0xEE5, 0xEE6, 0xEE7, 0xEEA};
  for (unsigned port : ports) {
    char key[16];
    // The key carries the port in hexadecimal, so 0xED1 is reported as port_ED1, and the loop
    // below names its bytes in the same way, as in cmos_4E.
    std::snprintf(key, sizeof key, "port_%X", port);
    c.report.byte(key, static_cast<unsigned>(b.VBoard_GetRegister(static_cast<std::uint16_t>(port))));
  }
  for (unsigned index : {0x46u, 0x47u, 0x48u, 0x4Eu, 0x4Fu}) {
    char key[16];
    std::snprintf(key, sizeof key, "cmos_%02X", index);
    c.report.byte(key, static_cast<unsigned>(b.VBoard_GetCmos(static_cast<std::uint8_t>(index))));
  }
}
void board_ignition(Context& c) { Board(c.kit).VBoard_SetIgnition(c.on_off(0, "ignition")); }
// The order gives "ok" the value 0 and "low" the value 1, matching an export that asks whether the
// battery is low.
void board_battery(Context& c) { Board(c.kit).VBoard_SetCarBatteryLow(c.choice(0, "car battery", {"ok", "low"})); }
void board_panic(Context& c) { Board(c.kit).VBoard_TriggerPanic(); }
void board_gpio_in(Context& c) {
  Board(c.kit).VBoard_SetGpioInputs(static_cast<std::uint8_t>(c.number(0, "GPIO input levels", 0, 255)));
}
void board_mcu_in(Context& c) {
  Board(c.kit).VBoard_SetMcuInputs(static_cast<std::uint8_t>(c.number(0, "controller input levels", 0, 3)));
}
void board_can_link(Context& c) { Board(c.kit).VBoard_SetCanDataLink(c.on_off(0, "data link")); }
void board_voltage_type(Context& c) {
  Board(c.kit).VBoard_SetInputVoltageType(static_cast<std::uint8_t>(c.number(0, "input-voltage type", 0, 3)));
}
void board_voltage(Context& c) {
  // Given in tenths, so 125 stands for 12.5 V. The upper limit is that of the 16-bit parameter, so
  // the cast keeps the value.
  Board(c.kit).VBoard_SetMeasuredVoltage(static_cast<std::uint16_t>(c.number(0, "voltage (tenths of a volt)", 0, 65535)));
}
void board_temp(Context& c) {
  Board(c.kit).VBoard_SetTemperature(static_cast<std::uint8_t>(c.number(0, "temperature", 0, 255)));
}
void board_axes(Context& c) {
  const auto axis = [&](std::size_t i, const char* name) {
    // The limits are those of a signed 16-bit number, so the cast cannot change the value.
    // Negative words such as -5 arrive here because run_line takes out only its own flags.
    return static_cast<std::int16_t>(c.number(i, name, -32768, 32767));
  };
  Board(c.kit).VBoard_SetAxes(axis(0, "x"), axis(1, "y"), axis(2, "z"));
}

// ---- The command table -----------------------------------------------------------------

const Command kCommands[] = {
    {"status", "", "overview: ignition, car battery, input voltage, CAN link, panic, GPIO, controller inputs, temperature", status, 0, 0},
    {"version", "", "versions of the three libraries", version, 0, 0},
    {"watchdog switch", "<enable|disable>", "enable or disable the board watchdog", watchdog_switch, 1, 1},
    {"watchdog timeout", "<1|2|4|8|16|32|64|128|256>", "set the watchdog timeout in seconds", watchdog_timeout, 1, 1},
    {"watchdog clear", "", "restart the watchdog count", watchdog_clear, 0, 0},
    {"power", "<wwan|wlan|12v|bypass> <on|off>", "switch a wireless module, the external +12 V output or the car-battery bypass", power, 2, 2},
    {"sim", "<internal|external> <1|2>", "choose the SIM card source and slot", sim, 2, 2},
    {"serial", "<rs422|rs485>", "choose the serial port's electrical mode", serial, 1, 1},
    {"wake wwan", "<on|off>", "arm or disarm wake-up by the wireless WAN module (about 0.5 s)", wake_wwan, 1, 1},
    {"wake rtc", "<on|off> <HH:MM>", "arm or disarm wake-up at a time of day, and store the time (about 0.5 s)", wake_rtc, 2, 2},
    {"delay on", "<enable|disable> <10s|30s|1min|5min|10min|15min|30min|1h>", "set the power-on delay (about 0.5 s)", delay_on, 2, 2},
    {"delay off", "<enable|disable> <20s|1min|5min|10min|30min|1h|6h|18h>", "set the power-off delay (about 0.5 s)", delay_off, 2, 2},
    {"voltage type", "", "the board's input-voltage type", voltage_type, 0, 0},
    {"voltage select", "<0-3>", "store the input-voltage selection", voltage_select, 1, 1},
    {"voltage measure", "", "measure the input voltage, in volts (about 50 ms)", voltage_measure, 0, 0},
    {"can reset", "<on|off>", "hold the CAN module in reset, or release it", can_reset, 1, 1},
    {"can power-reset", "<on|off>", "assert or release the CAN module's power reset", can_power_reset, 1, 1},
    {"can link", "", "whether data moves on the CAN module's link", can_link, 0, 0},
    {"gpio set", "<line 1-8> <high|low>", "drive a GPIO line's output level", gpio_set, 2, 2},
    {"gpio get", "<line 1-8>", "read a GPIO line's input level", gpio_get, 1, 1},
    {"gpio direction", "<line 1-8> [in|out]", "set and/or show a GPIO line's direction", gpio_dir, 1, 2},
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

// Splits at white space, so a path in the table can be compared word by word with the arguments.
std::vector<std::string> words(const char* path) {
  std::vector<std::string> w;
  std::istringstream in(path);
  for (std::string word; in >> word;) w.push_back(word);
  return w;
}

// The command whose words start the arguments (the longest such), and how many words
// it took; null when none does.
const Command* find(const std::vector<std::string>& args, std::size_t& taken) {
  const Command* best = nullptr;
  taken = 0;
  for (const Command& command : kCommands) {
    const auto w = words(command.path);
    // The first test must come before std::equal, which reads as many arguments as the path has
    // words. The second skips paths no longer than the best so far: for "panic clear", "panic"
    // matches with one word and is then replaced by "panic clear" with two.
    if (w.size() > args.size() || w.size() <= taken) continue;
    if (std::equal(w.begin(), w.end(), args.begin())) {
      best = &command;
      taken = w.size();
    }
  }
  return best;
}

// An empty prefix prints the introduction and all commands. Otherwise the commands that begin with
// the prefix are listed, so "gpio" shows its three and "panic" shows itself and "panic clear".
void usage(std::ostream& out, const std::vector<std::string>& prefix) {
  if (prefix.empty()) {
    out << "usage: quarnelctl [--json] <command> [arguments]\n"
           "Reads and sets the QUARNEL board's vehicle hardware through the kit's libraries.\n\n"
           "Options:\n"
           "  --json   print results as JSON (one object per result)\n"
           "  --help   this text; after a command or group, its own\n\n"
           "Numbers are decimal or hexadecimal after 0x.\n"
           "Exit codes: 0 done, 1 usage error, 2 the hardware could not be reached.\n\n"
           "Commands:\n";
  } else {
    out << "usage:\n";
  }
  for (const Command& command : kCommands) {
    const auto w = words(command.path);
    // A path shorter than the prefix is skipped before std::equal, which would otherwise read past
    // its words.
    if (prefix.size() > w.size() || !std::equal(prefix.begin(), prefix.end(), w.begin())) continue;
    std::string line = std::string("  ") + command.path + (*command.args ? " " : "") + command.args;
    out << line << "\n      " << command.help << '\n';
  }
}

bool is_group(const std::string& word) {
  for (const Command& command : kCommands) {
    // Looks at first words alone. A complete one-word command passes as well, but run_line asks
    // only after find has matched nothing.
    if (words(command.path).front() == word) return true;
  }
  return false;
}

// Whether other commands continue this command's words ("panic" and "panic clear").
bool has_subcommands(const Command& command) {
  const auto own = words(command.path);
  for (const Command& other : kCommands) {
    const auto w = words(other.path);
    // Requiring more words than the command itself has keeps it from counting as its own
    // continuation.
    if (w.size() > own.size() && std::equal(own.begin(), own.end(), w.begin())) return true;
  }
  return false;
}

// An error no command expects (out of memory, a failing output stream, ...): it still
// ends with a message and exit code 2.
int unexpected(std::ostream& err, const std::string& name, const char* what) noexcept {
  // The function is noexcept, so an exception leaving it would end the program. Building the text
  // may run out of memory and the stream may throw, so both happen inside the try.
  try {
    err << "quarnelctl: " << (name.empty() ? std::string() : name + ": ") << "unexpected error: " << what
        << " (the command may have stopped part way; try again, and report it if it persists)\n";
  } catch (...) {
    // The error stream failed too: the exit code is all that is left.
  }
  return kHardware;
}

// Does the work of one command line and returns its exit code. The name is handed back through a
// reference as soon as it is known, so that run can still put it in the message when an exception
// leaves this function.
int run_line(const std::vector<std::string>& all, Kit& kit, std::ostream& out, std::ostream& err,
             std::string& name) {
  bool json = false;
  bool help = false;
  std::vector<std::string> args;
  for (const std::string& a : all) {
    // The flags are recognised anywhere on the line, also between or after a command's arguments.
    // Other words starting with a dash stay in place for the command to judge.
    if (a == "--json") {
      json = true;
    } else if (a == "--help" || a == "-h") {
      help = true;
    } else {
      args.push_back(a);
    }
  }
  if (args.empty()) {
    // Help that was asked for goes to the output stream with success; the same text shown because
    // the command is missing goes to the error stream as a usage error.
    usage(help ? out : err, {});
    return help ? kDone : kUsage;
  }
  std::size_t taken = 0;
  const Command* command = find(args, taken);
  // The group the words name, and the first word that names no command of it.
  std::string group;
  const std::string* unknown = nullptr;
  if (command == nullptr) {
    // "gpio foo" has a known first word, so "foo" is named as unknown within gpio. "foo" alone is
    // unknown itself. "gpio" alone leaves unknown null and gets the group's usage further down.
    if (is_group(args.front())) {
      group = args.front();
      if (args.size() > 1) unknown = &args[1];
    } else {
      unknown = &args.front();
    }
  } else if (taken < args.size() && command->max_args == 0 && has_subcommands(*command)) {
    // Reached for "panic foo": panic matches and takes no arguments, but has a subcommand, so
    // "foo" is more likely a misspelt command than a surplus argument. "temp 5" does not come
    // here, because temp has no subcommands, and gets "too many arguments" instead.
    group = command->path;
    unknown = &args[taken];
  }
  name = command != nullptr ? command->path : group.empty() ? args.front() : group;
  // Tested before help, so "foo --help" is reported as an unknown command and not answered with an
  // empty usage list.
  if (unknown != nullptr) {
    const std::string see = group.empty() ? std::string() : group + " ";
    err << "quarnelctl: " << (group.empty() ? std::string() : group + ": ") << "unknown command '" << *unknown
        << "' (see 'quarnelctl " << see << "--help')\n";
    return kUsage;
  }
  // Help ends here, before the arguments are counted, so "power --help" works without the two
  // words power needs and touches no hardware.
  if (help || command == nullptr) {
    usage(help ? out : err, command != nullptr ? words(command->path) : std::vector<std::string>{group});
    return help ? kDone : kUsage;
  }
  // The words taken by the path are dropped: "gsensor read 0x2D" takes two and leaves "0x2D" as
  // argument 0.
  Context c{kit, *command, std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(taken), args.end()), json, out, {}};
  try {
    // Has to come before run, since the functions fetch their required words without checking how
    // many there are.
    c.expect(command->min_args, command->max_args);
    command->run(c);
    // Reached only when the command did not throw, so a failed command leaves no partial report in
    // the output.
    if (!c.report.empty()) c.report.print(out, json);
    return kDone;
  } catch (const UsageError& e) {
    err << "quarnelctl: " << command->path << ": " << e.what() << " (see 'quarnelctl " << command->path << " --help')\n";
    return kUsage;
  } catch (const HardwareError& e) {
    // No hint at the help here, unlike above, because the command line was in order and other
    // words would not help.
    err << "quarnelctl: " << command->path << ": " << e.what() << '\n';
    return kHardware;
  }
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string q = "\"";
  for (const char c : text) {
    switch (c) {
      case '"':
        q += "\\\"";
        break;
      case '\\':
        q += "\\\\";
        break;
      case '\b':
        q += "\\b";
        break;
      case '\f':
        q += "\\f";
        break;
      case '\n':
        q += "\\n";
        break;
      case '\r':
        q += "\\r";
        break;
      case '\t':
        q += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
          q += escaped;
        } else {
          q += c;
        }
    }
  }
  return q + '"';
}

bool parse_number(std::string_view text, long long min, long long max, long long& out,
                  std::string& error) {
  // One message for all failures, worded to follow the name of the value that the caller puts
  // before it.
  const auto range = [&] {
    return "must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
           " (decimal, or hexadecimal after 0x), not '" + std::string(text) + "'";
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  // No digits are left after an empty text, a lone sign or a bare "0x". Without this test they
  // would be read as 0.
  if (i == text.size()) {
    error = range();
    return false;
  }
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    if (base == 16 && ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    if (base == 16 && ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    if (digit < 0) {
      error = range();
      return false;
    }
    // Far beyond any range: stop before the next digit could overflow.
    constexpr unsigned long long kLimit = 1ULL << 62;
    // Rearranged as a division so that the test cannot overflow. A magnitude that passes is at
    // most 2^62 after the next step, which a long long holds with either sign.
    if (magnitude > (kLimit - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
      error = range();
      return false;
    }
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  // The sign is applied before the range test, so "-0x10" is compared as -16 and "-0" as 0.
  if (value < min || value > max) {
    error = range();
    return false;
  }
  out = value;
  return true;
}

// The outer guard: no exception derived from std::exception or of another type gets past it, so
// the caller receives an exit code. The name lives outside the try block because the handlers need
// what run_line stored in it.
int run(const std::vector<std::string>& all, Kit& kit, std::ostream& out, std::ostream& err) {
  std::string name;  // the command, as far as it is known
  try {
    return run_line(all, kit, out, err, name);
  } catch (const std::exception& e) {
    return unexpected(err, name, e.what());
  } catch (...) {
    return unexpected(err, name, "an exception of unknown type");
  }
}

}  // namespace quarnelctl
