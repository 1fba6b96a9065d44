// The board I/O library's machine-wide lock, by name and wait. quarneld takes the
// same lock for the one register it reads past the library (the power-off delay), so
// that read never falls inside another program's commit.
#pragma once

#include "machine_lock.hpp"

namespace quarnel {

// The library's longest legitimate call is a composite setting that first finishes a
// commit another call left open (a 500 ms pause, up to 2 s for the bus), then waits
// up to 250 ms for the bus, pauses 500 ms and waits up to 2 s more for the bus to
// write its 0x55: under 5.3 s. Six seconds outwait it.
inline constexpr MachineLockSpec kIoMachineLock{"QUARNEL_IO", 6000};

}  // namespace quarnel
