// The 53 push buttons: each press is judged by the virtual board's trace, compared
// with the trace of the library call that the command stands for on a board in the
// same state, and by the texts it leaves in the panel.
#include <algorithm>

#include "resource.h"
#include "window_fixture.hpp"

namespace quarnel::test {
namespace {

// The fields that mark_fields() and changed_fields() go through. A text field missing here could
// be written by a wrong command without a test noticing, so a new field of the panel belongs in
// this list.
constexpr int kTextFields[] = {
    IDC_IGNITION_TEXT, IDC_BATTERY_TEXT, IDC_VOLTAGE_VALUE,  IDC_WAKE_HOUR,      IDC_WAKE_MINUTE,
    IDC_VOLTAGE_TYPE,  IDC_CAN_DATA_LINK, IDC_GPI_1_TEXT,    IDC_GPI_2_TEXT,     IDC_GPI_3_TEXT,
    IDC_GPI_4_TEXT,    IDC_GPI_5_TEXT,   IDC_GPI_6_TEXT,     IDC_GPI_7_TEXT,     IDC_GPI_8_TEXT,
    IDC_MCU_GPI_1_TEXT, IDC_MCU_GPI_2_TEXT, IDC_PANIC_TEXT};

class CommandsTest : public UtilityWindowTest {
 protected:
  void SetUp() override {
    UtilityWindowTest::SetUp();
    // Set before open(), so that the window is created on a board already in this state.
    board.VBoard_SetInputVoltageType(3);  // IDC_VOLTAGE_SELECT and IDC_VOLTAGE_SELECT_SET usable
    open();
  }

  // Marks every text field, so a command that writes one it should not shows.
  void mark_fields() {
    for (int id : kTextFields) set_text(id, L"mark");
  }
  // Means something only after mark_fields(): any field whose text is not "mark" counts as
  // changed. The numbers come in the order of kTextFields, which matters when a test expects more
  // than one.
  std::vector<int> changed_fields() const {
    std::vector<int> changed;
    for (int id : kTextFields) {
      if (text(id) != L"mark") changed.push_back(id);
    }
    return changed;
  }

