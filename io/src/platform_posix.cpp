#include <dlfcn.h>
#include <time.h>

#include <cerrno>
#include <string>

#include "platform.hpp"

namespace quarnel::platform {

const char* driver_file_name() { return "libinpout.so"; }

// The driver is looked for by full path beside the kit library first, then by the
// dynamic loader's normal search (LD_LIBRARY_PATH, the library's run path, the
// system folders), which never includes the current directory. The first step does
// what the run path $ORIGIN does, also where dlopen is intercepted (sanitizers) and
// the loader no longer sees which library called it.
Module load_driver() {
  Dl_info self{};
  if (dladdr(reinterpret_cast<void*>(&load_driver), &self) != 0 && self.dli_fname != nullptr &&
      self.dli_fname[0] == '/') {
    std::string path(self.dli_fname);
    path.resize(path.rfind('/') + 1);
    path += driver_file_name();
    if (Module module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return module;
  }
  return dlopen(driver_file_name(), RTLD_NOW | RTLD_LOCAL);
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
