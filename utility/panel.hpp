// The utility's panel without its window: the combo box lists with their initial
// choices, the start-up readings, and the command table behind the 53 push buttons.
// Everything here talks to the window through the Panel interface, so it holds no
// windowing code of its own.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace quarnel::utility {

// What the panel's logic needs of the window.
class Panel {
 public:
  virtual ~Panel() = default;
  // Position of the combo box's current selection, -1 for none.
  virtual int choice(int combo) = 0;
  virtual std::wstring text(int field) = 0;
  virtual void set_text(int field, std::wstring_view text) = 0;
  // Removes every entry, inserts `entries` at positions 0, 1, ... and, when
  // `selected` is not negative, selects that position.
  virtual void fill(int combo, std::span<const std::wstring_view> entries, int selected) = 0;
  virtual void enable(int control, bool enabled) = 0;
  // The SIM command's refusal: a warning box owned by the window.
  virtual void warn(std::wstring_view text) = 0;
  virtual void pause(unsigned milliseconds) = 0;
};

// The result-text rule: `one` for 1, `zero` for 0, "Function Error" for anything else.
std::wstring_view result_text(int result, std::wstring_view one, std::wstring_view zero);

// The text of the measured input voltage: "Error!!!" for -1, else the millivolts as
// volts with one decimal, "12.3 V".
std::wstring voltage_text(int millivolts);

// How the group "Input Voltage" looks for the board's input-voltage type.
struct InputVoltageView {
  std::wstring_view type_text;                 // IDC_VOLTAGE_TYPE
  std::span<const std::wstring_view> choices;  // IDC_VOLTAGE_SELECT, empty: left untouched
  bool selectable;                             // IDC_VOLTAGE_SELECT and its Set button
};
InputVoltageView input_voltage_view(int voltage_type);

// Fills every combo box in its order and takes the two start-up readings at their
// places: the input-voltage type and the CAN data link.
void fill_panel(Panel& panel);

// Runs the command of push button `button` (an IDC_ name of resource.h); false when
// no command has that number.
bool run_command(int button, Panel& panel);

// The numbers of the 53 push buttons that run commands, in the order of the table.
std::span<const int> command_buttons();

// Texts of the SIM command's refusal.
inline constexpr std::wstring_view kSimRefusal =
    L"When select External SIM CARD, can't select SIM CARD 2.";

}  // namespace quarnel::utility