  // The trace of pressing `button` on a board in the state `prepare` gives it.
  template <class Prepare>
  std::vector<std::string> press(int button, Prepare prepare) {
    // Tests hand the same `prepare` to the reference call. Traced reads carry the value they
    // returned, so a board in another state would give different texts even for the right library
    // call.
    return trace_of(prepare, [&] { click(button); });
  }
};

// ---- Settings with one choice -------------------------------------------------------

struct Setting {
  int button;
  int combo;
  // Receives the position in the list as it is, and -1 when nothing is chosen.
  void (*function)(int);
};

// One row for each button that passes a single list choice to a single library function.
// EveryPushButtonRunsACommand also collects its buttons from here, so a new command of this sort
// needs a row.
const Setting kSettings[] = {
    {IDC_VOLTAGE_SELECT_SET, IDC_VOLTAGE_SELECT, Voltage_Select_Setting},
    {IDC_EXTERNAL_12V_SET, IDC_EXTERNAL_12V, EXTERNAL_12V_Power},
    {IDC_BYPASS_SET, IDC_BYPASS, Bypass_Car_Battery_Power},
    {IDC_GPO_1_SET, IDC_GPO_1, GPIO_SetGPO_1},          {IDC_GPO_2_SET, IDC_GPO_2, GPIO_SetGPO_2},
    {IDC_GPO_3_SET, IDC_GPO_3, GPIO_SetGPO_3},          {IDC_GPO_4_SET, IDC_GPO_4, GPIO_SetGPO_4},
    {IDC_GPO_5_SET, IDC_GPO_5, GPIO_SetGPO_5},          {IDC_GPO_6_SET, IDC_GPO_6, GPIO_SetGPO_6},
    {IDC_GPO_7_SET, IDC_GPO_7, GPIO_SetGPO_7},          {IDC_GPO_8_SET, IDC_GPO_8, GPIO_SetGPO_8},
    {IDC_GPIO_DIR_1_SET, IDC_GPIO_DIR_1, GPIO_SetGPIO_Status_1},  {IDC_GPIO_DIR_2_SET, IDC_GPIO_DIR_2, GPIO_SetGPIO_Status_2},
    {IDC_GPIO_DIR_3_SET, IDC_GPIO_DIR_3, GPIO_SetGPIO_Status_3},  {IDC_GPIO_DIR_4_SET, IDC_GPIO_DIR_4, GPIO_SetGPIO_Status_4},
    {IDC_GPIO_DIR_5_SET, IDC_GPIO_DIR_5, GPIO_SetGPIO_Status_5},  {IDC_GPIO_DIR_6_SET, IDC_GPIO_DIR_6, GPIO_SetGPIO_Status_6},
    {IDC_GPIO_DIR_7_SET, IDC_GPIO_DIR_7, GPIO_SetGPIO_Status_7},  {IDC_GPIO_DIR_8_SET, IDC_GPIO_DIR_8, GPIO_SetGPIO_Status_8},
    {IDC_MCU_GPO_1_SET, IDC_MCU_GPO_1, MCU_GPIO_SetGPO_Status_1},
    {IDC_MCU_GPO_2_SET, IDC_MCU_GPO_2, MCU_GPIO_SetGPO_Status_2},
    {IDC_SERIAL_MODE_SET, IDC_SERIAL_MODE, SerialPort_Select},
    {IDC_WAKE_WWAN_SET, IDC_WAKE_WWAN, Wake_On_Wireless_WAN_Switch},
    {IDC_CAN_RESET_SET, IDC_CAN_RESET, CANbus_Reset},
    {IDC_CAN_POWER_RESET_SET, IDC_CAN_POWER_RESET, CANbus_Power_Reset},
    {IDC_WLAN_SET, IDC_WLAN, Module_Wireless_LAN_Switch},
    {IDC_USB13_SET, IDC_USB13, Module_USB2Con_Power_Switch},
    {IDC_USB3_SET, IDC_USB3, Module_USB3Con_Power_Switch},
    {IDC_GPS_SET, IDC_GPS, Module_GPS_Power_Switch},
    {IDC_CN17_SET, IDC_CN17, Module_Wireless_LAN_DIS2_L_Switch},
    {IDC_CN25_SET, IDC_CN25, Module_Wireless_LAN_DIS3_L_Switch},
};

// The expected trace comes from calling the library function directly. The test thus proves that a
// button makes the right call with the right argument; it does not say which register values are
// correct.
TEST_F(CommandsTest, SettingsPassTheChoiceOfTheirList) {
  // The values mix set and clear bits (0x5A is 01011010), so bits that a call keeps when it
  // changes its own show up in the value it writes back.
  const auto registers_half_set = [&] {
    for (int port : {0xED2, 0xED4, 0xED6, 0xED7, 0xED8, 0xEE6, 0xEEA}) {
      board.VBoard_SetRegister(static_cast<uint16_t>(port), 0x5A);
    }
    board.VBoard_SetCmos(0x46, 0xA5);
    board.VBoard_SetCmos(0x48, 0x0C);
  };
  // The last choice of every list, the first, and none (typed over: -1).
  for (const Setting& s : kSettings) {
    const int count = static_cast<int>(entries(s.combo).size());
    // A list of two entries gives the positions 1, 0 and -1.
    for (int position : {count - 1, 0, -1}) {
      SCOPED_TRACE("button " + std::to_string(s.button) + ", position " + std::to_string(position));
      select(s.combo, position);
      mark_fields();
      const auto pressed = press(s.button, registers_half_set);
      EXPECT_EQ(pressed, trace_of(registers_half_set, [&] { s.function(position); }));
      // Two empty traces would compare equal, so a button that did nothing must be caught here.
      EXPECT_FALSE(pressed.empty());
      EXPECT_EQ(changed_fields(), std::vector<int>{}) << "a setting shows nothing";
    }
  }
}

// ---- Readings ---------------------------------------------------------------------

struct Reading {
  int button;
  int (*function)();
  int field;
  // The text for a result of 1, which is not always the good state: for the battery it is "Low
  // voltage".
  const wchar_t* one;
  const wchar_t* zero;
  uint16_t port;  // the register the reading comes from
};

// One row for each button that shows a yes-or-no reading as text. The voltage reading is left to
// tests of its own, since it shows a number and has another error text.
const Reading kReadings[] = {
    {IDC_IGNITION_STATUS, LED_Control_GetIgnition, IDC_IGNITION_TEXT, L"ON", L"OFF", 0xEE0},
    {IDC_BATTERY_STATUS, Car_Battery_GetStatus, IDC_BATTERY_TEXT, L"Low voltage", L"OK", 0xEE0},
    {IDC_GPI_1_READ, GPIO_ReadGPI_1, IDC_GPI_1_TEXT, L"GPI-1 : High", L"GPI-1 : Low", 0xED1},
    {IDC_GPI_2_READ, GPIO_ReadGPI_2, IDC_GPI_2_TEXT, L"GPI-2 : High", L"GPI-2 : Low", 0xED1},
    {IDC_GPI_3_READ, GPIO_ReadGPI_3, IDC_GPI_3_TEXT, L"GPI-3 : High", L"GPI-3 : Low", 0xED1},
    {IDC_GPI_4_READ, GPIO_ReadGPI_4, IDC_GPI_4_TEXT, L"GPI-4 : High", L"GPI-4 : Low", 0xED1},
    {IDC_GPI_5_READ, GPIO_ReadGPI_5, IDC_GPI_5_TEXT, L"GPI-5 : High", L"GPI-5 : Low", 0xED1},
    {IDC_GPI_6_READ, GPIO_ReadGPI_6, IDC_GPI_6_TEXT, L"GPI-6 : High", L"GPI-6 : Low", 0xED1},
    {IDC_GPI_7_READ, GPIO_ReadGPI_7, IDC_GPI_7_TEXT, L"GPI-7 : High", L"GPI-7 : Low", 0xED1},
    {IDC_GPI_8_READ, GPIO_ReadGPI_8, IDC_GPI_8_TEXT, L"GPI-8 : High", L"GPI-8 : Low", 0xED1},
    {IDC_MCU_GPI_1_READ, MCU_GPIO_ReadGPI_Status_1, IDC_MCU_GPI_1_TEXT, L"MCU GPI-1 : High", L"MCU GPI-1 : Low", 0xED8},
    {IDC_MCU_GPI_2_READ, MCU_GPIO_ReadGPI_Status_2, IDC_MCU_GPI_2_TEXT, L"MCU GPI-2 : High", L"MCU GPI-2 : Low", 0xED8},
    {IDC_PANIC_READ, MCU_GPIO_ReadPANIC_Status, IDC_PANIC_TEXT, L"MCU PANIC : High", L"MCU PANIC : Low", 0xED8},
    {IDC_CAN_DATA_LINK_GET, CANbus_Read_Data_link_detect, IDC_CAN_DATA_LINK, L"Data link", L"No data transfer", 0xEEA},
};

TEST_F(CommandsTest, ReadingsShowTheirTextsForOneAndZero) {
  for (const Reading& r : kReadings) {
    // With all bits set or all clear, the bit that a reading looks at is known to be 1 or 0, so
    // the table needs only the port and not the bit.
    for (uint8_t value : {uint8_t{0xFF}, uint8_t{0x00}}) {
      SCOPED_TRACE("button " + std::to_string(r.button) + ", register " + std::to_string(value));
      const auto prepare = [&] { board.VBoard_SetRegister(r.port, value); };
      mark_fields();
      const auto pressed = press(r.button, prepare);
      // Only the accesses of the reference call count here; its result is dropped, and the text is
      // checked against the row instead.
      EXPECT_EQ(pressed, trace_of(prepare, [&] { r.function(); }));
      EXPECT_EQ(text(r.field), value ? r.one : r.zero);
      // Exactly one field may change, so a reading that also wrote into a neighbour's field fails.
      EXPECT_EQ(changed_fields(), std::vector<int>{r.field});
    }
  }
}

TEST_F(CommandsTest, ReadingsShowFunctionErrorWithoutTheDriver) {
  board.VBoard_SetDriverOpen(0);
  // Released after the driver is closed, so that the next call has to bind anew and fails, rather
  // than going on with an existing binding. The trace is then cleared so that the last check
  // covers the clicks alone.
  Library_Release();
  board.VBoard_TraceClear();
  for (const Reading& r : kReadings) {
    click(r.button);
    EXPECT_EQ(text(r.field), L"Function Error") << r.button;
  }
  click(IDC_VOLTAGE_GET);
  EXPECT_EQ(text(IDC_VOLTAGE_VALUE), L"Error!!!");
  EXPECT_EQ(board.accesses(), std::vector<std::string>{});
}

// ---- Commands of more than one step -------------------------------------------------

TEST_F(CommandsTest, WatchdogSetWritesTheTimeoutBeforeTheEnableBit) {
  struct Case {
    int enable, time;
  };
  // The -1 cases leave one list without a choice: the command must pass the -1 on rather than skip
  // the call or put in a default.
  for (const Case c : {Case{1, 8}, Case{0, 0}, Case{-1, 3}, Case{1, -1}}) {
    SCOPED_TRACE(std::to_string(c.enable) + " " + std::to_string(c.time));
    select(IDC_WDT_ENABLE, c.enable);
    select(IDC_WDT_TIME, c.time);
    const auto prepare = [&] { board.VBoard_SetRegister(0xEE5, 0x43); };
    // Traces are compared in order, so the two calls swapped would fail even though both were
    // made.
    EXPECT_EQ(press(IDC_WDT_SET, prepare), trace_of(prepare, [&] {
                WDT_Time_Setting(c.time);
                WDT_Switch(c.enable);
              }));
  }
  mark_fields();
  const auto prepare = [] {};
  EXPECT_EQ(press(IDC_WDT_CLEAR, prepare), trace_of(prepare, [] { WDT_Clear_Timer(); }));
  EXPECT_EQ(changed_fields(), std::vector<int>{});
}

TEST_F(CommandsTest, SimSetRefusesTheExternalCardWithSlotTwo) {
  struct Case {
    int source, slot;
  };
  // Every pair but source 1 with slot 1 goes through to the library, also slot 1 without a chosen
  // source.
  for (const Case c : {Case{1, 0}, Case{0, 1}, Case{0, 0}, Case{-1, 1}}) {
    SCOPED_TRACE(std::to_string(c.source) + " " + std::to_string(c.slot));
    select(IDC_SIM_SOURCE, c.source);
    select(IDC_SIM_SLOT, c.slot);
    const auto prepare = [&] { board.VBoard_SetRegister(0xEE6, 0x3C); };
    EXPECT_EQ(press(IDC_SIM_SET, prepare),
              trace_of(prepare, [&] { SIM_CARD_Switch_Internal_or_External(c.source, c.slot); }));
  }
  // None of the pairs above may have raised a message box; this also makes the count of one below
  // belong to the refused pair.
  EXPECT_TRUE(boxes.empty());

  select(IDC_SIM_SOURCE, 1);
  select(IDC_SIM_SLOT, 1);
  mark_fields();
  EXPECT_EQ(press(IDC_SIM_SET, [] {}), std::vector<std::string>{}) << "no library call";
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, window());
  EXPECT_EQ(boxes[0].text, L"When select External SIM CARD, can't select SIM CARD 2.");
  EXPECT_EQ(boxes[0].title, ApplicationName());
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK | MB_ICONWARNING));
  EXPECT_EQ(changed_fields(), std::vector<int>{});
}

