// The program's two ways out of its window that tests must be able to observe:
// message boxes (which would block an unattended run) and the release of the board
// I/O library. The program uses the system's MessageBoxW and the library's
// Library_Release; a test replaces them with recorders.
#pragma once

#include <windows.h>

namespace quarnel::utility {

struct Hooks {
  int(WINAPI* message_box)(HWND owner, LPCWSTR text, LPCWSTR title, UINT type);
  void (*library_release)();
};

// The hooks in force; every message box and the release go through them.
Hooks& hooks();

}  // namespace quarnel::utility
