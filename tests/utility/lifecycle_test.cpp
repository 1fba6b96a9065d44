// The window's life: the panel as it opens for every input-voltage type and data-link
// state, the start-up box when the driver cannot be bound, and every way of closing,
// each releasing the board I/O library exactly once.
#include "CQUARNEL_IO_UtilityApp.hpp"
#include "resource.h"
#include "window_fixture.hpp"

namespace quarnel::test {
namespace {

// Each row describes one combo box: its control id, its entries from top to bottom, and the
// zero-based index of the entry selected when the panel opens.
struct List {
  int combo;
  std::vector<std::wstring> entries;
  int selected;
};

const std::vector<std::wstring> kDisableEnable = {L"Disable", L"Enable"};
const std::vector<std::wstring> kDirection = {L"GPI", L"GPO"};
const std::vector<std::wstring> kReset = {L"Don't care", L"Reset"};

// The rows copy the shared vectors above during static initialisation, so those must stay defined
// before this table. IDC_VOLTAGE_SELECT is left out because its entries depend on the
// input-voltage type; InputVoltageGroupForEveryType covers it. Each row is looked up by id, so row
// order carries no meaning here.
const List kLists[] = {
    {IDC_WDT_ENABLE, kDisableEnable, 0},
    {IDC_WDT_TIME, {L"1 sec", L"2 sec", L"4 sec", L"8 sec", L"16 sec", L"32 sec", L"64 sec", L"128 sec", L"256 sec"}, 0},
    {IDC_SIM_SOURCE, {L"Internal SIM CARD", L"External SIM CARD"}, 0},
    {IDC_SIM_SLOT, {L"SIM Card 1", L"SIM Card 2"}, 0},
    {IDC_WLAN, kDisableEnable, 1},
    {IDC_EXTERNAL_12V, kDisableEnable, 1},
    {IDC_BYPASS, kDisableEnable, 1},
    {IDC_WAKE_WWAN, kDisableEnable, 0},
    {IDC_WAKE_RTC, kDisableEnable, 0},
    {IDC_SERIAL_MODE, {L"RS-422", L"RS-485"}, 1},
    {IDC_POWER_ON_ENABLE, kDisableEnable, 0},
    {IDC_POWER_ON_TIME, {L"10 sec", L"30 sec", L"1 min", L"5 min", L"10 min", L"15 min", L"30 min", L"1 hour"}, 0},
    {IDC_POWER_OFF_ENABLE, kDisableEnable, 0},
    {IDC_POWER_OFF_TIME, {L"20 sec", L"1 min", L"5 min", L"10 min", L"30 min", L"1 hour", L"6 hour", L"18 hour"}, 0},
    {IDC_CAN_RESET, kReset, 0},
    {IDC_CAN_POWER_RESET, kReset, 0},
    {IDC_GPO_1, {L"GPO 1 Low", L"GPO 1 High"}, 0},
    {IDC_GPO_2, {L"GPO 2 Low", L"GPO 2 High"}, 0},
    {IDC_GPO_3, {L"GPO 3 Low", L"GPO 3 High"}, 0},
    {IDC_GPO_4, {L"GPO 4 Low", L"GPO 4 High"}, 0},
    {IDC_GPO_5, {L"GPO 5 Low", L"GPO 5 High"}, 0},
    {IDC_GPO_6, {L"GPO 6 Low", L"GPO 6 High"}, 0},
    {IDC_GPO_7, {L"GPO 7 Low", L"GPO 7 High"}, 0},
    {IDC_GPO_8, {L"GPO 8 Low", L"GPO 8 High"}, 0},
    {IDC_GPIO_DIR_1, kDirection, 0},
    {IDC_GPIO_DIR_2, kDirection, 0},
    {IDC_GPIO_DIR_3, kDirection, 0},
    {IDC_GPIO_DIR_4, kDirection, 0},
    {IDC_GPIO_DIR_5, kDirection, 1},
    {IDC_GPIO_DIR_6, kDirection, 1},
    {IDC_GPIO_DIR_7, kDirection, 1},
    {IDC_GPIO_DIR_8, kDirection, 1},
    {IDC_CN17, {L"OFF", L"ON"}, 1},
    {IDC_CN25, {L"OFF", L"ON"}, 1},
    {IDC_USB13, kDisableEnable, 1},
    {IDC_USB3, kDisableEnable, 1},
    {IDC_GPS, kDisableEnable, 1},
    {IDC_MCU_GPO_1, {L"MCU GPO 1 Low", L"MCU GPO 1 High"}, 0},
    {IDC_MCU_GPO_2, {L"MCU GPO 2 Low", L"MCU GPO 2 High"}, 0},
};

using LifecycleTest = UtilityWindowTest;

TEST_F(LifecycleTest, ListsOpenWithTheirEntriesAndFixedChoices) {
  // The type has to be on the board before open(), because the panel reads it once while it is
  // being filled.
  board.VBoard_SetInputVoltageType(2);
  open();
  for (const List& l : kLists) {
    EXPECT_EQ(entries(l.combo), l.entries) << l.combo;
    EXPECT_EQ(selection(l.combo), l.selected) << l.combo;
  }
  // Nothing but the two start-up readings touches the board while the panel opens.
  for (int id : {IDC_IGNITION_TEXT, IDC_BATTERY_TEXT, IDC_VOLTAGE_VALUE, IDC_WAKE_HOUR,
                 IDC_WAKE_MINUTE, IDC_GPI_1_TEXT, IDC_GPI_6_TEXT, IDC_GPI_7_TEXT, IDC_GPI_8_TEXT,
                 IDC_MCU_GPI_1_TEXT, IDC_MCU_GPI_2_TEXT, IDC_PANIC_TEXT}) {
    // An empty text shows that no command has run yet. The voltage type and data-link fields are
    // not in this list, since opening the panel fills them.
    EXPECT_EQ(text(id), L"") << id;
  }
  EXPECT_TRUE(boxes.empty());
}

// Each row starts from a closed window, a released library and a reset board, because the group is
// set up only while the panel opens and a binding kept from the previous row would hide the new
// driver state.
TEST_F(LifecycleTest, InputVoltageGroupForEveryType) {
  struct Case {
    int type;  // -1: driver not open
    std::wstring text;
    std::vector<std::wstring> choices;
    bool selectable;
  };
  const Case cases[] = {
      {0, L"9V~36V", {}, false},
      {1, L"9V~36V", {}, false},
      {2, L"24V", {L"23V 21V", L"24V 22V", L"25V 22V", L"25V 23V"}, true},
      {3, L"12V", {L"11.5V 10.5V", L"12.0V 11.0V", L"12.5V 11.0V", L"12.5V 11.5V"}, true},
      {-1, L"Unknown", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    close();
    Library_Release();
    board.VBoard_Reset();
    if (c.type >= 0) {
      // The type sits in this CMOS byte from bit 2 upward, so type 2 is stored as 2 << 2 = 0x08
      // and type 3 as 0x0C.
      board.VBoard_SetCmos(0x48, static_cast<uint8_t>(c.type << 2));
    } else {
      board.VBoard_SetDriverOpen(0);
    }
    open();
    EXPECT_EQ(text(IDC_VOLTAGE_TYPE), c.text);
    EXPECT_EQ(entries(IDC_VOLTAGE_SELECT), c.choices);
    // A combo box without entries has no selection and reports -1; a filled one opens on its first
    // pair.
    EXPECT_EQ(selection(IDC_VOLTAGE_SELECT), c.choices.empty() ? -1 : 0);
    EXPECT_EQ(IsWindowEnabled(item(IDC_VOLTAGE_SELECT)) != FALSE, c.selectable);
    EXPECT_EQ(IsWindowEnabled(item(IDC_VOLTAGE_SELECT_SET)) != FALSE, c.selectable);
    EXPECT_TRUE(IsWindowEnabled(item(IDC_VOLTAGE_GET)));
    EXPECT_EQ(text(IDC_VOLTAGE_VALUE), L"");
    // The row without a driver raises the start-up box, which is not the subject here, so whatever
    // was recorded is dropped.
    boxes.clear();
  }
}

TEST_F(LifecycleTest, DataLinkReadAtStart) {
  struct Case {
    int link;  // -1: driver not open
    const wchar_t* text;
  };
  // The reading has three outcomes: 1 and 0 have texts of their own, and a driver that is not open
  // gives the error text.
  for (const Case c : {Case{1, L"Data link"}, Case{0, L"No data transfer"}, Case{-1, L"Function Error"}}) {
    close();
    Library_Release();
    board.VBoard_Reset();
    if (c.link >= 0) {
      board.VBoard_SetCanDataLink(c.link);
    } else {
      board.VBoard_SetDriverOpen(0);
    }
    open();
    EXPECT_EQ(text(IDC_CAN_DATA_LINK), c.text) << c.link;
  }
}

TEST_F(LifecycleTest, InitialLibraryFailedOnceBeforeThePanelIsFilled) {
  board.VBoard_SetDriverOpen(0);
  open();
  // This must be an ASSERT, since the lines below index boxes[0] and would read past the end if no
  // box had been recorded.
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].owner, window());
  EXPECT_EQ(boxes[0].text, L"Initial Library failed!!!");
  EXPECT_EQ(boxes[0].title, ApplicationName());
  EXPECT_EQ(ApplicationName(), L"utility_tests");
  EXPECT_EQ(boxes[0].type, static_cast<UINT>(MB_OK)) << "OK and no icon";
  // The box records how many entries the first list held when it appeared. Zero then and two
  // afterwards together pin the order: box first, filling second.
  EXPECT_EQ(boxes[0].entries_of_first_list, 0) << "shown before the panel is filled";
  EXPECT_EQ(entries(IDC_WDT_ENABLE).size(), 2u) << "and the panel is filled after it";

