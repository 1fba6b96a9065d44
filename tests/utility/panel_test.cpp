// The utility's panel logic without a window: the field number, the result and
// voltage texts, the input-voltage group for every type, and the order in which the
// panel is filled with its two readings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QUARNEL_IO.h"
#include "field_number.hpp"
#include "panel.hpp"
#include "resource.h"
#include "virtual_board.hpp"

namespace quarnel::utility {
namespace {

struct FieldCase {
  std::wstring text;
  int expected;
};

// The expected values are the low byte of a number clamped to 32 bits. For example, 300 is 0x12C
// and leaves 0x2C = 44, while -1 is 0xFFFFFFFF and leaves 255. Text without a leading number gives
// 0, so it cannot be told apart from a typed zero.
TEST(FieldNumber, ConvertsLikeTheWakeUpFieldsNeed) {
  const std::wstring kFortyDigits = L"1234567890123456789012345678901234567890";
  const std::vector<FieldCase> cases = {
      {L"7", 7},
      {L"  12abc", 12},
      {L"\t\n 9", 9},
      {L"+5", 5},
      {L"-1", 255},
      {L"-256", 0},
      {L"abc", 0},
      {L"", 0},
      {L"+", 0},
      {L"- 5", 0},     // the sign must touch the digits
      {L"++5", 0},     // one sign only
      {L"300", 44},
      {L"255", 255},
      {L"256", 0},
      {L"99999999999", 255},              // clamped to 2147483647 = 0x7FFFFFFF
      {L"-99999999999", 0},               // clamped to -2147483648 = 0x80000000
      {L"2147483647", 255},
      {L"2147483648", 255},               // one past: clamped
      {L"-2147483649", 0},
      {L"12 34", 12},
      {L"0x1F", 0},
      {kFortyDigits, 255},                // 31 digits, far past the range: clamped
      {std::wstring(29, L' ') + L"42", 42},   // the digits end at character 31
      {std::wstring(30, L' ') + L"42", 4},    // character 32 does not count
      {std::wstring(31, L' ') + L"42", 0},
  };
  for (const FieldCase& c : cases) {
    // Copying each wide character into a narrow one is enough for the message, because every text
    // in the table is plain ASCII.
    EXPECT_EQ(field_number(c.text), c.expected) << "text \"" << std::string(c.text.begin(), c.text.end()) << '"';
  }
}

TEST(PanelTexts, ResultTextRule) {
  EXPECT_EQ(result_text(1, L"ON", L"OFF"), L"ON");
  EXPECT_EQ(result_text(0, L"ON", L"OFF"), L"OFF");
  // Only exactly 1 and 0 count as answers. Other nonzero values, such as 2 or 255, must not be
  // taken for "on".
  for (int other : {-1, 2, 255, -2}) {
    EXPECT_EQ(result_text(other, L"ON", L"OFF"), L"Function Error") << other;
  }
}

// The input is in millivolts and is rounded, not cut: 12360 gives 12.4. The value 12350 pins the
// halfway case, where 12.35 as a double lies just below the half and so gives 12.3. Only -1 is the
// error mark; -2 is formatted like a number, and -0.002 keeps its sign when it rounds to zero.
TEST(PanelTexts, VoltageInVoltsWithOneDecimal) {
  const std::vector<std::pair<int, std::wstring>> cases = {
      {500, L"0.5 V"},       {0, L"0.0 V"},     {12340, L"12.3 V"}, {12350, L"12.3 V"},
      {12360, L"12.4 V"},    {6553500, L"6553.5 V"}, {-1, L"Error!!!"}, {-2, L"-0.0 V"},
  };
  for (const auto& [millivolts, text] : cases) {
    EXPECT_EQ(voltage_text(millivolts), text) << millivolts;
  }
}

TEST(PanelTexts, InputVoltageGroupForEveryType) {
  struct Case {
    int type;
    std::wstring text;
    std::vector<std::wstring_view> choices;
    bool selectable;
  };
  // Besides the four known types, the table holds the failure value -1 and two numbers outside the
  // range. All three must give "Unknown" with nothing to choose, so an unexpected reading cannot
  // offer thresholds.
  const std::vector<Case> cases = {
      {0, L"9V~36V", {}, false},
      {1, L"9V~36V", {}, false},
      {2, L"24V", {L"23V 21V", L"24V 22V", L"25V 22V", L"25V 23V"}, true},
      {3, L"12V", {L"11.5V 10.5V", L"12.0V 11.0V", L"12.5V 11.0V", L"12.5V 11.5V"}, true},
      {-1, L"Unknown", {}, false},
      {4, L"Unknown", {}, false},
      {255, L"Unknown", {}, false},
  };
  for (const Case& c : cases) {
    const InputVoltageView view = input_voltage_view(c.type);
    EXPECT_EQ(view.type_text, c.text) << c.type;
    // The choices are copied into a vector so that they can be compared with the expected ones
    // entry by entry, including their order and count.
    EXPECT_EQ(std::vector<std::wstring_view>(view.choices.begin(), view.choices.end()), c.choices)
        << c.type;
    EXPECT_EQ(view.selectable, c.selectable) << c.type;
  }
}

// A panel that writes down what is done to it, in order, one line a step.
std::string filled(int combo, std::size_t entries, int selected) {
  return "fill " + std::to_string(combo) + " " + std::to_string(entries) + " " +
         std::to_string(selected);
}
std::string shown(int field, std::string_view text) {
  return "text " + std::to_string(field) + " " + std::string(text);
}
std::string enabled(int control, bool on) {
  return "enable " + std::to_string(control) + " " + (on ? "1" : "0");
}
std::string disabled(int control) { return enabled(control, false); }

// Calls that change the panel, warn or pause each add a line, so an unexpected one breaks the
// comparison with the expected log. The two queries, choice and text, return fixed empty answers
// and leave no trace.
class RecordingPanel : public Panel {
 public:
  std::vector<std::string> log;

