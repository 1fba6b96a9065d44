// The board's memory-mapped file: which file it is, mapping it, and laying out the
// power-on board in a new one. Every process that maps the same file sees and changes
// one board; a process whose file cannot be mapped gets a board of its own.
#pragma once

#include <string>

#include "board_state.h"

namespace vboard {

// The environment variable that names the board's file. Every process that maps the
// same file sees and changes one board.
inline constexpr const char* kBoardFileVariable = "QUARNEL_VBOARD_FILE";

// The board of this process: mapped from its file on first use, or a private board
// when the file cannot be mapped.
BoardState& board();

// The board's file, or empty for a private board.
const std::string& board_file();

}  // namespace vboard
