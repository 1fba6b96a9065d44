#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform.hpp"

namespace quarnel::platform {

const char* driver_file_name() { return "libinpout.so"; }

namespace {

Module open_in(const std::string& folder) {
  if (folder.empty() || folder[0] != '/') return nullptr;
  std::string path = folder;
  if (path.back() != '/') path += '/';
  path += driver_file_name();
  return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
}

// The folders the dynamic loader would search for a library that this one opens:
// LD_LIBRARY_PATH (ignored by the loader, and so here, in set-user-ID programs), the
// library's run path and the system's library folders.
std::vector<std::string> loader_folders(const char* self_path) {
  std::vector<std::string> folders;
  void* self = dlopen(self_path, RTLD_LAZY | RTLD_NOLOAD);
  if (self == nullptr) return folders;
  Dl_serinfo size{};
  if (dlinfo(self, RTLD_DI_SERINFOSIZE, &size) == 0 && size.dls_size >= sizeof(Dl_serinfo)) {
    std::vector<std::max_align_t> buffer(size.dls_size / sizeof(std::max_align_t) + 1);
    auto* info = reinterpret_cast<Dl_serinfo*>(buffer.data());
    info->dls_size = size.dls_size;
    info->dls_cnt = size.dls_cnt;
    if (dlinfo(self, RTLD_DI_SERINFO, info) == 0) {
      for (unsigned i = 0; i < info->dls_cnt; ++i) folders.emplace_back(info->dls_serpath[i].dls_name);
    }
  }
  dlclose(self);
  return folders;
}

// The absolute path of the file that holds this code: the loader's name for it when
// that is absolute, else the file the kernel mapped at this code's address (a library
// loaded through a relative path, or a program started by one, has a relative name,
// to be read against a current directory that may have changed since).
std::string own_file(const Dl_info& self) {
  if (self.dli_fname != nullptr && self.dli_fname[0] == '/') return self.dli_fname;
  const auto here = reinterpret_cast<std::uintptr_t>(&own_file);
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return {};
  std::string found;
  char line[4096 + 128];
  while (found.empty() && std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long from = 0;
    unsigned long to = 0;
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &path_at) < 2) continue;
    if (here < from || here >= to || line[path_at] != '/') continue;
    found = line + path_at;
    while (!found.empty() && (found.back() == '\n' || found.back() == '\r')) found.pop_back();
  }
  std::fclose(maps);
  return found;
}

}  // namespace

// The driver is looked for by full path only: beside the kit library first, then in
// the folders the dynamic loader would search, taking only absolute ones. The loader
// itself would take an empty or relative entry of LD_LIBRARY_PATH (LD_LIBRARY_PATH=:
// is easily set by accident) as the current directory, where anyone may have left a
// libinpout.so; so the library never lets the loader search by bare name.
Module load_driver() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&load_driver), &self) == 0 || self.dli_fname == nullptr) {
    return nullptr;
  }
  std::string own = own_file(self);
  if (own.empty()) return nullptr;
  own.resize(own.rfind('/') + 1);
  if (Module module = open_in(own)) return module;
  for (const std::string& folder : loader_folders(self.dli_fname)) {
    if (Module module = open_in(folder)) return module;
  }
  return nullptr;
}

Proc lookup(Module module, const char* name) {
  return reinterpret_cast<Proc>(dlsym(module, name));
}

void unload(Module module) { dlclose(module); }

void sleep_ms(std::uint32_t ms) {
  timespec left{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

}  // namespace quarnel::platform
