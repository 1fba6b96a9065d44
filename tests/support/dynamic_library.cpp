#include "dynamic_library.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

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

CurrentFolder::CurrentFolder(const std::filesystem::path& folder)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(folder);
}

CurrentFolder::~CurrentFolder() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace quarnel::test
