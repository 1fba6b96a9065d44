// The About box (layout IDD_ABOUTBOX): the application icon and an OK button, nothing else.
#pragma once

#include <windows.h>

class CAboutDlg {
 public:
  // Shows the box modally, owned by `owner`, until OK, Enter, Escape or its close
  // box ends it.
  INT_PTR DoModal(HWND owner);

 private:
  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
};