TEST_F(CommandsTest, PowerDelaysPassEnableThenDelay) {
  struct Case {
    int button, enable_list, delay_list, enable, delay;
    void (*function)(int, int);
  };
  // The first row, 1 and 7, is the one that reveals swapped arguments; with 0 and 0 a swap would
  // not show.
  for (const Case c : {Case{IDC_POWER_ON_SET, IDC_POWER_ON_ENABLE, IDC_POWER_ON_TIME, 1, 7, Power_On_Delay_Setting},
                       Case{IDC_POWER_OFF_SET, IDC_POWER_OFF_ENABLE, IDC_POWER_OFF_TIME, 0, 0, Power_Off_Delay_Setting}}) {
    SCOPED_TRACE(c.button);
    select(c.enable_list, c.enable);
    select(c.delay_list, c.delay);
    const auto prepare = [&] { board.VBoard_SetRegister(0xEE7, 0x9B); };
    EXPECT_EQ(press(c.button, prepare), trace_of(prepare, [&] { c.function(c.enable, c.delay); }));
  }
}

TEST_F(CommandsTest, RtcWakeUpTakesHourAndMinuteAsFieldNumbers) {
  select(IDC_WAKE_RTC, 1);
  set_text(IDC_WAKE_HOUR, L"7");
  set_text(IDC_WAKE_MINUTE, L"45");
  const auto prepare = [] {};
  EXPECT_EQ(press(IDC_WAKE_RTC_SET, prepare), trace_of(prepare, [] { Wake_On_RTC_Switch_Setting(1, 7, 45); }));

  // The hour and minute texts reach the board's wake-time registers as field numbers.
  struct Case {
    const wchar_t* text;
    int value;
  };
  // Leading blanks and a sign are accepted, reading stops at the first other character, and the
  // registers keep the low byte: 300 is 0x12C, which leaves 0x2C or 44, and -1 leaves 255. Numbers
  // too large for an int also end at 255, the low byte of the largest int, 0x7FFFFFFF; for the
  // 40-digit text, mere wrapping would leave 210.
  const Case cases[] = {{L"  12abc", 12}, {L"+5", 5}, {L"abc", 0}, {L"", 0}, {L"300", 44},
                        {L"-1", 255}, {L"99999999999", 255},
                        {L"1234567890123456789012345678901234567890", 255}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& hour = cases[i];
    // A shift of 3 among the 8 cases uses each text once as hour and once as minute, and always
    // pairs two different values, such as 12 with 0 or 5 with 44, so hour and minute swapped would
    // show.
    const Case& minute = cases[(i + 3) % std::size(cases)];
    SCOPED_TRACE(narrow(hour.text) + " / " + narrow(minute.text));
    set_text(IDC_WAKE_HOUR, hour.text);
    set_text(IDC_WAKE_MINUTE, minute.text);
    // 0x99 is 153, which no case expects, so a register that was not written cannot pass.
    board.VBoard_SetRegister(0xEEE, 0x99);
    board.VBoard_SetRegister(0xEEF, 0x99);
    click(IDC_WAKE_RTC_SET);
    EXPECT_EQ(board.VBoard_GetRegister(0xEEE), hour.value);
    EXPECT_EQ(board.VBoard_GetRegister(0xEEF), minute.value);
    EXPECT_EQ(text(IDC_WAKE_HOUR), hour.text) << "the field keeps what was typed";
  }
}

