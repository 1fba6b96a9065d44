// The main window's frame and layout: every control's number, kind, style, caption,
// position and size in dialog units, the tab order, the font, the system menu, the
// icons and the About box.
#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "resource.h"
#include "window_fixture.hpp"

namespace quarnel::test {
namespace {

enum class Kind { Button, Edit, Combo, Label, Group };

struct Control {
  int id;  // -1: labels and group boxes, found by caption
  Kind kind;
  const wchar_t* caption;
  int x, y, w, h;  // combo boxes: h is the height of the opened list
};

// The panel, group by group.
const Control kLayout[] = {
    {-1, Kind::Group, L"Status", 7, 7, 67, 81},
    {1000, Kind::Button, L"Ignition Status", 12, 17, 56, 16},
    {1001, Kind::Edit, L"", 12, 36, 56, 12},
    {1002, Kind::Button, L"Battery Status", 12, 53, 56, 16},
    {1003, Kind::Edit, L"", 12, 72, 56, 12},

    {-1, Kind::Group, L"Input Voltage", 7, 91, 67, 100},
    {1038, Kind::Edit, nullptr, 16, 104, 48, 12},
    {1039, Kind::Combo, nullptr, 16, 121, 48, 197},
    {1040, Kind::Button, L"Set", 16, 138, 48, 14},
    {1005, Kind::Edit, L"", 20, 156, 40, 14},
    {1004, Kind::Button, L"Get", 16, 174, 50, 14},

    {-1, Kind::Group, L"Output Power", 7, 195, 67, 109},
    {-1, Kind::Label, L"External +12V", 17, 205, 47, 8},
    {1022, Kind::Combo, nullptr, 14, 216, 52, 207},
    {1023, Kind::Button, L"Set", 14, 233, 52, 13},
    {-1, Kind::Label, L"Bypass Car\r\nBattery Power", 18, 250, 47, 18},
    {1017, Kind::Combo, nullptr, 14, 271, 52, 70},
    {1006, Kind::Button, L"Set", 14, 288, 52, 13},

    {-1, Kind::Group, L"GPIO Setting", 79, 7, 178, 297},
    {1053, Kind::Combo, nullptr, 84, 20, 52, 429},   {1059, Kind::Button, L"GPO 1 Set", 84, 37, 52, 14},
    {1054, Kind::Combo, nullptr, 84, 55, 52, 396},   {1060, Kind::Button, L"GPO 2 Set", 84, 72, 52, 14},
    {1055, Kind::Combo, nullptr, 84, 90, 52, 361},   {1061, Kind::Button, L"GPO 3 Set", 84, 107, 52, 14},
    {1056, Kind::Combo, nullptr, 84, 125, 52, 321},  {1062, Kind::Button, L"GPO 4 Set", 84, 143, 52, 14},
    {1057, Kind::Combo, nullptr, 84, 161, 52, 287},  {1063, Kind::Button, L"GPO 5 Set", 84, 178, 52, 14},
    {1058, Kind::Combo, nullptr, 84, 197, 52, 244},  {1064, Kind::Button, L"GPO 6 Set", 84, 213, 52, 14},
    {1113, Kind::Combo, nullptr, 84, 232, 52, 227},  {1114, Kind::Button, L"GPO 7 Set", 84, 249, 52, 14},
    {1115, Kind::Combo, nullptr, 84, 268, 52, 192},  {1116, Kind::Button, L"GPO 8 Set", 84, 286, 52, 14},
    {1065, Kind::Edit, L"", 142, 20, 52, 14},        {1071, Kind::Button, L"GPI 1 Read", 142, 37, 52, 14},
    {1066, Kind::Edit, L"", 142, 55, 52, 14},        {1072, Kind::Button, L"GPI 2 Read", 142, 72, 52, 14},
    {1067, Kind::Edit, L"", 142, 90, 52, 14},        {1073, Kind::Button, L"GPI 3 Read", 142, 107, 52, 14},
    {1068, Kind::Edit, L"", 142, 125, 52, 14},       {1074, Kind::Button, L"GPI 4 Read", 142, 143, 52, 14},
    {1069, Kind::Edit, L"", 142, 161, 52, 14},       {1075, Kind::Button, L"GPI 5 Read", 142, 178, 52, 14},
    {1070, Kind::Edit, L"", 142, 197, 52, 14},       {1076, Kind::Button, L"GPI 6 Read", 142, 213, 52, 14},
    {1121, Kind::Edit, L"", 142, 232, 52, 14},       {1118, Kind::Button, L"GPI 7 Read", 142, 249, 52, 14},
    {1122, Kind::Edit, L"", 142, 268, 52, 14},       {1120, Kind::Button, L"GPI 8 Read", 142, 286, 52, 14},
    {1077, Kind::Combo, nullptr, 200, 20, 52, 431},  {1083, Kind::Button, L"GPIO 1 Select", 200, 37, 52, 14},
    {1078, Kind::Combo, nullptr, 200, 55, 52, 396},  {1084, Kind::Button, L"GPIO 2 Select", 200, 72, 52, 14},
    {1079, Kind::Combo, nullptr, 200, 90, 52, 359},  {1085, Kind::Button, L"GPIO 3 Select", 200, 107, 52, 14},
    {1080, Kind::Combo, nullptr, 200, 125, 52, 323}, {1086, Kind::Button, L"GPIO 4 Select", 200, 143, 52, 14},
    {1081, Kind::Combo, nullptr, 200, 161, 52, 286}, {1087, Kind::Button, L"GPIO 5 Select", 200, 178, 52, 14},
    {1082, Kind::Combo, nullptr, 200, 197, 52, 252}, {1088, Kind::Button, L"GPIO 6 Select", 200, 213, 52, 14},
    {1117, Kind::Combo, nullptr, 200, 232, 52, 225}, {1123, Kind::Button, L"GPIO 7 Select", 200, 249, 52, 14},
    {1119, Kind::Combo, nullptr, 200, 268, 52, 192}, {1124, Kind::Button, L"GPIO 8 Select", 200, 286, 52, 14},

    {-1, Kind::Group, L"MCU GPIO Setting", 262, 7, 82, 297},
    {1099, Kind::Combo, nullptr, 267, 19, 71, 433},
    {1100, Kind::Button, L"MCU GPO 1 Set", 267, 36, 71, 22},
    {1101, Kind::Combo, nullptr, 267, 70, 71, 385},
    {1102, Kind::Button, L"MCU GPO 2 Set", 267, 87, 71, 22},
    {1103, Kind::Edit, L"", 267, 122, 71, 12},
    {1104, Kind::Button, L"MCU GPI 1 Read", 267, 138, 71, 22},
    {1105, Kind::Edit, L"", 267, 172, 71, 12},
    {1106, Kind::Button, L"MCU GPI 2 Read", 267, 188, 71, 22},
    {1107, Kind::Edit, L"", 267, 224, 71, 12},
    {1108, Kind::Button, L"Event Button Read", 267, 241, 71, 22},
    {1109, Kind::Button, L"Event Record Clear", 267, 268, 71, 22},

    {-1, Kind::Group, L"WDT Setting", 349, 7, 87, 109},
    {1013, Kind::Combo, nullptr, 367, 21, 52, 315},
    {1014, Kind::Combo, nullptr, 367, 39, 52, 297},
    {1015, Kind::Button, L"Set", 367, 58, 52, 22},
    {1016, Kind::Button, L"Clear Timer", 367, 85, 52, 22},

    {-1, Kind::Group, L"WWAN Module", 349, 124, 87, 106},
    {-1, Kind::Label, L"Mini-PCIe CN27", 369, 138, 50, 8},
    {1112, Kind::Combo, nullptr, 354, 149, 78, 431},
    {-1, Kind::Label, L"Mini-PCIe CN26", 369, 169, 50, 8},
    {1018, Kind::Combo, nullptr, 354, 180, 78, 415},
    {1019, Kind::Button, L"Set", 368, 201, 52, 22},

    {-1, Kind::Group, L"RS422/RS485", 349, 240, 87, 64},
    {1030, Kind::Combo, nullptr, 367, 257, 52, 226},
    {1031, Kind::Button, L"Set", 367, 275, 52, 22},

    {-1, Kind::Group, L"Power On Delay Time", 441, 7, 78, 71},
    {1032, Kind::Combo, nullptr, 456, 21, 48, 432},
    {1033, Kind::Combo, nullptr, 456, 38, 48, 415},
    {1034, Kind::Button, L"Set", 456, 55, 48, 17},

    {-1, Kind::Group, L"Power Off Delay Time", 441, 83, 78, 69},
    {1035, Kind::Combo, nullptr, 456, 96, 48, 334},
    {1036, Kind::Combo, nullptr, 456, 114, 48, 309},
    {1037, Kind::Button, L"Set", 456, 131, 48, 16},

    {-1, Kind::Group, L"Wake Up Function", 441, 157, 78, 147},
    {-1, Kind::Label, L"3G", 475, 169, 10, 8},
    {1024, Kind::Combo, nullptr, 456, 180, 48, 422},
    {1025, Kind::Button, L"Set", 456, 197, 48, 14},
    {-1, Kind::Label, L"RTC", 473, 217, 14, 8},
    {1026, Kind::Combo, nullptr, 456, 228, 48, 356},
    {-1, Kind::Label, L"User Hour", 448, 246, 33, 8},
    {1027, Kind::Edit, L"", 492, 244, 21, 12},
    {-1, Kind::Label, L"User Minute", 448, 260, 39, 8},
    {1028, Kind::Edit, L"", 492, 258, 21, 12},
    {1029, Kind::Button, L"Set", 456, 273, 52, 22},

    {-1, Kind::Group, L"CAN Bus Setting", 524, 7, 80, 201},
    {-1, Kind::Label, L"OBDII Module Reset", 532, 22, 66, 8},
    {1041, Kind::Combo, nullptr, 532, 35, 64, 420},
    {1042, Kind::Button, L"Set", 539, 53, 48, 14},
    {-1, Kind::Label, L"OBDII Module \n\r Power Reset", 539, 78, 49, 19},
    {1043, Kind::Combo, nullptr, 532, 98, 64, 358},
    {1044, Kind::Button, L"Set", 539, 115, 48, 14},
    {-1, Kind::Label, L"On Board CAN 2.0B \n\r   Data Link Status", 532, 142, 65, 18},
    {1045, Kind::Edit, nullptr, 532, 163, 64, 12},
    {1046, Kind::Button, L"Get", 538, 180, 54, 18},

    {-1, Kind::Group, L"WLAN (Half Card)", 523, 238, 80, 66},
    {1020, Kind::Combo, nullptr, 536, 256, 52, 318},
    {1021, Kind::Button, L"Set", 536, 275, 52, 22},

    {-1, Kind::Group, L"Interface Power", 609, 7, 63, 167},
    {-1, Kind::Label, L"USB No.13", 624, 20, 35, 8},
    {1093, Kind::Combo, nullptr, 620, 32, 41, 299},
    {1094, Kind::Button, L"Set", 620, 49, 41, 16},
    {-1, Kind::Label, L"USB No.3", 625, 73, 31, 8},
    {1095, Kind::Combo, nullptr, 620, 85, 41, 240},
    {1096, Kind::Button, L"Set", 620, 102, 41, 16},
    {-1, Kind::Label, L"GPS", 634, 124, 14, 8},
    {1097, Kind::Combo, nullptr, 621, 135, 41, 176},
    {1098, Kind::Button, L"Set", 621, 152, 41, 16},

    {-1, Kind::Group, L"Mini-PCIe", 609, 179, 63, 125},
    {-1, Kind::Label, L"CN17", 632, 194, 18, 8},
    {1089, Kind::Combo, nullptr, 620, 206, 41, 419},
    {1090, Kind::Button, L"Set", 620, 224, 41, 16},
    {-1, Kind::Label, L"CN25", 632, 250, 18, 8},
    {1091, Kind::Combo, nullptr, 620, 261, 41, 359},
    {1092, Kind::Button, L"Set", 620, 280, 41, 16},
};

std::vector<HWND> children(HWND parent) {
  std::vector<HWND> out;
  for (HWND c = GetWindow(parent, GW_CHILD); c != nullptr; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

std::string describe(const Control& c) {
  return std::to_string(c.id) + " " + (c.caption ? narrow(c.caption) : std::string());
}

testing::AssertionResult same_rect(const RECT& actual, const RECT& expected) {
  if (EqualRect(&actual, &expected)) return testing::AssertionSuccess();
  return testing::AssertionFailure()
         << "at (" << actual.left << "," << actual.top << ")-(" << actual.right << "," << actual.bottom
         << "), expected (" << expected.left << "," << expected.top << ")-(" << expected.right << ","
         << expected.bottom << ")";
}

// The numbered controls as layout 102 gives them to the dialog manager, read from the
// template: style, and position and size in dialog units.
struct TemplateItem {
  DWORD style;
  int x, y, w, h;
};

std::map<int, TemplateItem> template_items() {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(IDD_QUARNEL_IO_UTILITY_DIALOG), MAKEINTRESOURCEW(5));
  const auto* p = static_cast<const WORD*>(LockResource(LoadResource(nullptr, found)));
  const auto dword = [](const WORD* at) { return static_cast<DWORD>(at[0] | (at[1] << 16)); };
  const auto skip_name = [](const WORD* at) {
    if (*at == 0) return at + 1;
    if (*at == 0xFFFF) return at + 2;
    while (*at != 0) ++at;
    return at + 1;
  };
  const DWORD style = dword(p + 6);
  const int count = p[8];
  p = skip_name(skip_name(skip_name(p + 13)));  // menu, class, caption
  if (style & DS_SETFONT) p = skip_name(p + 3);   // size, weight, italic and charset, face
  std::map<int, TemplateItem> items;
  for (int i = 0; i < count; ++i) {
    p = reinterpret_cast<const WORD*>((reinterpret_cast<std::uintptr_t>(p) + 3) & ~std::uintptr_t{3});
    const DWORD item_style = dword(p + 4);
    const int id = static_cast<int>(dword(p + 10));
    const auto unit = [&](int k) { return static_cast<int>(static_cast<short>(p[6 + k])); };
    items[id == 0xFFFF ? -1 : id] = {item_style, unit(0), unit(1), unit(2), unit(3)};
    p = skip_name(skip_name(p + 12));  // class, caption
    p = reinterpret_cast<const WORD*>(reinterpret_cast<const BYTE*>(p + 1) + *p);
  }
  return items;
}

class LayoutTest : public UtilityWindowTest {
 protected:
  void SetUp() override {
    UtilityWindowTest::SetUp();
    board.VBoard_SetInputVoltageType(2);  // every control enabled
    open();
  }
};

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
  // No default push button in the layout (the dialog manager marks the focused push
  // button as the default while it has the focus).
  for (const auto& [id, layout] : template_items()) {
    EXPECT_FALSE(id >= 1000 && (layout.style & BS_TYPEMASK) == BS_DEFPUSHBUTTON) << id;
  }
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

TEST_F(LayoutTest, EveryControlWhereTheLayoutPutsIt) {
  std::set<HWND> matched;
  for (const Control& c : kLayout) {
    SCOPED_TRACE(describe(c));
    HWND w = nullptr;
    if (c.id >= 0) {
      w = item(c.id);
    } else {
      for (HWND child : children(window())) {
        if (GetDlgCtrlID(child) == IDC_STATIC && window_text(child) == c.caption) w = child;
      }
    }
    ASSERT_NE(w, nullptr);
    matched.insert(w);
    EXPECT_TRUE(IsWindowVisible(w));
    const LONG_PTR style = GetWindowLongPtrW(w, GWL_STYLE);
    const LONG_PTR ex_style = GetWindowLongPtrW(w, GWL_EXSTYLE);
    if (c.caption != nullptr) {
      EXPECT_EQ(window_text(w), c.caption);
    }
    RECT expected = dialog_units(window(), c.x, c.y, c.w, c.h);
    RECT actual = rect_in_parent(w);
    switch (c.kind) {
      case Kind::Button:
        EXPECT_EQ(class_of(w), L"Button");
        // The focused push button is drawn as the default one while it has the focus.
        EXPECT_TRUE((style & BS_TYPEMASK) == BS_PUSHBUTTON || (style & BS_TYPEMASK) == BS_DEFPUSHBUTTON);
        EXPECT_TRUE(style & WS_TABSTOP);
        break;
      case Kind::Edit:
        EXPECT_EQ(class_of(w), L"Edit");
        EXPECT_TRUE(style & ES_AUTOHSCROLL);
        EXPECT_FALSE(style & (ES_READONLY | ES_NUMBER | ES_MULTILINE));
        EXPECT_TRUE((style & WS_BORDER) || (ex_style & WS_EX_CLIENTEDGE)) << "bordered";
        EXPECT_TRUE(style & WS_TABSTOP);
        break;
      case Kind::Combo: {
        EXPECT_EQ(class_of(w), L"ComboBox");
        EXPECT_EQ(style & 3, CBS_DROPDOWN) << "editable text part";
        EXPECT_FALSE(style & CBS_SORT);
        // The combo box hands its scroll bar to its list, which shows it only when
        // needed: the layout is the witness.
        const TemplateItem layout = template_items().at(c.id);
        EXPECT_TRUE(layout.style & WS_VSCROLL) << "the list scrolls";
        EXPECT_TRUE(style & WS_TABSTOP);
        // The height of the opened list is what the layout hands the dialog manager;
        // the toolkit then sizes the open list to its entries. On screen the closed
        // box keeps its place and width.
        EXPECT_EQ((std::vector<int>{layout.x, layout.y, layout.w, layout.h}),
                  (std::vector<int>{c.x, c.y, c.w, c.h}));
        actual.bottom = expected.bottom = rect_in_parent(w).bottom;
        break;
      }
      case Kind::Label:
        EXPECT_EQ(class_of(w), L"Static");
        EXPECT_EQ(style & SS_TYPEMASK, SS_LEFT);
        EXPECT_FALSE(style & WS_TABSTOP);
        break;
      case Kind::Group:
        EXPECT_EQ(class_of(w), L"Button");
        EXPECT_EQ(style & BS_TYPEMASK, BS_GROUPBOX);
        EXPECT_FALSE(style & WS_TABSTOP);
        break;
    }
    EXPECT_TRUE(same_rect(actual, expected));
  }
  EXPECT_EQ(matched.size(), children(window()).size()) << "controls that the layout does not have";
}

TEST_F(LayoutTest, TabOrder) {
  std::vector<int> expected;
  for (int id = 1000; id <= 1109; ++id) {
    if (id != 1004 && id != 1005 && id != 1006 && id != 1017 && item(id) != nullptr) expected.push_back(id);
  }
  for (int id = 1112; id <= 1124; ++id) expected.push_back(id);
  for (int id : {1005, 1004, 1017, 1006}) expected.push_back(id);
  ASSERT_EQ(expected.size(), 111u);  // 53 push buttons, 40 combo boxes, 18 text fields

  // The dialog manager hands the window's focus to its first control as the window
  // becomes active.
  SetForegroundWindow(window());
  SetActiveWindow(window());
  pump();
  EXPECT_EQ(GetFocus(), item(1000)) << "the focus starts on the first control";
  std::vector<int> walked;
  HWND at = item(1000);
  do {
    walked.push_back(GetDlgCtrlID(at));
    at = GetNextDlgTabItem(window(), at, FALSE);
  } while (at != nullptr && at != item(1000) && walked.size() < 200);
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

  // Icon 128 carries images of 16, 32 and 48 pixels.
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
  const std::wstring before = text(1045);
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
  EXPECT_EQ(text(1045), before) << "the panel stays as it was";
}

}  // namespace
}  // namespace quarnel::test
