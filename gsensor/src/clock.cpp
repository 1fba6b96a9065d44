/*
 * Turns the platform's time reading into a wrapping millisecond count, keeping no state between
 * calls.
 */
#include "clock.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <mmsystem.h>
#else
#include <time.h>
#endif

namespace quarnel::gsensor {

std::uint32_t monotonic_ms() {
#if defined(_WIN32)
  return timeGetTime();
#else
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Widening before the multiplication keeps a 32-bit tv_sec from overflowing; 5 s and 7,900,000
  // ns give 5007, the fraction dropped.
  const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
  return static_cast<std::uint32_t>(ms);  // keeps the low 32 bits: wraps like timeGetTime
#endif
}

}  // namespace quarnel::gsensor
