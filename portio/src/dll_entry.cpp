// Loading or unloading a kit library does nothing beyond reporting success: the
// driver is bound on first need and released only by Library_Release.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
