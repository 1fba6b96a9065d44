// The accelerometer's register map as the library sees it: which registers a caller
// may read or write through G_Sensor_Read / G_Sensor_Write, and where the axis data
// lives.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace quarnel::gsensor {

// 7-bit SMBus address of the accelerometer.
inline constexpr std::uint8_t kAccelAddress = 0x1D;

inline constexpr std::uint8_t kPowerMode = 0x2D;
inline constexpr std::uint8_t kPowerModeMeasure = 0x08;

// Low registers of the axis data, each followed by its high byte.
inline constexpr std::uint8_t kAxisX = 0x32;
inline constexpr std::uint8_t kAxisY = 0x34;
inline constexpr std::uint8_t kAxisZ = 0x36;

struct RegisterRange {
  std::uint8_t first;
  std::uint8_t last;
  bool readable;
  bool writable;
};

// Reserved registers are refused both ways: the device gives them no meaning.
// Identification, status and axis data are the device's to set, so writes to them
// are refused.
inline constexpr std::array kRegisterMap{
    RegisterRange{0x00, 0x00, true, false},   // identification
    RegisterRange{0x01, 0x1C, false, false},  // reserved
    RegisterRange{0x1D, 0x2A, true, true},    // configuration
    RegisterRange{0x2B, 0x2B, true, false},   // status
    RegisterRange{0x2C, 0x2F, true, true},    // configuration, 0x2D power mode
    RegisterRange{0x30, 0x30, true, false},   // status
    RegisterRange{0x31, 0x31, true, true},    // configuration
    RegisterRange{0x32, 0x37, true, false},   // axis data
    RegisterRange{0x38, 0x38, true, true},    // configuration
    RegisterRange{0x39, 0x39, true, false},   // status
    RegisterRange{0x3A, 0xFF, true, true},    // unchecked
};

constexpr const RegisterRange& range_of(std::uint8_t reg) {
  std::size_t i = 0;
  while (reg > kRegisterMap[i].last) ++i;
  return kRegisterMap[i];
}

constexpr bool may_read(std::uint8_t reg) { return range_of(reg).readable; }
constexpr bool may_write(std::uint8_t reg) { return range_of(reg).writable; }

// The ranges follow one another without gap or overlap up to 0xFF.
constexpr bool register_map_is_complete() {
  unsigned next = 0;
  for (const RegisterRange& r : kRegisterMap) {
    if (r.first != next || r.last < r.first) return false;
    next = r.last + 1u;
  }
  return next == 0x100;
}
static_assert(register_map_is_complete());

}  // namespace quarnel::gsensor