// Records every text that a text field is given.
std::vector<std::wstring> g_texts_set;
// The field's own window procedure while record_texts stands in for it; it must be set before
// record_texts handles a message.
WNDPROC g_edit_proc = nullptr;
LRESULT CALLBACK record_texts(HWND w, UINT message, WPARAM wparam, LPARAM lparam) {
  // The text is copied because the pointer need not stay valid once the message has been handled.
  if (message == WM_SETTEXT) g_texts_set.emplace_back(reinterpret_cast<const wchar_t*>(lparam));
  return CallWindowProcW(g_edit_proc, w, message, wparam, lparam);
}

// Puts record_texts in front of the field's own procedure, since the field's final text could not
// show that it was emptied first.
TEST_F(CommandsTest, VoltageGetEmptiesTheFieldThenShowsVolts) {
  g_edit_proc = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(item(IDC_VOLTAGE_VALUE), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&record_texts)));
  struct Case {
    uint16_t tenths;
    const wchar_t* text;
  };
  // The board measures in tenths of a volt: 125 is 12.5 V. 0xFFFF is 65535 and must show as 6553.5
  // V, so the value may not be taken as a signed 16-bit number.
  for (const Case c : {Case{5, L"0.5 V"}, Case{0, L"0.0 V"}, Case{125, L"12.5 V"},
                       Case{0xFFFF, L"6553.5 V"}}) {
    SCOPED_TRACE(c.tenths);
    mark_fields();
    // Cleared after the marking, so that only texts set by the command itself are recorded.
    g_texts_set.clear();
    const auto prepare = [&] {
      board.VBoard_SetMeasurementTime(0);
      board.VBoard_SetMeasuredVoltage(c.tenths);
    };
    EXPECT_EQ(press(IDC_VOLTAGE_GET, prepare), trace_of(prepare, [] { Voltage_Get_Value(); }));
    EXPECT_EQ(g_texts_set, (std::vector<std::wstring>{L"", c.text}));
    EXPECT_EQ(changed_fields(), std::vector<int>{IDC_VOLTAGE_VALUE});
  }
  // The field gets its own procedure back before the fixture takes the window down.
  SetWindowLongPtrW(item(IDC_VOLTAGE_VALUE), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(g_edit_proc));
}

