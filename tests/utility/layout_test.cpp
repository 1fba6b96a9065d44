// The main window's frame and layout. The panel's layout is written once below, group
// by group, in dialog units. Two checks hang on it:
//  - the window's template (the layout resource the program loads) against the table:
//    every control's number, kind, style, caption, position and size, and nothing more;
//  - the window as the dialog manager built it against that template: each control
//    where its template item puts it, with its class, style and caption.
// A control moved, resized, renamed or restyled in the resource script fails the
// first; one that the program's code moves or changes after creating it fails the
// second. Then the tab order, the frame, the system menu, the icons and the About box.
#include <algorithm>
#include <cstdint>
#include <set>

#include "resource.h"
#include "window_fixture.hpp"

namespace quarnel::test {
namespace {

enum class Kind { Button, Edit, Combo, Label, Group };

// The window class and the whole style of each kind, in the order of Kind: visible,
// enabled, and nothing that the panel does not ask for (no default push button, no
// read-only or digits-only field, no sorted list).
struct KindOfControl {
  std::wstring window_class;
  DWORD style;
};
constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
const KindOfControl kKinds[] = {
    {L"Button", kChild | WS_TABSTOP | BS_PUSHBUTTON},
    {L"Edit", kChild | WS_TABSTOP | WS_BORDER | ES_LEFT | ES_AUTOHSCROLL},
    {L"ComboBox", kChild | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWN},
    {L"Static", kChild | WS_GROUP | SS_LEFT},
    {L"Button", kChild | BS_GROUPBOX},
};
const KindOfControl& kind_of(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

struct Control {
  int id;  // IDC_STATIC: labels and group boxes, found by caption
  Kind kind;
  std::wstring caption;
  int x, y, w, h;  // combo boxes: h is the height of the opened list
};

// Every line of the group "GPIO Setting": three columns of a list or field over its
// push button, at x 84 (output), 142 (input) and 200 (direction), all 52 units wide.
struct GpioLine {
  int output_list, output_set, input_field, input_read, direction_list, direction_set;
  int y, button_y, output_list_h, direction_list_h;
};

const GpioLine kGpioLines[] = {
    {IDC_GPO_1, IDC_GPO_1_SET, IDC_GPI_1_TEXT, IDC_GPI_1_READ, IDC_GPIO_DIR_1, IDC_GPIO_DIR_1_SET, 20, 37, 429, 431},
    {IDC_GPO_2, IDC_GPO_2_SET, IDC_GPI_2_TEXT, IDC_GPI_2_READ, IDC_GPIO_DIR_2, IDC_GPIO_DIR_2_SET, 55, 72, 396, 396},
    {IDC_GPO_3, IDC_GPO_3_SET, IDC_GPI_3_TEXT, IDC_GPI_3_READ, IDC_GPIO_DIR_3, IDC_GPIO_DIR_3_SET, 90, 107, 361, 359},
    {IDC_GPO_4, IDC_GPO_4_SET, IDC_GPI_4_TEXT, IDC_GPI_4_READ, IDC_GPIO_DIR_4, IDC_GPIO_DIR_4_SET, 125, 143, 321, 323},
    {IDC_GPO_5, IDC_GPO_5_SET, IDC_GPI_5_TEXT, IDC_GPI_5_READ, IDC_GPIO_DIR_5, IDC_GPIO_DIR_5_SET, 161, 178, 287, 286},
    {IDC_GPO_6, IDC_GPO_6_SET, IDC_GPI_6_TEXT, IDC_GPI_6_READ, IDC_GPIO_DIR_6, IDC_GPIO_DIR_6_SET, 197, 213, 244, 252},
    {IDC_GPO_7, IDC_GPO_7_SET, IDC_GPI_7_TEXT, IDC_GPI_7_READ, IDC_GPIO_DIR_7, IDC_GPIO_DIR_7_SET, 232, 249, 227, 225},
    {IDC_GPO_8, IDC_GPO_8_SET, IDC_GPI_8_TEXT, IDC_GPI_8_READ, IDC_GPIO_DIR_8, IDC_GPIO_DIR_8_SET, 268, 286, 192, 192},
};

std::vector<Control> panel_layout() {
  std::vector<Control> layout = {
      {IDC_STATIC, Kind::Group, L"Status", 7, 7, 67, 81},
      {IDC_IGNITION_STATUS, Kind::Button, L"Ignition Status", 12, 17, 56, 16},
      {IDC_IGNITION_TEXT, Kind::Edit, L"", 12, 36, 56, 12},
      {IDC_BATTERY_STATUS, Kind::Button, L"Battery Status", 12, 53, 56, 16},
      {IDC_BATTERY_TEXT, Kind::Edit, L"", 12, 72, 56, 12},

      {IDC_STATIC, Kind::Group, L"Input Voltage", 7, 91, 67, 100},
      {IDC_VOLTAGE_TYPE, Kind::Edit, L"", 16, 104, 48, 12},
      {IDC_VOLTAGE_SELECT, Kind::Combo, L"", 16, 121, 48, 197},
      {IDC_VOLTAGE_SELECT_SET, Kind::Button, L"Set", 16, 138, 48, 14},
      {IDC_VOLTAGE_VALUE, Kind::Edit, L"", 20, 156, 40, 14},
      {IDC_VOLTAGE_GET, Kind::Button, L"Get", 16, 174, 50, 14},

      {IDC_STATIC, Kind::Group, L"Output Power", 7, 195, 67, 109},
      {IDC_STATIC, Kind::Label, L"External +12V", 17, 205, 47, 8},
      {IDC_EXTERNAL_12V, Kind::Combo, L"", 14, 216, 52, 207},
      {IDC_EXTERNAL_12V_SET, Kind::Button, L"Set", 14, 233, 52, 13},
      {IDC_STATIC, Kind::Label, L"Bypass Car\r\nBattery Power", 18, 250, 47, 18},
      {IDC_BYPASS, Kind::Combo, L"", 14, 271, 52, 70},
      {IDC_BYPASS_SET, Kind::Button, L"Set", 14, 288, 52, 13},

      {IDC_STATIC, Kind::Group, L"GPIO Setting", 79, 7, 178, 297},

      {IDC_STATIC, Kind::Group, L"MCU GPIO Setting", 262, 7, 82, 297},
      {IDC_MCU_GPO_1, Kind::Combo, L"", 267, 19, 71, 433},
      {IDC_MCU_GPO_1_SET, Kind::Button, L"MCU GPO 1 Set", 267, 36, 71, 22},
      {IDC_MCU_GPO_2, Kind::Combo, L"", 267, 70, 71, 385},
      {IDC_MCU_GPO_2_SET, Kind::Button, L"MCU GPO 2 Set", 267, 87, 71, 22},
      {IDC_MCU_GPI_1_TEXT, Kind::Edit, L"", 267, 122, 71, 12},
      {IDC_MCU_GPI_1_READ, Kind::Button, L"MCU GPI 1 Read", 267, 138, 71, 22},
      {IDC_MCU_GPI_2_TEXT, Kind::Edit, L"", 267, 172, 71, 12},
      {IDC_MCU_GPI_2_READ, Kind::Button, L"MCU GPI 2 Read", 267, 188, 71, 22},
      {IDC_PANIC_TEXT, Kind::Edit, L"", 267, 224, 71, 12},
      {IDC_PANIC_READ, Kind::Button, L"Event Button Read", 267, 241, 71, 22},
      {IDC_PANIC_CLEAR, Kind::Button, L"Event Record Clear", 267, 268, 71, 22},

      {IDC_STATIC, Kind::Group, L"WDT Setting", 349, 7, 87, 109},
      {IDC_WDT_ENABLE, Kind::Combo, L"", 367, 21, 52, 315},
      {IDC_WDT_TIME, Kind::Combo, L"", 367, 39, 52, 297},
      {IDC_WDT_SET, Kind::Button, L"Set", 367, 58, 52, 22},
      {IDC_WDT_CLEAR, Kind::Button, L"Clear Timer", 367, 85, 52, 22},

      {IDC_STATIC, Kind::Group, L"WWAN Module", 349, 124, 87, 106},
      {IDC_STATIC, Kind::Label, L"Mini-PCIe CN27", 369, 138, 50, 8},
      {IDC_SIM_SOURCE, Kind::Combo, L"", 354, 149, 78, 431},
      {IDC_STATIC, Kind::Label, L"Mini-PCIe CN26", 369, 169, 50, 8},
      {IDC_SIM_SLOT, Kind::Combo, L"", 354, 180, 78, 415},
      {IDC_SIM_SET, Kind::Button, L"Set", 368, 201, 52, 22},

      {IDC_STATIC, Kind::Group, L"RS422/RS485", 349, 240, 87, 64},
      {IDC_SERIAL_MODE, Kind::Combo, L"", 367, 257, 52, 226},
      {IDC_SERIAL_MODE_SET, Kind::Button, L"Set", 367, 275, 52, 22},

      {IDC_STATIC, Kind::Group, L"Power On Delay Time", 441, 7, 78, 71},
      {IDC_POWER_ON_ENABLE, Kind::Combo, L"", 456, 21, 48, 432},
      {IDC_POWER_ON_TIME, Kind::Combo, L"", 456, 38, 48, 415},
      {IDC_POWER_ON_SET, Kind::Button, L"Set", 456, 55, 48, 17},

      {IDC_STATIC, Kind::Group, L"Power Off Delay Time", 441, 83, 78, 69},
      {IDC_POWER_OFF_ENABLE, Kind::Combo, L"", 456, 96, 48, 334},
      {IDC_POWER_OFF_TIME, Kind::Combo, L"", 456, 114, 48, 309},
      {IDC_POWER_OFF_SET, Kind::Button, L"Set", 456, 131, 48, 16},

      {IDC_STATIC, Kind::Group, L"Wake Up Function", 441, 157, 78, 147},
      {IDC_STATIC, Kind::Label, L"3G", 475, 169, 10, 8},
      {IDC_WAKE_WWAN, Kind::Combo, L"", 456, 180, 48, 422},
      {IDC_WAKE_WWAN_SET, Kind::Button, L"Set", 456, 197, 48, 14},
      {IDC_STATIC, Kind::Label, L"RTC", 473, 217, 14, 8},
      {IDC_WAKE_RTC, Kind::Combo, L"", 456, 228, 48, 356},
      {IDC_STATIC, Kind::Label, L"User Hour", 448, 246, 33, 8},
      {IDC_WAKE_HOUR, Kind::Edit, L"", 492, 244, 21, 12},
      {IDC_STATIC, Kind::Label, L"User Minute", 448, 260, 39, 8},
      {IDC_WAKE_MINUTE, Kind::Edit, L"", 492, 258, 21, 12},
      {IDC_WAKE_RTC_SET, Kind::Button, L"Set", 456, 273, 52, 22},

      {IDC_STATIC, Kind::Group, L"CAN Bus Setting", 524, 7, 80, 201},
      {IDC_STATIC, Kind::Label, L"OBDII Module Reset", 532, 22, 66, 8},
      {IDC_CAN_RESET, Kind::Combo, L"", 532, 35, 64, 420},
      {IDC_CAN_RESET_SET, Kind::Button, L"Set", 539, 53, 48, 14},
      {IDC_STATIC, Kind::Label, L"OBDII Module \n\r Power Reset", 539, 78, 49, 19},
      {IDC_CAN_POWER_RESET, Kind::Combo, L"", 532, 98, 64, 358},
      {IDC_CAN_POWER_RESET_SET, Kind::Button, L"Set", 539, 115, 48, 14},
      {IDC_STATIC, Kind::Label, L"On Board CAN 2.0B \n\r   Data Link Status", 532, 142, 65, 18},
      {IDC_CAN_DATA_LINK, Kind::Edit, L"", 532, 163, 64, 12},
      {IDC_CAN_DATA_LINK_GET, Kind::Button, L"Get", 538, 180, 54, 18},

      {IDC_STATIC, Kind::Group, L"WLAN (Half Card)", 523, 238, 80, 66},
      {IDC_WLAN, Kind::Combo, L"", 536, 256, 52, 318},
      {IDC_WLAN_SET, Kind::Button, L"Set", 536, 275, 52, 22},

      {IDC_STATIC, Kind::Group, L"Interface Power", 609, 7, 63, 167},
      {IDC_STATIC, Kind::Label, L"USB No.13", 624, 20, 35, 8},
      {IDC_USB13, Kind::Combo, L"", 620, 32, 41, 299},
      {IDC_USB13_SET, Kind::Button, L"Set", 620, 49, 41, 16},
      {IDC_STATIC, Kind::Label, L"USB No.3", 625, 73, 31, 8},
      {IDC_USB3, Kind::Combo, L"", 620, 85, 41, 240},
      {IDC_USB3_SET, Kind::Button, L"Set", 620, 102, 41, 16},
      {IDC_STATIC, Kind::Label, L"GPS", 634, 124, 14, 8},
      {IDC_GPS, Kind::Combo, L"", 621, 135, 41, 176},
      {IDC_GPS_SET, Kind::Button, L"Set", 621, 152, 41, 16},

      {IDC_STATIC, Kind::Group, L"Mini-PCIe", 609, 179, 63, 125},
      {IDC_STATIC, Kind::Label, L"CN17", 632, 194, 18, 8},
      {IDC_CN17, Kind::Combo, L"", 620, 206, 41, 419},
      {IDC_CN17_SET, Kind::Button, L"Set", 620, 224, 41, 16},
      {IDC_STATIC, Kind::Label, L"CN25", 632, 250, 18, 8},
      {IDC_CN25, Kind::Combo, L"", 620, 261, 41, 359},
      {IDC_CN25_SET, Kind::Button, L"Set", 620, 280, 41, 16},
  };
  int line = 1;
  for (const GpioLine& g : kGpioLines) {
    const std::wstring n = std::to_wstring(line++);
    layout.insert(layout.end(), {
        {g.output_list, Kind::Combo, L"", 84, g.y, 52, g.output_list_h},
        {g.output_set, Kind::Button, L"GPO " + n + L" Set", 84, g.button_y, 52, 14},
        {g.input_field, Kind::Edit, L"", 142, g.y, 52, 14},
        {g.input_read, Kind::Button, L"GPI " + n + L" Read", 142, g.button_y, 52, 14},
        {g.direction_list, Kind::Combo, L"", 200, g.y, 52, g.direction_list_h},
        {g.direction_set, Kind::Button, L"GPIO " + n + L" Select", 200, g.button_y, 52, 14},
    });
  }
  return layout;
}

// The window classes of the template's predefined controls, by their ordinal.
std::wstring class_of_ordinal(WORD ordinal) {
  switch (ordinal) {
    case 0x80:
      return L"Button";
    case 0x81:
      return L"Edit";
    case 0x82:
      return L"Static";
    case 0x85:
      return L"ComboBox";
    default:
      return L"#" + std::to_wstring(ordinal);
  }
}

// One control of a dialog template, in the order the dialog manager creates them.
struct TemplateItem {
  int id;
  std::wstring window_class;
  std::wstring caption;
  DWORD style, ex_style;
  int x, y, w, h;
};

// Reads the items of an extended dialog template from this program's resources.
std::vector<TemplateItem> template_items(int layout) {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(layout), MAKEINTRESOURCEW(5) /*RT_DIALOG*/);
  const auto* p = static_cast<const WORD*>(LockResource(LoadResource(nullptr, found)));
  const auto dword = [](const WORD* at) { return static_cast<DWORD>(at[0] | (at[1] << 16)); };
  // A name or number field: a string, 0xFFFF and an ordinal, or 0 for none.
  const auto read_name = [](const WORD*& at, std::wstring& text, WORD& ordinal) {
    if (*at == 0xFFFF) {
      ordinal = at[1];
      at += 2;
      return;
    }
    for (; *at != 0; ++at) text.push_back(static_cast<wchar_t>(*at));
    ++at;
  };
  std::wstring ignored_text;
  WORD ignored_ordinal = 0;
  const DWORD style = dword(p + 6);
  const int count = p[8];
  p += 13;
  for (int field = 0; field < 3; ++field) read_name(p, ignored_text, ignored_ordinal);  // menu, class, caption
  if (style & DS_SETFONT) {
    p += 3;  // size, weight, italic and charset
    read_name(p, ignored_text, ignored_ordinal);
  }
  std::vector<TemplateItem> items;
  for (int i = 0; i < count; ++i) {
    p = reinterpret_cast<const WORD*>((reinterpret_cast<std::uintptr_t>(p) + 3) & ~std::uintptr_t{3});
    TemplateItem item{};
    item.ex_style = dword(p + 2);
    item.style = dword(p + 4);
    const auto unit = [&](int k) { return static_cast<int>(static_cast<short>(p[6 + k])); };
    item.x = unit(0);
    item.y = unit(1);
    item.w = unit(2);
    item.h = unit(3);
    item.id = static_cast<int>(dword(p + 10));
    if (item.id == 0xFFFF) item.id = IDC_STATIC;
    p += 12;
    WORD class_ordinal = 0, caption_ordinal = 0;
    read_name(p, item.window_class, class_ordinal);
    if (item.window_class.empty()) item.window_class = class_of_ordinal(class_ordinal);
    read_name(p, item.caption, caption_ordinal);
    p = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(p + 1) + *p);  // creation data
    items.push_back(std::move(item));
  }
  return items;
}

std::string describe(int id, const std::wstring& caption) {
  return std::to_string(id) + " \"" + narrow(caption) + '"';
}

// The item of `items` that stands for `c`: by number, or for labels and group boxes
// by class and caption.
const TemplateItem* find_item(const std::vector<TemplateItem>& items, const Control& c) {
  const auto it = std::find_if(items.begin(), items.end(), [&](const TemplateItem& t) {
    return c.id == IDC_STATIC ? t.id == IDC_STATIC && t.window_class == kind_of(c.kind).window_class &&
                                    t.caption == c.caption
                              : t.id == c.id;
  });
  return it == items.end() ? nullptr : &*it;
}

TEST(PanelLayout, TemplateHoldsTheLayoutAndNothingElse) {
  const std::vector<TemplateItem> items = template_items(IDD_QUARNEL_IO_UTILITY_DIALOG);
  const std::vector<Control> layout = panel_layout();
  std::set<const TemplateItem*> matched;
  for (const Control& c : layout) {
    SCOPED_TRACE(describe(c.id, c.caption));
    const TemplateItem* t = find_item(items, c);
    if (t == nullptr) {
      ADD_FAILURE() << "missing from the template";
      continue;
    }
    EXPECT_TRUE(matched.insert(t).second) << "matched twice";
    EXPECT_EQ(t->window_class, kind_of(c.kind).window_class);
    EXPECT_EQ(t->caption, c.caption);
    EXPECT_EQ(t->style, kind_of(c.kind).style) << std::hex << "style 0x" << t->style;
    EXPECT_EQ(t->ex_style, 0u);
    EXPECT_EQ((std::vector<int>{t->x, t->y, t->w, t->h}), (std::vector<int>{c.x, c.y, c.w, c.h}))
        << "position and size";
  }
  for (const TemplateItem& t : items) {
    EXPECT_EQ(matched.count(&t), 1u) << "not in the layout: " << describe(t.id, t.caption);
  }
}

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

testing::AssertionResult same_rect(const RECT& actual, const RECT& expected) {
  if (EqualRect(&actual, &expected)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "at (" << actual.left << "," << actual.top << ")-(" << actual.right << "," << actual.bottom
         << "), expected (" << expected.left << "," << expected.top << ")-(" << expected.right << ","
         << expected.bottom << ")";
}

class LayoutTest : public UtilityWindowTest {
 protected:
  void SetUp() override {
    UtilityWindowTest::SetUp();
    board.VBoard_SetInputVoltageType(2);  // every control enabled
    open();
  }
};

// The controls as created, one for each template item and in its order, where the
// dialog manager put them. Combo boxes and text fields show the panel's texts rather
// than a caption; the closed height of a combo box is the toolkit's own. The focused
// push button is drawn as the default one while it has the focus, and the dialog
// manager may turn a field's border into a sunken edge: beyond that, the styles are
// the template's.
TEST_F(LayoutTest, WindowFollowsItsTemplate) {
  const std::vector<TemplateItem> items = template_items(IDD_QUARNEL_IO_UTILITY_DIALOG);
  const std::vector<HWND> created = children(window());
  ASSERT_EQ(created.size(), items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    const TemplateItem& t = items[i];
    HWND w = created[i];
    SCOPED_TRACE(describe(t.id, t.caption));
    EXPECT_EQ(GetDlgCtrlID(w), t.id);
    EXPECT_EQ(class_of(w), t.window_class);
    if (t.window_class == L"Button" || t.window_class == L"Static") {
      EXPECT_EQ(window_text(w), t.caption);
    }
    // Push and default push buttons count alike here: the focus moves the default.
    const auto as_shown = [&](DWORD style) {
      if (t.window_class == L"Button" && (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) {
        style = (style & ~DWORD{BS_TYPEMASK}) | BS_PUSHBUTTON;
      }
      return style;
    };
    const DWORD style = static_cast<DWORD>(GetWindowLongPtrW(w, GWL_STYLE));
    DWORD kept = 0xFFFF | WS_CHILD | WS_VISIBLE | WS_DISABLED | WS_TABSTOP | WS_GROUP;
    if (t.window_class == L"Edit" && (GetWindowLongPtrW(w, GWL_EXSTYLE) & WS_EX_CLIENTEDGE)) {
      kept &= ~DWORD{WS_BORDER};
    }
    EXPECT_EQ(as_shown(style) & kept, as_shown(t.style) & kept) << std::hex << "style 0x" << style;
    EXPECT_TRUE(IsWindowVisible(w));
    RECT expected = dialog_units(window(), t.x, t.y, t.w, t.h);
    RECT actual = rect_in_parent(w);
    if (t.window_class == L"ComboBox") actual.bottom = expected.bottom;
    EXPECT_TRUE(same_rect(actual, expected));
  }
}

TEST_F(LayoutTest, FrameOfTheMainWindow) {
  const LONG_PTR style = GetWindowLongPtrW(window(), GWL_STYLE);
  const LONG_PTR ex_style = GetWindowLongPtrW(window(), GWL_EXSTYLE);
  EXPECT_EQ(window_text(window()), L"QUARNEL_IO_Utility");
  EXPECT_TRUE(style & WS_CAPTION);
  EXPECT_TRUE(style & WS_SYSMENU);
  EXPECT_TRUE(style & WS_MINIMIZEBOX);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME) << "the frame is fixed";
  EXPECT_TRUE(style & DS_MODALFRAME);
  EXPECT_TRUE(ex_style & WS_EX_APPWINDOW) << "own task-bar entry";
  EXPECT_EQ(GetMenu(window()), nullptr);
  EXPECT_EQ(item(IDOK), nullptr);
  EXPECT_EQ(item(IDCANCEL), nullptr);

  RECT client;
  GetClientRect(window(), &client);
  EXPECT_TRUE(same_rect(client, dialog_units(window(), 0, 0, 680, 310)));

  LOGFONTW font{};
  GetObjectW(reinterpret_cast<HFONT>(SendMessageW(window(), WM_GETFONT, 0, 0)), sizeof font, &font);
  EXPECT_STREQ(font.lfFaceName, L"MS Shell Dlg");
  HDC dc = GetDC(window());
  EXPECT_EQ(font.lfHeight, -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72));
  ReleaseDC(window(), dc);
}

TEST_F(LayoutTest, TabOrder) {
  // Ascending numbers, but the input voltage's measurement and the bypass switch
  // come last.
  const std::set<int> last = {IDC_VOLTAGE_VALUE, IDC_VOLTAGE_GET, IDC_BYPASS, IDC_BYPASS_SET};
  std::vector<int> expected;
  for (int id = IDC_IGNITION_STATUS; id <= IDC_PANIC_CLEAR; ++id) {
    if (last.count(id) == 0 && item(id) != nullptr) expected.push_back(id);
  }
  for (int id = IDC_SIM_SOURCE; id <= IDC_GPIO_DIR_8_SET; ++id) expected.push_back(id);
  for (int id : {IDC_VOLTAGE_VALUE, IDC_VOLTAGE_GET, IDC_BYPASS, IDC_BYPASS_SET}) expected.push_back(id);
  ASSERT_EQ(expected.size(), 111u);  // 53 push buttons, 40 combo boxes, 18 text fields

  // The dialog manager hands the window's focus to its first control as the window
  // becomes active.
  SetForegroundWindow(window());
  SetActiveWindow(window());
  pump();
  EXPECT_EQ(GetFocus(), item(IDC_IGNITION_STATUS)) << "the focus starts on the first control";
  std::vector<int> walked;
  HWND at = item(IDC_IGNITION_STATUS);
  do {
    walked.push_back(GetDlgCtrlID(at));
    at = GetNextDlgTabItem(window(), at, FALSE);
  } while (at != nullptr && at != item(IDC_IGNITION_STATUS) && walked.size() < 200);
  EXPECT_EQ(walked, expected);
}

TEST_F(LayoutTest, SystemMenuIconsAndDragImage) {
  HMENU menu = GetSystemMenu(window(), FALSE);
  ASSERT_NE(menu, nullptr);
  const int count = GetMenuItemCount(menu);
  ASSERT_GE(count, 2);
  wchar_t text[64] = {};
  GetMenuStringW(menu, static_cast<UINT>(count - 1), text, 64, MF_BYPOSITION);
  EXPECT_STREQ(text, L"&About QUARNEL_IO_Utility...");
  EXPECT_EQ(GetMenuItemID(menu, count - 1), static_cast<UINT>(IDM_ABOUTBOX));
  MENUITEMINFOW separator{};
  separator.cbSize = sizeof separator;
  separator.fMask = MIIM_FTYPE;
  GetMenuItemInfoW(menu, static_cast<UINT>(count - 2), TRUE, &separator);
  EXPECT_TRUE(separator.fType & MFT_SEPARATOR);

  HICON icon = dlg().GetIcon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window(), WM_GETICON, ICON_BIG, 0)), icon);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window(), WM_GETICON, ICON_SMALL, 0)), icon);
  EXPECT_EQ(reinterpret_cast<HICON>(SendMessageW(window(), WM_QUERYDRAGICON, 0, 0)), icon);

  // The application icon carries images of 16, 32 and 48 pixels.
  HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(IDR_MAINFRAME), MAKEINTRESOURCEW(14) /*RT_GROUP_ICON*/);
  ASSERT_NE(group, nullptr);
  const auto* dir = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, group)));
  const int images = dir[4] | (dir[5] << 8);
  std::set<int> sizes;
  for (int i = 0; i < images; ++i) sizes.insert(dir[6 + 14 * i]);
  EXPECT_EQ(sizes, (std::set<int>{16, 32, 48}));
}

