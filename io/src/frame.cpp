// The frame of the board I/O library: binding, release and version.
#include "QUARNEL_IO.h"
#include "library.hpp"

using namespace quarnel::io;

namespace {
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 6;
}  // namespace

extern "C" {

int Library_Initial(void) {
  return locked([](quarnel::PortDriver& d) { return d.bound_check() ? 1 : 0; });
}

void Library_Release(void) {
  locked([](quarnel::PortDriver& d) { d.release(); });
}

void Get_DLL_Version(int* major, int* minor) {
  if (major != nullptr) *major = kVersionMajor;
  if (minor != nullptr) *minor = kVersionMinor;
}

}  // extern "C"
