// The board's record of the kit's accesses: the trace of every port access, and the
// violations of the rules a kit access must follow, with the check every register
// and CMOS byte shares (the bits the kit may change relative to its last read).
//
// Every function here expects the caller to hold the board's lock.
#pragma once

#include <cstdint>

#include "board_state.h"

namespace vboard {

// One access as the violation texts name it, e.g. "write 0x5A to 0xEE0 (board status)".
// Only a violation puts it into words, so an access that breaks no rule costs no
// formatting.
struct AccessText {
  char kind;  // 'R' or 'W'
  std::uint16_t port;
  std::uint8_t value;
};

void trace_append(BoardState& s, std::uint64_t now, std::uint16_t port, std::uint8_t value,
                  char kind);
void trace_clear(BoardState& s);

// Records that `access` broke `rule`: counted always, described while there is room.
void violation(BoardState& s, const AccessText& access, const char* rule);
void violations_clear(BoardState& s);

// The read-modify-write rules for a write of `value` to a register (or CMOS byte)
// the kit last read as `last`: it changes only `owned` bits, never clears `set_only`
// bits and never sets `clear_only` ones.
void check_against_last_read(BoardState& s, const AccessText& access, std::uint8_t last,
                             std::uint8_t value, std::uint8_t owned, std::uint8_t set_only,
                             std::uint8_t clear_only);

}  // namespace vboard
