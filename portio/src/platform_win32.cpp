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

// The full path of a module, empty when it cannot be had.
std::wstring module_path(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The folder of a path, with its trailing separator; empty when it has none.
std::wstring folder_of(std::wstring path) {
  const auto cut = path.find_last_of(L"\\/");
  if (cut == std::wstring::npos) return {};
  path.resize(cut + 1);
  return path;
}

// Folder of the module that holds this code (the kit library).
std::wstring own_folder() {
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                              GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&own_folder), &self)) {
    return {};
  }
  return folder_of(module_path(self));
}

std::wstring system_folder() {
  wchar_t folder[MAX_PATH + 1];
  const UINT n = GetSystemDirectoryW(folder, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return {};
  return std::wstring(folder, n) + L"\\";
}

HMODULE load_library(const std::wstring& path, DWORD flags) {
  return load_library_hook != nullptr ? load_library_hook(path.c_str(), nullptr, flags)
                                      : LoadLibraryExW(path.c_str(), nullptr, flags);
}

}  // namespace

const char* driver_file_name() {
#if defined(_WIN64)
  return "inpoutx64.dll";
#else
  return "inpout32.dll";
#endif
}

// The driver is loaded by full path only: from the folder of the kit library, then
// from the application's folder, then from System32. The current directory and PATH
// are never searched, so a driver library planted there is not loaded. The driver's
// own dependencies are looked for in its folder and System32; a loader that knows no
// LOAD_LIBRARY_SEARCH_* flags (Windows 7 without its 2011 loader update) refuses them
// with ERROR_INVALID_PARAMETER and then searches them from the driver's folder
// (LOAD_WITH_ALTERED_SEARCH_PATH).
Module load_driver() {
  const std::wstring folders[] = {own_folder(), folder_of(module_path(nullptr)), system_folder()};
  for (const std::wstring& folder : folders) {
    if (folder.empty()) continue;
    const std::wstring full = folder + kDriverName;
    HMODULE module =
        load_library(full, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module == nullptr && GetLastError() == ERROR_INVALID_PARAMETER) {
      module = load_library(full, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (module != nullptr) return reinterpret_cast<Module>(module);
  }
  return nullptr;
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
