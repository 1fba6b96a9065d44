// The board I/O library's own driver binding, and the helper every export uses.
#pragma once

#include "board_access.hpp"
#include "port_driver.hpp"

namespace quarnel::io {

// The library's machine-wide lock. Its longest legitimate call is a composite setting
// that first finishes a commit another call left open (a 500 ms pause, up to 2 s for
// the bus), then waits up to 250 ms for the bus, pauses 500 ms and waits up to 2 s
// more for the bus to write its 0x55: under 5.3 s. Six seconds outwait it.
inline constexpr MachineLockSpec kMachineLock{"QUARNEL_IO", 6000};

// The library's one binding record and locks, in static storage, zero when the
// library is loaded. The board controller and CMOS ports are on the ISA/LPC bus. A
// commit left open by a call that was killed, or that never got the bus back for
// its 0x55, is finished by the next call that takes the machine-wide lock.
inline constinit PortDriver driver{kIsaBus, kMachineLock, &finish_commit};

// Runs fn(driver) under the library's lock: the body of every hardware export.
template <class Fn>
decltype(auto) locked(Fn&& fn) {
  return exclusive(driver, static_cast<Fn&&>(fn));
}

}  // namespace quarnel::io