// The About box: opened by system commands 16 to 31, shown modally over the main
// window, closed by its OK button; other commands do not open it.
HWND g_about = nullptr;
HWND g_about_owner = nullptr;
std::vector<std::string> g_about_faults;

void CALLBACK inspect_about(HWND, UINT, UINT_PTR timer, DWORD) {
  KillTimer(nullptr, timer);
  HWND about = find_dialog(L"About QUARNEL_IO_Utility");
  g_about = about;
  if (about == nullptr) return;
  g_about_owner = GetWindow(about, GW_OWNER);
  const auto fault = [](const char* what) { g_about_faults.push_back(what); };
  RECT client;
  GetClientRect(about, &client);
  RECT expected = dialog_units(about, 0, 0, 181, 62);
  if (!EqualRect(&client, &expected)) fault("client area is not 181 x 62");
  if (!(GetWindowLongPtrW(about, GWL_STYLE) & WS_SYSMENU)) fault("no system menu");
  HWND ok = GetDlgItem(about, IDOK);
  RECT ok_rect = rect_in_parent(ok);
  expected = dialog_units(about, 124, 41, 50, 14);
  if (ok == nullptr || !EqualRect(&ok_rect, &expected)) fault("OK button misplaced");
  if ((GetWindowLongPtrW(ok, GWL_STYLE) & BS_TYPEMASK) != BS_DEFPUSHBUTTON) fault("OK is not the default");
  HWND icon = GetWindow(about, GW_CHILD);
  if (icon == ok) icon = GetWindow(ok, GW_HWNDNEXT);
  RECT icon_rect = rect_in_parent(icon);
  RECT icon_expected = dialog_units(about, 14, 14, 0, 0);
  if ((GetWindowLongPtrW(icon, GWL_STYLE) & SS_TYPEMASK) != SS_ICON) fault("no icon picture");
  if (icon_rect.left != icon_expected.left || icon_rect.top != icon_expected.top) fault("icon misplaced");
  SendMessageW(about, WM_COMMAND, IDOK, 0);
}

TEST_F(LayoutTest, AboutBoxForSystemCommands16To31) {
  const std::wstring before = text(IDC_CAN_DATA_LINK);
  for (UINT command = 0x10; command <= 0x1F; ++command) {
    SCOPED_TRACE(command);
    g_about = nullptr;
    g_about_faults.clear();
    SetTimer(nullptr, 0, 50, &inspect_about);
    SendMessageW(window(), WM_SYSCOMMAND, command, 0);  // returns when the box closes
    ASSERT_NE(g_about, nullptr);
    EXPECT_EQ(g_about_owner, window());
    EXPECT_EQ(g_about_faults, std::vector<std::string>{});
    EXPECT_FALSE(IsWindow(g_about));
  }
  // A neighbouring command opens nothing.
  for (UINT command : {0x0Fu, 0x20u, 0x2Fu}) {
    SendMessageW(window(), WM_SYSCOMMAND, command, 0);
    pump();
    EXPECT_EQ(find_dialog(L"About QUARNEL_IO_Utility"), nullptr) << command;
  }
  EXPECT_TRUE(IsWindow(window()));
  EXPECT_EQ(text(IDC_CAN_DATA_LINK), before) << "the panel stays as it was";
}

}  // namespace
}  // namespace quarnel::test
