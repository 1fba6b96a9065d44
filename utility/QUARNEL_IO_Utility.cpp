// QUARNEL_IO_Utility: the operator's program for the board I/O library. The one
// application object starts the main window; the program ends when it closes.
#include <windows.h>

#include "CQUARNEL_IO_UtilityApp.hpp"

namespace {
CQUARNEL_IO_UtilityApp theApp;
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
  theApp.InitInstance();
  return 0;
}
