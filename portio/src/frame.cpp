// The frame every kit library exports over its own driver, built into each library
// by the build (quarnel_frame), which names the library's public header
// (QUARNEL_LIBRARY_HEADER) and gives its version (QUARNEL_VERSION_MAJOR,
// QUARNEL_VERSION_MINOR).
//
// Library_Initial answers 1 when the driver is bound (binding it if needed) and 0
// when it cannot be; it touches no port, so it needs neither lock nor bus.
// Library_Release unloads the driver library and forgets the binding. Get_DLL_Version
// needs no driver and skips null pointers.
#include QUARNEL_LIBRARY_HEADER
#include "library.hpp"

extern "C" {

int Library_Initial(void) { return quarnel::library_driver.bind() ? 1 : 0; }

void Library_Release(void) { quarnel::library_driver.release(); }

void Get_DLL_Version(int* major, int* minor) {
  if (major != nullptr) *major = QUARNEL_VERSION_MAJOR;
  if (minor != nullptr) *minor = QUARNEL_VERSION_MINOR;
}

}  // extern "C"
