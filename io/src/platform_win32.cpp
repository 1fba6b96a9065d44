#include <string>

#include "platform.hpp"
// after windows.h
#include <mmsystem.h>

namespace quarnel::platform {

namespace {

#if defined(_WIN64)
constexpr wchar_t kDriverName[] = L"inpoutx64.dll";
#else
constexpr wchar_t kDriverName[] = L"inpout32.dll";
#endif

// Folder of the module that holds this code (the kit library), with its trailing
// separator; empty when it cannot be found.
std::wstring own_folder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&own_folder), &self)) {
    return {};
  }
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  const auto cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return {};
  path.resize(cut + 1);
  return path;
}

}  // namespace

const char* driver_file_name() {
#if defined(_WIN64)
  return "inpoutx64.dll";
#else
  return "inpout32.dll";
#endif
}

// The driver is looked for by full path beside the kit library, its own
// dependencies there and in System32; failing that in the application's folder and
// System32. The current directory and PATH are never searched, so a driver library
// planted there is not loaded.
Module load_driver() {
  HMODULE module = nullptr;
  const std::wstring folder = own_folder();
  if (!folder.empty()) {
    const std::wstring full = folder + kDriverName;
    module = LoadLibraryExW(full.c_str(), nullptr,
                            LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  if (module == nullptr) {
    module = LoadLibraryExW(kDriverName, nullptr,
                            LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  }
  return reinterpret_cast<Module>(module);
}

Proc lookup(Module module, const char* name) {
  return reinterpret_cast<Proc>(GetProcAddress(static_cast<HMODULE>(module), name));
}

void unload(Module module) { FreeLibrary(static_cast<HMODULE>(module)); }

// Sleep overshoots by up to a timer tick (15.6 ms by default), far more than the
// board's pauses tolerate. So: raise the timer resolution to 1 ms for the wait, sleep
// until about 2 ms before the deadline, and give up the processor in a loop for the
// rest, all measured on the performance counter.
void sleep_ms(std::uint32_t ms) {
  LARGE_INTEGER frequency;
  LARGE_INTEGER now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  const LONGLONG deadline = now.QuadPart + frequency.QuadPart * ms / 1000;
  const bool fine = timeBeginPeriod(1) == TIMERR_NOERROR;
  for (;;) {
    QueryPerformanceCounter(&now);
    const LONGLONG left_ms = (deadline - now.QuadPart) * 1000 / frequency.QuadPart;
    if (now.QuadPart >= deadline) break;
    if (left_ms > 2) {
      Sleep(static_cast<DWORD>(left_ms - 2));
    } else {
      SwitchToThread();
    }
  }
  if (fine) timeEndPeriod(1);
}

}  // namespace quarnel::platform
