// A register of the port table: its value in Machine::reg at the port's slot, and
// beside it what the kit last read from it. The operations here are what a register
// does when nothing more is said of it (kPlainRegister); the devices' registers with
// behaviour of their own build on them.
//
// Every function here expects the caller to hold the board's lock.
#pragma once

#include <cstddef>
#include <cstdint>

#include "board_state.h"
#include "trace_violations.h"

namespace vboard {

// The register of a port of the table.
inline std::uint8_t& reg(BoardState& s, std::uint16_t port) { return s.machine.reg[slot(port)]; }

// A kit read: the register's value, noted as the kit's last read of it.
std::uint8_t read_slot(BoardState& s, std::size_t slot, std::uint64_t now, const char*& rule);

// A kit write: checked against the kit's last read of the register, then stored but
// for the bits only the board drives. Returns what the register held before.
std::uint8_t write_owned_bits(BoardState& s, std::size_t slot, const AccessText& access);
void write_slot(BoardState& s, std::size_t slot, const AccessText& access, std::uint64_t now);

std::uint8_t peek_slot(BoardState& s, std::size_t slot);
void poke_slot(BoardState& s, std::size_t slot, std::uint8_t value, std::uint64_t now);

}  // namespace vboard
