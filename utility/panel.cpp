/*
 * Drives the panel from two tables of bound functions. fill_panel runs the filling steps in order,
 * and one of them takes its reading by calling run_command. run_command finds a button's entry in
 * the command table and runs its action, which reads what it needs through Panel, calls the
 * library and, for a reading, shows the result. A combo box position is itself the library
 * argument, so the order of each list is part of the interface to the board. The lists have static
 * storage, so the spans bound into the steps stay valid.
 */
#include "panel.hpp"

#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "QUARNEL_IO.h"
#include "board_texts.hpp"
#include "field_number.hpp"
#include "resource.h"

namespace quarnel::utility {
namespace {

using Entries = std::span<const std::wstring_view>;

// One step of work on the panel, with the controls and library functions it needs
// already bound in: a step of filling it, or what a push button does.
using Action = std::function<void(Panel&)>;

// ---- Combo box lists --------------------------------------------------------------

constexpr std::wstring_view kDisableEnable[] = {L"Disable", L"Enable"};
// As in the list above, the position is the value sent: 0 for "OFF", 1 for "ON". Swapping the two
// texts would reverse what the operator's choice does.
constexpr std::wstring_view kOffOn[] = {L"OFF", L"ON"};
constexpr std::wstring_view kCanReset[] = {L"Don't care", L"Reset"};
constexpr std::wstring_view kDirection[] = {L"GPI", L"GPO"};
constexpr std::wstring_view kSerialMode[] = {L"RS-422", L"RS-485"};
constexpr std::wstring_view kSimSource[] = {L"Internal SIM CARD", L"External SIM CARD"};
constexpr std::wstring_view kSimSlot[] = {L"SIM Card 1", L"SIM Card 2"};
// The position is sent, not the seconds. Position n stands for 2^n seconds, so "8 sec" goes to the
// library as 3 and "256 sec" as 8.
constexpr std::wstring_view kWatchdogTimes[] = {L"1 sec",  L"2 sec",  L"4 sec",
                                                L"8 sec",  L"16 sec", L"32 sec",
                                                L"64 sec", L"128 sec", L"256 sec"};
// These delays follow no formula, and the two delay lists differ: position 2 is "1 min" here but
// "5 min" in the power-off list. An entry inserted in the middle would shift the meaning of those
// after it.
constexpr std::wstring_view kPowerOnDelays[] = {L"10 sec", L"30 sec", L"1 min",  L"5 min",
                                                L"10 min", L"15 min", L"30 min", L"1 hour"};
constexpr std::wstring_view kPowerOffDelays[] = {L"20 sec", L"1 min",  L"5 min",  L"10 min",
                                                 L"30 min", L"1 hour", L"6 hour", L"18 hour"};
// One row for each output, with the low text at position 0 and the high text at 1; kFillOrder
// binds row n - 1 to output n.
constexpr std::wstring_view kGpo[8][2] = {
    {L"GPO 1 Low", L"GPO 1 High"}, {L"GPO 2 Low", L"GPO 2 High"}, {L"GPO 3 Low", L"GPO 3 High"},
    {L"GPO 4 Low", L"GPO 4 High"}, {L"GPO 5 Low", L"GPO 5 High"}, {L"GPO 6 Low", L"GPO 6 High"},
    {L"GPO 7 Low", L"GPO 7 High"}, {L"GPO 8 Low", L"GPO 8 High"}};
constexpr std::wstring_view kMcuGpo1[] = {L"MCU GPO 1 Low", L"MCU GPO 1 High"};
constexpr std::wstring_view kMcuGpo2[] = {L"MCU GPO 2 Low", L"MCU GPO 2 High"};
// The lists for 24 V and 12 V share one button and one library function, so the same position
// means different thresholds: 1 is "24V 22V" here and "12.0V 11.0V" in the next list.
constexpr std::wstring_view kVoltages24[] = {L"23V 21V", L"24V 22V", L"25V 22V", L"25V 23V"};
constexpr std::wstring_view kVoltages12[] = {L"11.5V 10.5V", L"12.0V 11.0V", L"12.5V 11.0V",
                                             L"12.5V 11.5V"};

// ---- Filling the panel --------------------------------------------------------------

// The group "Input Voltage" as the board's input-voltage type makes it.
void input_voltage_reading(Panel& panel) {
  const InputVoltageView view = input_voltage_view(Voltage_Get());
  panel.set_text(IDC_VOLTAGE_TYPE, view.type_text);
  // Position 0 is only a starting choice; the setting in force on the board is not read. For a
  // type without choices the box keeps what it held.
  if (!view.choices.empty()) panel.fill(IDC_VOLTAGE_SELECT, view.choices, 0);
  // The Set button is disabled along with its list, so no threshold can be sent for a type that
  // has none. Nothing in the panel's logic enables them again.
  if (!view.selectable) {
    panel.enable(IDC_VOLTAGE_SELECT, false);
    panel.enable(IDC_VOLTAGE_SELECT_SET, false);
  }
}

// The same reading as the data link's "Get" button.
void data_link_reading(Panel& panel) { run_command(IDC_CAN_DATA_LINK_GET, panel); }

// A combo box with its list and initial position.
Action combo(int id, Entries entries, int selected) {
  // Captures by value, so the step outlives this call. The span copies only a pointer and a
  // length, which is why the entries must be arrays that last as long as the table.
  return [=](Panel& panel) { panel.fill(id, entries, selected); };
}

// The steps of filling, in their order: every combo box, with the two readings at
// their places.
const Action kFillOrder[] = {
    combo(IDC_WDT_ENABLE, kDisableEnable, 0),
    combo(IDC_WDT_TIME, kWatchdogTimes, 0),
    combo(IDC_SIM_SOURCE, kSimSource, 0),
    combo(IDC_SIM_SLOT, kSimSlot, 0),
    combo(IDC_WLAN, kDisableEnable, 1),
    combo(IDC_EXTERNAL_12V, kDisableEnable, 1),
    combo(IDC_BYPASS, kDisableEnable, 1),
    combo(IDC_WAKE_WWAN, kDisableEnable, 0),
    combo(IDC_WAKE_RTC, kDisableEnable, 0),
    combo(IDC_SERIAL_MODE, kSerialMode, 1),
    combo(IDC_POWER_ON_ENABLE, kDisableEnable, 0),
    combo(IDC_POWER_ON_TIME, kPowerOnDelays, 0),
    combo(IDC_POWER_OFF_ENABLE, kDisableEnable, 0),
    combo(IDC_POWER_OFF_TIME, kPowerOffDelays, 0),
    input_voltage_reading,
    combo(IDC_CAN_RESET, kCanReset, 0),
    combo(IDC_CAN_POWER_RESET, kCanReset, 0),
    combo(IDC_GPO_1, kGpo[0], 0),
    combo(IDC_GPO_2, kGpo[1], 0),
    combo(IDC_GPO_3, kGpo[2], 0),
    combo(IDC_GPO_4, kGpo[3], 0),
    combo(IDC_GPO_5, kGpo[4], 0),
    combo(IDC_GPO_6, kGpo[5], 0),
    combo(IDC_GPO_7, kGpo[6], 0),
    combo(IDC_GPO_8, kGpo[7], 0),
    combo(IDC_GPIO_DIR_1, kDirection, 0),
    combo(IDC_GPIO_DIR_2, kDirection, 0),
    combo(IDC_GPIO_DIR_3, kDirection, 0),
    combo(IDC_GPIO_DIR_4, kDirection, 0),
    combo(IDC_GPIO_DIR_5, kDirection, 1),
    combo(IDC_GPIO_DIR_6, kDirection, 1),
    combo(IDC_GPIO_DIR_7, kDirection, 1),
    combo(IDC_GPIO_DIR_8, kDirection, 1),
    combo(IDC_CN17, kOffOn, 1),
    combo(IDC_CN25, kOffOn, 1),
    combo(IDC_USB13, kDisableEnable, 1),
    combo(IDC_USB3, kDisableEnable, 1),
    combo(IDC_GPS, kDisableEnable, 1),
    combo(IDC_MCU_GPO_1, kMcuGpo1, 0),
    combo(IDC_MCU_GPO_2, kMcuGpo2, 0),
    data_link_reading,
};

// ---- Commands ---------------------------------------------------------------------

struct Command {
  // Matched against the number of the clicked control. It must be unique in the table, since the
  // search stops at the first match.
  int button;
  Action action;
};

// Shared by the panic reading and by the clear command, so both describe the same field in the
// same words; result 1 selects the first text, 0 the second.
constexpr std::wstring_view kPanicTexts[] = {L"MCU PANIC : High", L"MCU PANIC : Low"};
constexpr unsigned kPanicClearPauseMs = 500;

void show_reading(Panel& panel, int field, int result, std::wstring_view one,
                  std::wstring_view zero) {
  panel.set_text(field, result_text(result, one, zero));
}

// A setting with one choice: the choice index of `list`, unchanged, is the argument.
Command setting(int button, int list, void (*set)(int)) {
  // With nothing selected, choice gives -1 and that would be the argument. fill_panel selects an
  // entry in each box it fills, so it has to run before these commands.
  return {button, [list, set](Panel& panel) { set(panel.choice(list)); }};
}

// A reading: the result of `read` shown in `field` by the result-text rule.
Command reading(int button, int (*read)(), int field, std::wstring_view one,
                std::wstring_view zero) {
  // The library is called at each click, not when the table is built. The texts are captured as
  // views, so they must be literals or other static strings.
  return {button, [=](Panel& panel) { show_reading(panel, field, read(), one, zero); }};
}

// A power delay: the enable list's choice, then the delay list's.
Command power_delay(int button, int enable_list, int delay_list, void (*set)(int, int)) {
  return {button, [=](Panel& panel) {
            // Read into a local first because the evaluation order of function arguments is
            // unspecified; this way the panel is asked for the enable choice before the delay.
            // Choices "Enable" and "5 min" of the power-on lists call set(1, 3).
            const int enable = panel.choice(enable_list);
            set(enable, panel.choice(delay_list));
          }};
}

void watchdog_set(Panel& panel) {
  // The timeout goes in before the enable bit, so an enabled watchdog never starts
  // with the old timeout.
  WDT_Time_Setting(panel.choice(IDC_WDT_TIME));
  WDT_Switch(panel.choice(IDC_WDT_ENABLE));
}

// Needs nothing from the panel; the unnamed parameter is there so that the function fits Action.
void watchdog_clear(Panel&) { WDT_Clear_Timer(); }

void sim_set(Panel& panel) {
  const int source = panel.choice(IDC_SIM_SOURCE);
  const int slot = panel.choice(IDC_SIM_SLOT);
  // Position 1 is the external source in the first list and "SIM Card 2" in the second. The pairs
  // (0, 0), (0, 1) and (1, 0) go on to the library; (1, 1) returns before any call, so the board
  // keeps its setting.
  if (source == 1 && slot == 1) {
    panel.warn(kSimRefusal);  // the external SIM card has one slot only
    return;
  }
  SIM_CARD_Switch_Internal_or_External(source, slot);
}

void rtc_wake_set(Panel& panel) {
  const int arm = panel.choice(IDC_WAKE_RTC);
  // The text becomes a byte before the library sees it, and an empty field counts as 0. "07" and
  // "30" with "Enable" chosen call the library with 1, 7, 30.
  const std::uint8_t hour = field_number(panel.text(IDC_WAKE_HOUR));
  const std::uint8_t minute = field_number(panel.text(IDC_WAKE_MINUTE));
  Wake_On_RTC_Switch_Setting(arm, hour, minute);
}

void voltage_get(Panel& panel) {
  // Emptied first, so no old value stands there while the board measures.
  panel.set_text(IDC_VOLTAGE_VALUE, L"");
  panel.set_text(IDC_VOLTAGE_VALUE, voltage_text(Voltage_Get_Value()));
}

// The field shows what the controller reports after the clear, not an assumed result, so a status
// that persists stays visible. The order clear, pause, read matters: an earlier read could still
// show the old state. The pause holds up the calling thread for half a second.
void event_record_clear(Panel& panel) {
  MCU_GPIO_PANIC_Status_Clear();
  panel.pause(kPanicClearPauseMs);  // lets the controller settle its latch
  show_reading(panel, IDC_PANIC_TEXT, MCU_GPIO_ReadPANIC_Status(), kPanicTexts[0], kPanicTexts[1]);
}

// The element type is deduced, so each initialiser must be a Command; that is why the entries
// without a helper spell it out. Position matters only to command_buttons, which reports this
// order.
const std::array kCommands = {
    // Settings with one choice.
    setting(IDC_VOLTAGE_SELECT_SET, IDC_VOLTAGE_SELECT, Voltage_Select_Setting),
    setting(IDC_EXTERNAL_12V_SET, IDC_EXTERNAL_12V, EXTERNAL_12V_Power),
    setting(IDC_BYPASS_SET, IDC_BYPASS, Bypass_Car_Battery_Power),
    setting(IDC_GPO_1_SET, IDC_GPO_1, GPIO_SetGPO_1),
    setting(IDC_GPO_2_SET, IDC_GPO_2, GPIO_SetGPO_2),
    setting(IDC_GPO_3_SET, IDC_GPO_3, GPIO_SetGPO_3),
    setting(IDC_GPO_4_SET, IDC_GPO_4, GPIO_SetGPO_4),
    setting(IDC_GPO_5_SET, IDC_GPO_5, GPIO_SetGPO_5),
    setting(IDC_GPO_6_SET, IDC_GPO_6, GPIO_SetGPO_6),
    setting(IDC_GPO_7_SET, IDC_GPO_7, GPIO_SetGPO_7),
    setting(IDC_GPO_8_SET, IDC_GPO_8, GPIO_SetGPO_8),
    setting(IDC_GPIO_DIR_1_SET, IDC_GPIO_DIR_1, GPIO_SetGPIO_Status_1),
    setting(IDC_GPIO_DIR_2_SET, IDC_GPIO_DIR_2, GPIO_SetGPIO_Status_2),
    setting(IDC_GPIO_DIR_3_SET, IDC_GPIO_DIR_3, GPIO_SetGPIO_Status_3),
    setting(IDC_GPIO_DIR_4_SET, IDC_GPIO_DIR_4, GPIO_SetGPIO_Status_4),
    setting(IDC_GPIO_DIR_5_SET, IDC_GPIO_DIR_5, GPIO_SetGPIO_Status_5),
    setting(IDC_GPIO_DIR_6_SET, IDC_GPIO_DIR_6, GPIO_SetGPIO_Status_6),
    setting(IDC_GPIO_DIR_7_SET, IDC_GPIO_DIR_7, GPIO_SetGPIO_Status_7),
    setting(IDC_GPIO_DIR_8_SET, IDC_GPIO_DIR_8, GPIO_SetGPIO_Status_8),
    setting(IDC_MCU_GPO_1_SET, IDC_MCU_GPO_1, MCU_GPIO_SetGPO_Status_1),
    setting(IDC_MCU_GPO_2_SET, IDC_MCU_GPO_2, MCU_GPIO_SetGPO_Status_2),
    setting(IDC_SERIAL_MODE_SET, IDC_SERIAL_MODE, SerialPort_Select),
    setting(IDC_WAKE_WWAN_SET, IDC_WAKE_WWAN, Wake_On_Wireless_WAN_Switch),
    setting(IDC_CAN_RESET_SET, IDC_CAN_RESET, CANbus_Reset),
    setting(IDC_CAN_POWER_RESET_SET, IDC_CAN_POWER_RESET, CANbus_Power_Reset),
    setting(IDC_WLAN_SET, IDC_WLAN, Module_Wireless_LAN_Switch),
    setting(IDC_USB13_SET, IDC_USB13, Module_USB2Con_Power_Switch),
    setting(IDC_USB3_SET, IDC_USB3, Module_USB3Con_Power_Switch),
    setting(IDC_GPS_SET, IDC_GPS, Module_GPS_Power_Switch),
    setting(IDC_CN17_SET, IDC_CN17, Module_Wireless_LAN_DIS2_L_Switch),
    setting(IDC_CN25_SET, IDC_CN25, Module_Wireless_LAN_DIS3_L_Switch),
    // Readings.
    reading(IDC_IGNITION_STATUS, LED_Control_GetIgnition, IDC_IGNITION_TEXT, L"ON", L"OFF"),
    reading(IDC_BATTERY_STATUS, Car_Battery_GetStatus, IDC_BATTERY_TEXT, L"Low voltage", L"OK"),
    reading(IDC_GPI_1_READ, GPIO_ReadGPI_1, IDC_GPI_1_TEXT, L"GPI-1 : High", L"GPI-1 : Low"),
    reading(IDC_GPI_2_READ, GPIO_ReadGPI_2, IDC_GPI_2_TEXT, L"GPI-2 : High", L"GPI-2 : Low"),
    reading(IDC_GPI_3_READ, GPIO_ReadGPI_3, IDC_GPI_3_TEXT, L"GPI-3 : High", L"GPI-3 : Low"),
    reading(IDC_GPI_4_READ, GPIO_ReadGPI_4, IDC_GPI_4_TEXT, L"GPI-4 : High", L"GPI-4 : Low"),
    reading(IDC_GPI_5_READ, GPIO_ReadGPI_5, IDC_GPI_5_TEXT, L"GPI-5 : High", L"GPI-5 : Low"),
    reading(IDC_GPI_6_READ, GPIO_ReadGPI_6, IDC_GPI_6_TEXT, L"GPI-6 : High", L"GPI-6 : Low"),
    reading(IDC_GPI_7_READ, GPIO_ReadGPI_7, IDC_GPI_7_TEXT, L"GPI-7 : High", L"GPI-7 : Low"),
    reading(IDC_GPI_8_READ, GPIO_ReadGPI_8, IDC_GPI_8_TEXT, L"GPI-8 : High", L"GPI-8 : Low"),
    reading(IDC_MCU_GPI_1_READ, MCU_GPIO_ReadGPI_Status_1, IDC_MCU_GPI_1_TEXT,
            L"MCU GPI-1 : High", L"MCU GPI-1 : Low"),
    reading(IDC_MCU_GPI_2_READ, MCU_GPIO_ReadGPI_Status_2, IDC_MCU_GPI_2_TEXT,
            L"MCU GPI-2 : High", L"MCU GPI-2 : Low"),
    reading(IDC_PANIC_READ, MCU_GPIO_ReadPANIC_Status, IDC_PANIC_TEXT, kPanicTexts[0],
            kPanicTexts[1]),
    reading(IDC_CAN_DATA_LINK_GET, CANbus_Read_Data_link_detect, IDC_CAN_DATA_LINK,
            L"Data link", L"No data transfer"),
    // Commands of more than one step.
    Command{IDC_WDT_SET, watchdog_set},
    Command{IDC_WDT_CLEAR, watchdog_clear},
    Command{IDC_SIM_SET, sim_set},
    power_delay(IDC_POWER_ON_SET, IDC_POWER_ON_ENABLE, IDC_POWER_ON_TIME, Power_On_Delay_Setting),
    power_delay(IDC_POWER_OFF_SET, IDC_POWER_OFF_ENABLE, IDC_POWER_OFF_TIME,
                Power_Off_Delay_Setting),
    Command{IDC_WAKE_RTC_SET, rtc_wake_set},
    Command{IDC_VOLTAGE_GET, voltage_get},
    Command{IDC_PANIC_CLEAR, event_record_clear},
};

// Built from the table on the first call and then kept, so the span given out by command_buttons
// stays valid. The numbers come from kCommands alone, and a new entry there appears here without
// further work.
const std::vector<int>& button_list() {
  static const std::vector<int> buttons = [] {
    std::vector<int> v;
    for (const Command& c : kCommands) v.push_back(c.button);
    return v;
  }();
  return buttons;
}

}  // namespace

// Returns one of its arguments or a literal, never a copy, so the caller's texts must outlive the
// result.
std::wstring_view result_text(int result, std::wstring_view one, std::wstring_view zero) {
  if (result == 1) return one;
  if (result == 0) return zero;
  return L"Function Error";
}

std::wstring voltage_text(int millivolts) {
  if (millivolts == -1) return L"Error!!!";
  char text[32];
  // 12345 becomes 12.345 and prints as "12.3 V"; 9000 gives "9.0 V". Even the longest int,
  // "-2147483.6 V", fits well within the 32 characters.
  std::snprintf(text, sizeof text, "%2.1f V", static_cast<double>(millivolts) / 1000.0);
  // The printed text is plain ASCII here, so widening it character by character is enough.
  return std::wstring(text, text + std::char_traits<char>::length(text));
}

InputVoltageView input_voltage_view(int voltage_type) {
  // The board's names for the four types, widened once.
  static const std::array<std::wstring, 4> kTypeNames = [] {
    std::array<std::wstring, 4> names;
    for (int type = 0; type < 4; ++type) {
      const char* name = texts::voltage_type_name(type);
      names[static_cast<std::size_t>(type)].assign(name, name + std::char_traits<char>::length(name));
    }
    return names;
  }();
  // A type without a name leaves here. The index below relies on this: voltage_type_name has to
  // give null for every number outside 0 to 3, or the array would be read out of bounds.
  if (texts::voltage_type_name(voltage_type) == nullptr) return {L"Unknown", {}, false};
  // A view into the static array, so it stays valid after the return.
  const std::wstring_view text = kTypeNames[static_cast<std::size_t>(voltage_type)];
  switch (voltage_type) {
    case 2:
      return {text, kVoltages24, true};
    case 3:
      return {text, kVoltages12, true};
    // Types 0 and 1 have a name but no thresholds to choose from, so the caller shows the name and
    // disables the list with its button.
    default:
      return {text, {}, false};
  }
}

// Runs on the caller's thread and calls the library for the two readings, so the library should be
// initialised first.
void fill_panel(Panel& panel) {
  for (const Action& step : kFillOrder) step(panel);
}

bool run_command(int button, Panel& panel) {
  for (const Command& c : kCommands) {
    // A linear search over a few dozen entries. The action finishes before true is returned, and
    // true means only that the button was known, not that the library call succeeded.
    if (c.button == button) {
      c.action(panel);
      return true;
    }
  }
  return false;
}

std::span<const int> command_buttons() { return button_list(); }

}  // namespace quarnel::utility
