// The application object of QUARNEL_IO_Utility: its start-up runs the main window
// modally and ends the program when the window closes.
#pragma once

#include <windows.h>

class CQUARNEL_IO_UtilityDlg;

class CQUARNEL_IO_UtilityApp {
 public:
  // Initialises the common controls, runs the main window modally and returns FALSE:
  // the program ends when the window closes, with no message loop of its own after it.
  BOOL InitInstance();

  // The main window while it runs, else null.
  CQUARNEL_IO_UtilityDlg* m_pMainWnd = nullptr;
};
