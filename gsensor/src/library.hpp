// The accelerometer library's own driver binding, and the helper every export uses.
#pragma once

#include "port_driver.hpp"

namespace quarnel::gsensor {

// The library's one binding record and lock, in static storage, zero when the
// library is loaded. The accelerometer is reached through the SMBus, whose mutex
// other programs hold around their own transfers; it is taken by the transfer's first
// bound check (smbus::transfer), not by the exports' binding check, so a call refused
// for its arguments never waits for the bus.
//
// The machine-wide lock makes one transfer atomic against every other program's use
// of this library. Its longest legitimate call waits 2 s for the SMBus mutex, 1 s for
// an idle controller and 5 s for the transfer and its done bit: 8 s. Ten seconds
// outwait it.
inline constexpr MachineLockSpec kMachineLock{"QUARNEL_Gsensor", 10000};
inline constinit PortDriver driver{kSmbusBus, kMachineLock};

// Runs fn(driver) under the library's lock: the body of every hardware export.
template <class Fn>
decltype(auto) locked(Fn&& fn) {
  return exclusive(driver, static_cast<Fn&&>(fn));
}

}  // namespace quarnel::gsensor
