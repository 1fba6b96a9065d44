// The board controller: its registers with behaviour of their own (the voltage
// measurement, the panic latch, the watchdog, the commit register) and the 128 bytes
// of CMOS memory behind the index and data ports. Its ports' behaviours are declared
// in port_behaviour.h; its plain registers are registers.h's.
//
// Every function here expects the caller to hold the board's lock.
#pragma once

#include <cstdint>

#include "board_state.h"

namespace vboard {

// Brings the controller's timed behaviour up to `now`: ends a measurement whose time
// has passed and latches an expired watchdog.
void advance_controller(BoardState& s, std::uint64_t now);

}  // namespace vboard
