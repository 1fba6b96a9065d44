// The millisecond clock the SMBus waits measure their time-outs with.
#pragma once

#include <cstdint>

namespace quarnel::gsensor {

// Milliseconds from an arbitrary start, as an unsigned 32-bit count that wraps
// around after about 49.7 days; only differences of two readings mean anything.
using ClockMs = std::uint32_t (*)();

// The system's monotonic clock: timeGetTime on Windows, CLOCK_MONOTONIC elsewhere.
std::uint32_t monotonic_ms();

// The clock the waits read. Not exported: a test program that builds these sources
// points it at a clock of its own, to run the time-outs without waiting for them.
inline constinit ClockMs clock_ms = &monotonic_ms;

}  // namespace quarnel::gsensor