TEST_F(CommandsTest, EventRecordClearPausesThenReadsThePanicLatch) {
  // The field is first brought to High, so the Low seen later must come from the clear command.
  board.VBoard_TriggerPanic();
  click(IDC_PANIC_READ);
  EXPECT_EQ(text(IDC_PANIC_TEXT), L"MCU PANIC : High");

  const auto prepare = [&] { board.VBoard_TriggerPanic(); };
  const auto pressed = press(IDC_PANIC_CLEAR, prepare);
  // Copied now, because the trace_of below records the reference call on the same board and this
  // press would be lost.
  const auto trace = board.trace();
  EXPECT_EQ(pressed, trace_of(prepare, [] {
              MCU_GPIO_PANIC_Status_Clear();
              MCU_GPIO_ReadPANIC_Status();
            }));
  EXPECT_EQ(text(IDC_PANIC_TEXT), L"MCU PANIC : Low");
  // Guards the index size() - 2 below, which would wrap around on a shorter trace.
  ASSERT_GE(trace.size(), 2u);
  // The last entry is the second read of the latch and the one before it belongs to the clearing,
  // so the pause lies between these two.
  EXPECT_GE(VirtualBoard::gap_ms(trace[trace.size() - 2], trace.back()), 490.0)
      << "the latch is read again after the pause";
}

