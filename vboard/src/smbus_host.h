// The SMBus host controller and the accelerometer behind it. A transfer runs on the
// wire for the time its bits take at the bus clock; the faults a test sets change how
// it ends. Its ports' behaviours are declared in port_behaviour.h.
//
// Every function here but smbus_transfer_ns expects the caller to hold the board's
// lock.
#pragma once

#include <cstdint>

#include "board_state.h"

namespace vboard {

// How long the SMBus host controller takes for the transfer that host control value
// `control` starts towards slave address byte `address_byte`, on a bus clocked at
// `clock_hz` (0: no time at all). 0 for a value that starts nothing.
std::uint64_t smbus_transfer_ns(std::uint32_t clock_hz, std::uint8_t control,
                                std::uint8_t address_byte);

// The accelerometer's activity detection after a write to its registers (switched on
// or off), and after a new sample in the axis registers.
void accelerometer_configured(Accelerometer& a);
void accelerometer_sampled(Accelerometer& a);

// Brings a running transfer up to `now`: shows busy once the start delay has passed,
// and finishes the transfer whose time has passed.
void advance_smbus(BoardState& s, std::uint64_t now);

}  // namespace vboard
