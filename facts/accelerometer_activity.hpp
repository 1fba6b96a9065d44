// The accelerometer's activity detection, as the virtual board models it and quarneld
// uses it: the sensor compares each sample with a threshold and latches an event that
// stays until the interrupt source register is read. Reading one status byte a poll
// then replaces reading three axes, and a jolt shorter than the poll is not missed.
// Header only.
#pragma once

#include <cstdint>

namespace quarnel::accel {

inline constexpr std::uint8_t kThreshAct = 0x24;    // activity threshold, 1/16 g a step
inline constexpr std::uint8_t kActInactCtl = 0x27;  // which axes take part, and how
inline constexpr std::uint8_t kActTapStatus = 0x2B; // axes that took part in the last event
inline constexpr std::uint8_t kPowerCtl = 0x2D;
inline constexpr std::uint8_t kIntEnable = 0x2E;
inline constexpr std::uint8_t kIntSource = 0x30;
inline constexpr std::uint8_t kDataFormat = 0x31;
inline constexpr std::uint8_t kAxisData = 0x32;  // X low, X high, Y low, Y high, Z low, Z high

// Power control: measuring (otherwise in standby, no samples, no detection).
inline constexpr std::uint8_t kMeasure = 0x08;
// Activity control: bit 7 AC-coupled (compared with the sample at the moment detection
// was switched on) or DC-coupled (compared with 0 g); bits 6-4 the X, Y, Z axes take
// part. The activity-status register names the axes of the last event the same way.
inline constexpr std::uint8_t kActAcCoupled = 0x80;
inline constexpr std::uint8_t kActAxis[3] = {0x40, 0x20, 0x10};
inline constexpr std::uint8_t kActAxes = 0x70;
// Interrupt enable and source: bit 4 activity. Reading the source register clears the
// events it latched (bits 6-2).
inline constexpr std::uint8_t kActivity = 0x10;
inline constexpr std::uint8_t kLatchedEvents = 0x7C;

inline constexpr unsigned kThresholdStepsPerG = 16;

// Counts a g at a data format: right-justified, 256 at full resolution at any range,
// and in 10-bit samples halved at each step of the range (2, 4, 8, 16 g);
// left-justified samples are shifted up to fill 16 bits.
constexpr unsigned counts_per_g(std::uint8_t data_format) {
  const unsigned range = data_format & 0x03u;
  const bool full = (data_format & 0x08u) != 0;
  const unsigned right = full ? 256u : 256u >> range;
  if ((data_format & 0x04u) == 0) return right;
  const unsigned bits = full ? 10 + range : 10;
  return right << (16 - bits);
}

}  // namespace quarnel::accel
