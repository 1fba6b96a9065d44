// The frame of the board I/O library: binding, release and version.
#include "QUARNEL_IO.h"
#include "library.hpp"

using namespace quarnel::io;

namespace {
constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 6;
}  // namespace

extern "C" {

int Library_Initial(void) { return quarnel::library_initial(driver); }

void Library_Release(void) { quarnel::library_release(driver); }

void Get_DLL_Version(int* major, int* minor) {
  quarnel::store_version(major, minor, kVersionMajor, kVersionMinor);
}

}  // extern "C"
