// The board's behaviour on top of BoardState: port accesses with their invariant
// checks and trace, the timed behaviour, peeks and the vehicle's inputs.
//
// Every function here expects the caller to hold the board's lock (BoardLock) and
// to pass the current time from now_ns(), so one access sees one consistent moment.
#pragma once

#include <cstdint>

#include "board_state.h"

namespace vboard {

// How long the SMBus host controller takes for the transfer that host control value
// `control` starts towards slave address byte `address_byte`, on a bus clocked at
// `clock_hz` (0: no time at all). 0 for a value that starts nothing.
std::uint64_t smbus_transfer_ns(std::uint32_t clock_hz, std::uint8_t control,
                                std::uint8_t address_byte);

// Brings the timed behaviour up to `now`: finishes a measurement or an SMBus transfer
// whose time has passed and latches an expired watchdog. Every access and peek calls
// it first.
void advance(BoardState& s, std::uint64_t now);

// A kit access through the driver entries: checked, traced and with side effects.
std::uint8_t port_read(BoardState& s, std::uint16_t port, std::uint64_t now);
void port_write(BoardState& s, std::uint16_t port, std::uint8_t value, std::uint64_t now);

// Peeks: no trace, no checks, no side effects beyond advance(). -1 for a port that
// is not a board register.
int peek_register(BoardState& s, std::uint16_t port, std::uint64_t now);
int poke_register(BoardState& s, std::uint16_t port, std::uint8_t value, std::uint64_t now);

// Sets the bits of a register selected by mask, leaving the others (the inputs).
void set_register_bits(BoardState& s, std::uint16_t port, std::uint8_t mask, std::uint8_t bits,
                       std::uint64_t now);

// Power-on state: registers, CMOS, inputs, counters, trace and violations.
void reset(BoardState& s);

void trace_clear(BoardState& s);
void violations_clear(BoardState& s);

}  // namespace vboard
