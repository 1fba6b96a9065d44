// The board I/O library's commands: watchdog, power, sim, serial, wake, delay,
// voltage, can, gpio, interface, mcu, panic.
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board_times.hpp"
#include "commands.hpp"
#include "failures.hpp"
#include "kit.hpp"
#include "readings.hpp"

namespace quarnelctl::commands {

// Built once, on the first call, and handed out by reference for the rest of the run. Position i
// holds the seconds of watchdog index i, and watchdog_timeout depends on that match.
const std::vector<std::string>& watchdog_timeout_choices() {
  static const std::vector<std::string> choices = [] {
    std::vector<std::string> c;
    for (int i = 0; i < quarnel::times::kWatchdogIndexCount; ++i) {
      // Plain digits without a unit, unlike the delay choices below, which go through
      // duration_text.
      c.push_back(std::to_string(quarnel::times::watchdog_seconds(i)));
    }
    return c;
  }();
  return choices;
}

namespace {
// Keeps the order of the table, so the position of a choice is also the index the library call
// takes. The LL makes the multiplication to milliseconds 64-bit.
std::vector<std::string> delay_choices(std::span<const int> seconds) {
  std::vector<std::string> c;
  for (const int s : seconds) c.push_back(duration_text(s * 1000LL));
  return c;
}
}  // namespace

const std::vector<std::string>& power_on_delay_choices() {
  static const std::vector<std::string> choices = delay_choices(quarnel::times::kPowerOnDelaySeconds);
  return choices;
}

// The power-off table is separate from the power-on one, so an index is only meaningful together
// with the list it was chosen from.
const std::vector<std::string>& power_off_delay_choices() {
  static const std::vector<std::string> choices = delay_choices(quarnel::times::kPowerOffDelaySeconds);
  return choices;
}

// Writes "30" and "60" as "<30|60>". The first choice is recognised by text still being empty and
// gets the opening bracket; later ones get the bar.
std::string usage_choices(const std::vector<std::string>& choices) {
  std::string text;
  for (const std::string& c : choices) text += (text.empty() ? "<" : "|") + c;
  return text + ">";
}

// "disable" stands first so that it passes 0 and "enable" passes 1; swapping the words would
// invert the command.
void watchdog_switch(Context& c) { c.kit.io().WDT_Switch(c.args.choice(0, "state", {"disable", "enable"})); }
void watchdog_timeout(Context& c) {
  // What goes to the library is the position in the list, not the seconds: the third timeout
  // listed passes 2.
  const int index = c.args.choice(0, "timeout (seconds)", watchdog_timeout_choices());
  c.kit.io().WDT_Time_Setting(index);
}
void watchdog_clear(Context& c) { c.kit.io().WDT_Clear_Timer(); }

void power(Context& c) {
  const IoLibrary& io = c.kit.io();
  // The entries stand in the same order as the words given to choice below, which supplies the
  // subscript. A new output has to go into both lists at the same place.
  const Switch switches[] = {io.Module_Wireless_WAN_Switch, io.Module_Wireless_LAN_Switch,
                             io.EXTERNAL_12V_Power, io.Bypass_Car_Battery_Power};
  switches[c.args.choice(0, "output", {"wwan", "wlan", "12v", "bypass"})](c.args.on_off(1, "state"));
}

void sim(Context& c) {
  const int source = c.args.choice(0, "SIM source", {"internal", "external"});
  // Slots are numbered 1 and 2 for the user but 0 and 1 for the library, so slot 2 passes 1.
  const int slot = static_cast<int>(c.args.number(1, "SIM slot", 1, 2)) - 1;
  c.kit.io().SIM_CARD_Switch_Internal_or_External(source, slot);
}

void serial(Context& c) { c.kit.io().SerialPort_Select(c.args.choice(0, "mode", {"rs422", "rs485"})); }

void wake_wwan(Context& c) { c.kit.io().Wake_On_Wireless_WAN_Switch(c.args.on_off(0, "state")); }
void wake_rtc(Context& c) {
  // State and time are both parsed before the library is called, so a bad time leaves the wake
  // setting as it was. The time is passed along with either state.
  const int arm = c.args.on_off(0, "state");
  const TimeOfDay time = c.args.time_of_day(1);
  c.kit.io().Wake_On_RTC_Switch_Setting(arm, static_cast<unsigned char>(time.hour),
                                        static_cast<unsigned char>(time.minute));
}

void delay_on(Context& c) {
  // The library takes state and delay in a single call, so a delay index is sent with "disable"
  // too.
  const int enable = c.args.choice(0, "state", {"disable", "enable"});
  const int index = c.args.choice(1, "power-on delay", power_on_delay_choices());
  c.kit.io().Power_On_Delay_Setting(enable, index);
}
void delay_off(Context& c) {
  const int enable = c.args.choice(0, "state", {"disable", "enable"});
  const int index = c.args.choice(1, "power-off delay", power_off_delay_choices());
  c.kit.io().Power_Off_Delay_Setting(enable, index);
}

void voltage_type(Context& c) {
  // Read once and used for both report lines, so the number and its name describe the same
  // reading.
  const int type = input_voltage_type(c.kit.io());
  c.report.number("input_voltage_type", type);
  c.report.text("nominal", voltage_type_name(type));
}
void voltage_select(Context& c) {
  c.kit.io().Voltage_Select_Setting(static_cast<int>(c.args.number(0, "selection", 0, 3)));
}
void voltage_measure(Context& c) { report_input_voltage(c.report, c.kit.io()); }

void can_reset(Context& c) { c.kit.io().CANbus_Reset(c.args.on_off(0, "reset")); }
void can_power_reset(Context& c) { c.kit.io().CANbus_Power_Reset(c.args.on_off(0, "power reset")); }
void can_link(Context& c) { c.report.text("can_data_link", can_data_link(c.kit.io())); }

namespace {

// Line numbers stay as the user typed them, 1 to 8, and are passed on to gpio() without a shift to
// zero.
int gpio_line(const Context& c) { return static_cast<int>(c.args.number(0, "GPIO line", 1, 8)); }

}  // namespace

void gpio_set(Context& c) {
  const int line = gpio_line(c);
  gpio(c.kit.io(), line).set_level(c.args.choice(1, "level", {"low", "high"}));
}
void gpio_get(Context& c) {
  const int line = gpio_line(c);
  c.report.text("gpio_" + std::to_string(line), level(read_bit(gpio(c.kit.io(), line).read_level(), "GPIO input")));
}
void gpio_direction(Context& c) {
  const int line = gpio_line(c);
  // Two arguments mean set, anything else means only read. "in" is 0 and "out" is 1, the same
  // encoding the read-back and the report below use.
  const std::optional<int> wanted =
      c.args.size() == 2 ? std::optional<int>(c.args.choice(1, "direction", {"in", "out"})) : std::nullopt;
  const GpioLine g = gpio(c.kit.io(), line);
  int direction = 0;
  if (wanted) {
    g.set_direction(*wanted);
    // The raw result is kept here instead of going through read_bit: a negative value differs from
    // both 0 and 1, so a failed read lands in the branch below and gets its own message.
    direction = g.read_direction();
    if (direction != *wanted) {
      did_not_take("setting GPIO line " + std::to_string(line) + " to " + c.args.at(1),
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
  // Same pairing as in power: the position of a word in the choice list selects the function at
  // that position here.
  const Switch switches[] = {io.Module_Wireless_LAN_DIS2_L_Switch, io.Module_Wireless_LAN_DIS3_L_Switch,
                             io.Module_USB2Con_Power_Switch, io.Module_USB3Con_Power_Switch,
                             io.Module_GPS_Power_Switch};
  switches[c.args.choice(0, "interface", {"cn17", "cn25", "usb13", "usb3", "gps"})](c.args.on_off(1, "state"));
}

void mcu_set(Context& c) {
  const IoLibrary& io = c.kit.io();
  // Outputs are numbered from 1 for the user, hence the subtraction in the subscript; the range 1
  // to 2 keeps it inside the array.
  const Switch outputs[] = {io.MCU_GPIO_SetGPO_Status_1, io.MCU_GPIO_SetGPO_Status_2};
  outputs[c.args.number(0, "controller output", 1, 2) - 1](c.args.choice(1, "level", {"low", "high"}));
}
void mcu_get(Context& c) {
  const IoLibrary& io = c.kit.io();
  const Read inputs[] = {io.MCU_GPIO_ReadGPI_Status_1, io.MCU_GPIO_ReadGPI_Status_2};
  // n stays as typed for the report's key while n - 1 picks the function: input 2 calls inputs[1]
  // and is reported as mcu_input_2.
  const long long n = c.args.number(0, "controller input", 1, 2);
  c.report.text("mcu_input_" + std::to_string(n), level(read_bit(inputs[n - 1](), "controller input")));
}

void panic_read(Context& c) { c.report.text("panic", panic_latch(c.kit.io())); }
void panic_clear(Context& c) {
  const IoLibrary& io = c.kit.io();
  io.MCU_GPIO_PANIC_Status_Clear();
  // The clear call gives no result that is looked at, so success is judged by reading the latch
  // again: 0 is cleared, a negative value is a failed read, and anything else means an event is
  // still recorded.
  const int latch = io.MCU_GPIO_ReadPANIC_Status();
  if (latch != 0) {
    did_not_take("clearing the panic latch",
                 latch < 0 ? "the latch cannot be read back"
                           : "the latch still reads recorded (or the controller recorded a new panic event since)");
  }
  c.report.text("panic", "none");
}

}  // namespace quarnelctl::commands
