#include "clock.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace quarneld {

#if defined(_WIN32)

Ms SystemClock::steady() const { return Ms{static_cast<std::int64_t>(GetTickCount64())}; }

// FILETIME counts 100 ns steps from 1601; 11644473600 s lie between 1601 and 1970.
std::int64_t SystemClock::wall_ms() const {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10'000) - 11'644'473'600'000;
}

// The tick count goes on through sleep and hibernation, counted from boot.
Ms SystemClock::since_boot() const { return steady(); }

#else

namespace {

Ms read(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return Ms{static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000};
}

}  // namespace

Ms SystemClock::steady() const { return read(CLOCK_MONOTONIC); }
std::int64_t SystemClock::wall_ms() const { return read(CLOCK_REALTIME).count(); }
// CLOCK_MONOTONIC stops while the computer sleeps; the boot clock does not.
Ms SystemClock::since_boot() const { return read(CLOCK_BOOTTIME); }

#endif

}  // namespace quarneld
