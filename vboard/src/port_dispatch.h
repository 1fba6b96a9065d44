// The board's entry for every access: brings the devices up to the moment, applies
// the checks every port access shares, traces it and hands it to the port's
// behaviour from the port table; peeks, pokes and the vehicle's inputs; reset.
//
// Every function here expects the caller to hold the board's lock (board_lock.h) and
// to pass the current time from now_ns(), so one access sees one consistent moment.
#pragma once

#include <cstdint>

#include "board_state.h"

namespace vboard {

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

}  // namespace vboard
