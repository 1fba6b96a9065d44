// The port-I/O driver of the kit library these sources are built into, and the
// helper every hardware export runs its body in.
#pragma once

#include "port_driver.hpp"

namespace quarnel {

// The library's one binding record and locks, in static storage, zero when the
// library is loaded. Each library defines it once, with its own shared bus and
// machine-wide lock; the frame (frame.cpp) and every hardware export use it.
extern constinit PortDriver library_driver;

// Runs fn(library_driver) as one call under the library's locks: the body of every
// hardware export.
template <class Fn>
decltype(auto) locked(Fn&& fn) {
  return exclusive(library_driver, static_cast<Fn&&>(fn));
}

}  // namespace quarnel
