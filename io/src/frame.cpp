// The frame of the board I/O library: binding, release, version, and the board
// status reads.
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

int LED_Control_GetIgnition(void) {
  return locked([](quarnel::PortDriver& d) { return read_bit(d, board_status::ignition); });
}

int Car_Battery_GetStatus(void) {
  return locked([](quarnel::PortDriver& d) { return read_bit(d, board_status::battery_low); });
}

}  // extern "C"