  // Nothing is disabled but the input-voltage choice.
  for (HWND c = GetWindow(window(), GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) {
    // The walk covers every direct child of the window, so a newly added control that opens
    // disabled fails here until the condition names it.
    const int id = GetDlgCtrlID(c);
    EXPECT_EQ(IsWindowEnabled(c) != FALSE, id != IDC_VOLTAGE_SELECT && id != IDC_VOLTAGE_SELECT_SET) << id;
  }
  EXPECT_EQ(text(IDC_VOLTAGE_TYPE), L"Unknown");
  EXPECT_EQ(text(IDC_CAN_DATA_LINK), L"Function Error");

  // With the driver still not open, commands go on failing quietly.
  click(IDC_IGNITION_STATUS);
  EXPECT_EQ(text(IDC_IGNITION_TEXT), L"Function Error");
  // The count is still one, so the failed command reported itself in its text field and raised no
  // second box.
  EXPECT_EQ(boxes.size(), 1u);
}

// ---- Closing --------------------------------------------------------------------
// The window runs modally here, as in the program; a thread timer, dispatched by the
// modal loop, acts on it once it is up. The count of Library_Release calls comes from
// the fixture's hook, which passes each call on to the library; that the library
// really let go shows when the next call binds the driver again.

enum class Close { SystemMenuClose, CloseMessage, Escape, EnterInTextField, EnterInList, EnterOnButtonThenEscape };
// A timer callback takes no user data, so the test passes its choice through these globals and
// must set them before the modal loop starts. The loop dispatches the callback on the same thread,
// so no locking is needed.
Close g_close;
int g_step = 0;
std::wstring g_ignition_after_enter;

void CALLBACK act_on_window(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND dlg = find_dialog(L"QUARNEL_IO_Utility");
  // The dialog may not be up at the first tick. Returning without killing the timer makes it try
  // again at the next one.
  if (dlg == nullptr) return;
  const auto key = [&](int id, WPARAM vk) {
    HWND control = GetDlgItem(dlg, id);
    // Focus is moved with a sent message so that it has settled before the keys arrive. The keys
    // are posted because Escape and Enter get their dialog meaning in the message loop, which a
    // sent key would bypass.
    SendMessageW(dlg, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
    PostMessageW(control, WM_KEYDOWN, vk, 1);
    PostMessageW(control, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001LL));
  };
  switch (g_close) {
    case Close::SystemMenuClose:
      PostMessageW(dlg, WM_SYSCOMMAND, SC_CLOSE, 0);
      break;
    case Close::CloseMessage:
      PostMessageW(dlg, WM_CLOSE, 0, 0);
      break;
    case Close::Escape:
      key(IDC_IGNITION_STATUS, VK_ESCAPE);
      break;
    case Close::EnterInTextField:
      key(IDC_WAKE_HOUR, VK_RETURN);
      break;
    case Close::EnterInList:
      key(IDC_CAN_RESET, VK_RETURN);
      break;
    case Close::EnterOnButtonThenEscape:
      // This case needs two ticks. The first presses Enter and returns with the timer still
      // running; the second reads the result and closes the window, leaving g_step at 2.
      if (g_step++ == 0) {
        key(IDC_IGNITION_STATUS, VK_RETURN);  // presses "Ignition Status"; the window stays
        return;
      }
      {
        wchar_t shown[64] = {};
        // The text is copied out now because the control no longer exists once DoModal returns.
        GetWindowTextW(GetDlgItem(dlg, IDC_IGNITION_TEXT), shown, 64);
        g_ignition_after_enter = shown;
      }
      key(IDC_IGNITION_STATUS, VK_ESCAPE);
      break;
  }
  // One action is enough; a timer left running would act on the dialog again while it closes.
  KillTimer(nullptr, timer);
}

TEST_F(LifecycleTest, EveryWayOfClosingReleasesTheLibraryOnce) {
  struct Case {
    Close how;
    const char* name;
    INT_PTR result;
  };
  const Case cases[] = {
      {Close::SystemMenuClose, "system menu Close / close box", IDCANCEL},
      {Close::CloseMessage, "WM_CLOSE (Alt+F4)", IDCANCEL},
      {Close::Escape, "Escape", IDCANCEL},
      {Close::EnterInTextField, "Enter in a text field", IDOK},
      {Close::EnterInList, "Enter in a list's text part", IDOK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on across rows, so it is zeroed to make the check below count this closing
    // alone.
    release_count() = 0;
    g_close = c.how;
    // With no window given, the system picks the timer id, so the returned value is needed to kill
    // it. The timer must be set before DoModal, which blocks until the window closes.
    const UINT_PTR timer = SetTimer(nullptr, 0, 100, &act_on_window);
    CQUARNEL_IO_UtilityDlg dlg;
    EXPECT_EQ(dlg.DoModal(), c.result);
    // The callback has normally killed the timer already and this call then does nothing. It
    // matters if DoModal returns before the callback acted, when the timer would run on into the
    // next row.
    KillTimer(nullptr, timer);
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(dlg.GetSafeHwnd(), nullptr);
    const uint32_t queries = board.VBoard_OpenQueries();
    LED_Control_GetIgnition();
    // A library still holding the driver would answer without a new open query, so exactly one
    // more shows that the release took effect.
    EXPECT_EQ(board.VBoard_OpenQueries(), queries + 1) << "the driver binds again after the release";
  }
}

TEST_F(LifecycleTest, EnterOnAPushButtonPressesIt) {
  board.VBoard_SetIgnition(1);
  g_close = Close::EnterOnButtonThenEscape;
  g_step = 0;
  // Clearing the text keeps a result left by an earlier run from satisfying the check.
  g_ignition_after_enter.clear();
  const UINT_PTR timer = SetTimer(nullptr, 0, 100, &act_on_window);
  CQUARNEL_IO_UtilityDlg dlg;
  EXPECT_EQ(dlg.DoModal(), IDCANCEL);
  KillTimer(nullptr, timer);
  // The second step is reached only if the dialog is still found after Enter, so 2 proves that
  // Enter did not close it.
  EXPECT_EQ(g_step, 2) << "the window stayed open after Enter";
  EXPECT_EQ(g_ignition_after_enter, L"ON");
  EXPECT_EQ(releases, 1);
}

TEST_F(LifecycleTest, StartUpRunsTheWindowAndEnds) {
  g_close = Close::Escape;
  const UINT_PTR timer = SetTimer(nullptr, 0, 100, &act_on_window);
  CQUARNEL_IO_UtilityApp app;
  // InitInstance runs the dialog to its end and returns FALSE, which tells MFC to exit instead of
  // entering the main message loop.
  EXPECT_FALSE(app.InitInstance()) << "the program ends when the window closes";
  KillTimer(nullptr, timer);
  EXPECT_EQ(app.m_pMainWnd, nullptr);
  EXPECT_EQ(releases, 1);
  EXPECT_EQ(find_dialog(L"QUARNEL_IO_Utility"), nullptr);
}

}  // namespace
}  // namespace quarnel::test
