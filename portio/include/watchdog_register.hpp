// The board's watchdog register: its port and layout, written once for the board I/O
// library's register map and for quarneld's checked clear (board_registers.hpp).
// Header only.
#pragma once

#include <cstdint>

namespace quarnel {

namespace watchdog_register {
inline constexpr std::uint16_t kPort = 0xEE5;
// Bits 0-3 the timeout's index (2^index seconds, 0..8), bit 4 switches it on. Every
// read of the register restarts the watchdog's count.
inline constexpr unsigned kTimeoutShift = 0;
inline constexpr unsigned kTimeoutWidth = 4;
inline constexpr unsigned kTimeoutMax = 8;
inline constexpr unsigned kEnableBit = 4;
}  // namespace watchdog_register

}  // namespace quarnel
