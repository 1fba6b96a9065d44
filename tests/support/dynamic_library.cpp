#include "dynamic_library.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace quarnel::test {

#if defined(_WIN32)

std::filesystem::path program_folder() {
  std::vector<wchar_t> buffer(32768);
  const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  return std::filesystem::path(std::wstring(buffer.data(), n)).parent_path();
}

std::string driver_file_name() {
#if defined(_WIN64)
  return "inpoutx64.dll";
#else
  return "inpout32.dll";
#endif
}

bool is_loaded(const std::string& file_name) {
  return GetModuleHandleA(file_name.c_str()) != nullptr;
}

DynamicLibrary::DynamicLibrary(const std::filesystem::path& path)
    : handle_(LoadLibraryExW(path.wstring().c_str(), nullptr,
                             LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32)) {
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + path.string());
}

void DynamicLibrary::unload() {
  if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

DynamicLibrary::Proc DynamicLibrary::raw(const char* name) const {
  auto proc = reinterpret_cast<Proc>(GetProcAddress(static_cast<HMODULE>(handle_), name));
  if (proc == nullptr) throw std::runtime_error(std::string("missing entry ") + name);
  return proc;
}

#else

std::filesystem::path program_folder() {
  return std::filesystem::canonical("/proc/self/exe").parent_path();
}

std::string driver_file_name() { return "libinpout.so"; }

bool is_loaded(const std::string& file_name) {
  void* handle = dlopen(file_name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

DynamicLibrary::DynamicLibrary(const std::filesystem::path& path)
    : handle_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
  if (handle_ == nullptr) throw std::runtime_error("cannot load " + path.string() + ": " + dlerror());
}

void DynamicLibrary::unload() {
  if (handle_ != nullptr) dlclose(handle_);
  handle_ = nullptr;
}

DynamicLibrary::Proc DynamicLibrary::raw(const char* name) const {
  auto proc = reinterpret_cast<Proc>(dlsym(handle_, name));
  if (proc == nullptr) throw std::runtime_error(std::string("missing entry ") + name);
  return proc;
}

#endif

namespace {
std::filesystem::path g_private_board;
std::string g_lock_scope;

// The lock files of the scope (Linux: the folder the kit uses for this user); on
// Windows the named objects go away with their last handle.
void remove_private_board() {
  std::error_code ignored;
  std::filesystem::remove(g_private_board, ignored);
#if !defined(_WIN32)
  const std::filesystem::path folder =
      geteuid() == 0 ? "/run/quarnel" : "/tmp/quarnel-" + std::to_string(geteuid());
  for (const char* library : {"QUARNEL_IO", "QUARNEL_Gsensor", "QUARNEL_TempMon"}) {
    std::filesystem::remove(folder / (std::string(library) + "." + g_lock_scope + ".lock"), ignored);
  }
#endif
}
}  // namespace

void use_private_board() {
#if defined(_WIN32)
  const auto pid = static_cast<unsigned long>(GetCurrentProcessId());
#else
  const auto pid = static_cast<unsigned long>(getpid());
#endif
  // The process id and a random tag: a program left running by an earlier test
  // program (a worker it started, say) keeps the board and locks of that program
  // even when this one was given the same process id.
  char tag[24];
  std::snprintf(tag, sizeof tag, "%lu-%08x", pid, static_cast<unsigned>(std::random_device{}()));
  g_private_board = std::filesystem::temp_directory_path() /
                    ("quarnel-test-board-" + std::string(tag) + ".bin");
  remove_private_board();
  const std::string path = g_private_board.string();
  // The kit's machine-wide locks of this board: a scope of its own, so that test
  // programs running side by side never wait for one another's calls. The programs
  // this one starts inherit both and share its board and its locks.
  const std::string scope = "test-" + std::string(tag);
  g_lock_scope = scope;
#if defined(_WIN32)
  _putenv_s("QUARNEL_VBOARD_FILE", path.c_str());
  _putenv_s("QUARNEL_LOCK_SCOPE", scope.c_str());
#else
  setenv("QUARNEL_VBOARD_FILE", path.c_str(), 1);
  setenv("QUARNEL_LOCK_SCOPE", scope.c_str(), 1);
#endif
  std::atexit(remove_private_board);
}

CurrentFolder::CurrentFolder(const std::filesystem::path& folder)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

CurrentFolder::~CurrentFolder() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace quarnel::test
