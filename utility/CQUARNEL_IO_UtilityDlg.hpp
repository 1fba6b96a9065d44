// The utility's main window (layout 102): the panel of fifteen groups, run as a
// modal dialog. It binds its controls, adds the About command to the system menu,
// initialises the board I/O library, fills the panel and takes the two start-up
// readings, runs a command for each push button and releases the library when it is
// destroyed.
#pragma once

#include <windows.h>

#include <array>
#include <string>

#include "panel.hpp"

class CQUARNEL_IO_UtilityDlg final : private quarnel::utility::Panel {
 public:
  CQUARNEL_IO_UtilityDlg();
  ~CQUARNEL_IO_UtilityDlg() override;
  CQUARNEL_IO_UtilityDlg(const CQUARNEL_IO_UtilityDlg&) = delete;
  CQUARNEL_IO_UtilityDlg& operator=(const CQUARNEL_IO_UtilityDlg&) = delete;

  // Runs the window modally until it closes; returns IDOK or IDCANCEL.
  INT_PTR DoModal(HWND parent = nullptr);
  // Creates the same window modelessly (for embedding and tests); it lives until
  // DestroyWindow.
  HWND Create(HWND parent = nullptr);

  HWND GetSafeHwnd() const { return m_hWnd; }
  HICON GetIcon() const { return m_hIcon; }

  // The numbers of the controls the window binds: the 18 text fields, the 40 combo
  // boxes and push button 1040.
  static constexpr std::array<int, 59> kBoundControls = {
      1001, 1003, 1005, 1027, 1028, 1038, 1045, 1065, 1066, 1067, 1068, 1069, 1070, 1103, 1105,
      1107, 1121, 1122,                                                      // text fields
      1013, 1014, 1017, 1018, 1020, 1022, 1024, 1026, 1030, 1032, 1033, 1035, 1036, 1039, 1041,
      1043, 1053, 1054, 1055, 1056, 1057, 1058, 1077, 1078, 1079, 1080, 1081, 1082, 1089, 1091,
      1093, 1095, 1097, 1099, 1101, 1112, 1113, 1115, 1117, 1119,            // combo boxes
      1040};                                                                 // push button

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);

  void DoDataExchange();
  BOOL OnInitDialog();
  bool OnSysCommand(UINT id);
  bool OnPaint();
  HICON OnQueryDragIcon() const { return m_hIcon; }
  void OnDestroy();
  bool OnCommand(int id, int code);

  HWND Control(int id) const;

  // The panel as the command table sees it.
  int choice(int combo) override;
  std::wstring text(int field) override;
  void set_text(int field, std::wstring_view text) override;
  void fill(int combo, std::span<const std::wstring_view> entries, int selected) override;
  void enable(int control, bool enabled) override;
  void warn(std::wstring_view text) override;
  void pause(unsigned milliseconds) override;

  HWND m_hWnd = nullptr;
  HICON m_hIcon = nullptr;
  std::array<HWND, kBoundControls.size()> m_controls{};
};

// The application's name, the title of every message box: the executable file's
// name without directory and extension.
std::wstring ApplicationName();