TEST_F(CommandsTest, EveryPushButtonRunsACommand) {
  // The 53 buttons of the layout, each of them bound to a command of the table.
  std::vector<int> buttons;
  for (const Setting& s : kSettings) buttons.push_back(s.button);
  for (const Reading& r : kReadings) buttons.push_back(r.button);
  // The commands that fit neither table: 31 settings, 14 readings and these 8 make the 53.
  for (int b : {IDC_WDT_SET, IDC_WDT_CLEAR, IDC_SIM_SET, IDC_POWER_ON_SET, IDC_POWER_OFF_SET,
                IDC_WAKE_RTC_SET, IDC_VOLTAGE_GET, IDC_PANIC_CLEAR}) {
    buttons.push_back(b);
  }
  std::sort(buttons.begin(), buttons.end());
  // A copy, so that it can be sorted; the order of the program's own table is then of no account.
  std::vector<int> table(utility::command_buttons().begin(), utility::command_buttons().end());
  std::sort(table.begin(), table.end());
  EXPECT_EQ(table, buttons);
  // After sorting, equal numbers stand side by side. The comparison above would not notice a
  // button listed twice on both sides.
  EXPECT_EQ(std::adjacent_find(buttons.begin(), buttons.end()), buttons.end());
}

}  // namespace
}  // namespace quarnel::test
