// The board I/O library's own driver binding, and the helper every export uses.
#pragma once

#include "board_access.hpp"
#include "port_driver.hpp"

namespace quarnel::io {

// The library's one binding record and lock, in static storage, zero when the
// library is loaded. The board controller and CMOS ports are on the ISA/LPC bus.
inline constinit PortDriver driver{kIsaBus};

// Runs fn(driver) under the library's lock: the body of every hardware export.
template <class Fn>
decltype(auto) locked(Fn&& fn) {
  return exclusive(driver, static_cast<Fn&&>(fn));
}

}  // namespace quarnel::io