  int choice(int) override { return 0; }
  std::wstring text(int) override { return {}; }
  void set_text(int field, std::wstring_view text) override {
    log.push_back(shown(field, std::string(text.begin(), text.end())));
  }
  void fill(int combo, std::span<const std::wstring_view> entries, int selected) override {
    log.push_back(filled(combo, entries.size(), selected));
  }
  void enable(int control, bool on) override { log.push_back(enabled(control, on)); }
  void warn(std::wstring_view) override { log.push_back("warn"); }
  void pause(unsigned) override { log.push_back("pause"); }
};

// Filling: every list in its order, the voltage reading between the power-off delay
// list and the CAN reset list, the data link last; with the driver not open both readings fail.
TEST(PanelFill, OrderOfListsAndReadings) {
  test::VirtualBoard board;
  // The release comes after the board is created, so that the first reading binds to this board
  // and not to a driver bound earlier.
  Library_Release();
  board.VBoard_SetInputVoltageType(3);
  board.VBoard_SetCanDataLink(1);
  RecordingPanel panel;
  fill_panel(panel);
  // Type 3 offers four pairs, so the voltage group adds one text and one fill and no enable line.
  // The disabling steps appear only in the second half of the test.
  const std::vector<std::string> expected = {
      filled(IDC_WDT_ENABLE, 2, 0),       filled(IDC_WDT_TIME, 9, 0),
      filled(IDC_SIM_SOURCE, 2, 0),       filled(IDC_SIM_SLOT, 2, 0),
      filled(IDC_WLAN, 2, 1),             filled(IDC_EXTERNAL_12V, 2, 1),
      filled(IDC_BYPASS, 2, 1),           filled(IDC_WAKE_WWAN, 2, 0),
      filled(IDC_WAKE_RTC, 2, 0),         filled(IDC_SERIAL_MODE, 2, 1),
      filled(IDC_POWER_ON_ENABLE, 2, 0),  filled(IDC_POWER_ON_TIME, 8, 0),
      filled(IDC_POWER_OFF_ENABLE, 2, 0), filled(IDC_POWER_OFF_TIME, 8, 0),
      shown(IDC_VOLTAGE_TYPE, "12V"),     filled(IDC_VOLTAGE_SELECT, 4, 0),
      filled(IDC_CAN_RESET, 2, 0),        filled(IDC_CAN_POWER_RESET, 2, 0),
      filled(IDC_GPO_1, 2, 0),            filled(IDC_GPO_2, 2, 0),
      filled(IDC_GPO_3, 2, 0),            filled(IDC_GPO_4, 2, 0),
      filled(IDC_GPO_5, 2, 0),            filled(IDC_GPO_6, 2, 0),
      filled(IDC_GPO_7, 2, 0),            filled(IDC_GPO_8, 2, 0),
      filled(IDC_GPIO_DIR_1, 2, 0),       filled(IDC_GPIO_DIR_2, 2, 0),
      filled(IDC_GPIO_DIR_3, 2, 0),       filled(IDC_GPIO_DIR_4, 2, 0),
      filled(IDC_GPIO_DIR_5, 2, 1),       filled(IDC_GPIO_DIR_6, 2, 1),
      filled(IDC_GPIO_DIR_7, 2, 1),       filled(IDC_GPIO_DIR_8, 2, 1),
      filled(IDC_CN17, 2, 1),             filled(IDC_CN25, 2, 1),
      filled(IDC_USB13, 2, 1),            filled(IDC_USB3, 2, 1),
      filled(IDC_GPS, 2, 1),              filled(IDC_MCU_GPO_1, 2, 0),
      filled(IDC_MCU_GPO_2, 2, 0),        shown(IDC_CAN_DATA_LINK, "Data link")};
  // Comparing the whole log catches a missing, extra or moved step alike.
  EXPECT_EQ(panel.log, expected);

  // The driver is closed first and the library released second, so that the next reading has to
  // bind again and fails. A binding kept from the first half would still work.
  board.VBoard_SetDriverOpen(0);
  Library_Release();
  RecordingPanel failing;
  fill_panel(failing);
  const auto at = [&](const std::string& first) {
    // A line that is not found gives the log's size as its position, which the assertion below
    // then rejects.
    return std::find(failing.log.begin(), failing.log.end(), first) - failing.log.begin();
  };
  const auto voltage = at(shown(IDC_VOLTAGE_TYPE, "Unknown"));
  // The two lines after the voltage text are read next, so its position must leave room for them:
  // in a log of 44 lines it may be at most 41.
  ASSERT_LT(voltage, static_cast<long>(failing.log.size()) - 2);
  EXPECT_EQ(failing.log[static_cast<std::size_t>(voltage) + 1], disabled(IDC_VOLTAGE_SELECT));
  EXPECT_EQ(failing.log[static_cast<std::size_t>(voltage) + 2], disabled(IDC_VOLTAGE_SELECT_SET));
  EXPECT_EQ(failing.log.back(), shown(IDC_CAN_DATA_LINK, "Function Error"));
  // This board is destroyed when the test ends, so the library is released here to keep later
  // tests from inheriting its state.
  Library_Release();
}

}  // namespace
}  // namespace quarnel::utility
