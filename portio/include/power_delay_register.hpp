// The board's power-delay register: its port and layout, written once for the board
// I/O library's register map and for the read of the power-off delay
// (board_registers.hpp). Header only.
#pragma once

#include <cstdint>

namespace quarnel {

namespace power_delay_register {
inline constexpr std::uint16_t kPort = 0xEE7;
// Bits 0-2 the power-off delay's index, bits 3-5 the power-on delay's; bit 6 and
// bit 7 switch them on.
inline constexpr unsigned kOffIndexShift = 0;
inline constexpr unsigned kOnIndexShift = 3;
inline constexpr unsigned kIndexWidth = 3;
inline constexpr unsigned kIndexMax = 7;
inline constexpr unsigned kOffEnableBit = 6;
inline constexpr unsigned kOnEnableBit = 7;
}  // namespace power_delay_register

}  // namespace quarnel
