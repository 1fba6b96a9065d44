// The test-only entries of the hooked builds of the kit's libraries: the same sources
// as the delivered libraries plus these entries, which point the libraries' internal
// pause and clock at a program's own, and refuse their machine-wide lock on demand.
// The delivered libraries never contain them.
#include <cstdint>

#include "port_driver.hpp"
#if defined(QUARNEL_HOOK_CLOCK)
#include "clock.hpp"
#endif

#define QUARNEL_HOOK_API extern "C" __attribute__((visibility("default")))

// Null restores the real wait.
QUARNEL_HOOK_API void QuarnelHook_SetPause(void (*wait)(std::uint32_t ms)) {
  quarnel::pause_wait = wait != nullptr ? wait : &quarnel::platform::sleep_ms;
}

// Called at each call's first bound check: true refuses the call its machine-wide
// lock, as another program keeping it would. Null takes the lock again.
QUARNEL_HOOK_API void QuarnelHook_SetLockRefusal(bool (*refuse)()) { quarnel::lock_refusal = refuse; }

#if defined(QUARNEL_HOOK_CLOCK)
// Null restores the system's clock.
QUARNEL_HOOK_API void QuarnelHook_SetClock(std::uint32_t (*clock)()) {
  quarnel::gsensor::clock_ms = clock != nullptr ? clock : &quarnel::gsensor::monotonic_ms;
}
#endif
