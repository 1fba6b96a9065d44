// The utility's main window (layout IDD_QUARNEL_IO_UTILITY_DIALOG): the panel of
// fifteen groups, run as a modal dialog. It adds the About command to the system menu,
// initialises the board I/O library, fills the panel and takes the two start-up
// readings, runs a command for each push button and releases the library when it is
// destroyed.
#pragma once

#include <windows.h>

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

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);

  BOOL OnInitDialog();
  bool OnSysCommand(UINT id);
  bool OnPaint();
  HICON OnQueryDragIcon() const { return m_hIcon; }
  void OnDestroy();
  bool OnCommand(int id, int code);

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
};

// The application's name, the title of every message box: the executable file's
// name without directory and extension.
std::wstring ApplicationName();
