// The kinds of event the service records, with how loud each is in the system log.
#pragma once

#include <string_view>

#include "system_log.hpp"

namespace quarneld {

struct EventKind {
  std::string_view name;  // stored, listed and published as is
  Severity severity;
};

namespace event {
inline constexpr EventKind kStarted{"service-started", Severity::kInfo};
inline constexpr EventKind kStopped{"service-stopped", Severity::kInfo};
inline constexpr EventKind kIgnitionOn{"ignition-on", Severity::kInfo};
inline constexpr EventKind kIgnitionOff{"ignition-off", Severity::kInfo};
inline constexpr EventKind kPanic{"panic", Severity::kWarning};
inline constexpr EventKind kBatteryLow{"battery-low", Severity::kWarning};
inline constexpr EventKind kBatteryOk{"battery-ok", Severity::kNotice};
inline constexpr EventKind kOverTemperature{"over-temperature", Severity::kWarning};
inline constexpr EventKind kTemperatureOk{"temperature-ok", Severity::kNotice};
inline constexpr EventKind kAcceleration{"acceleration", Severity::kWarning};
inline constexpr EventKind kWatchdogMiss{"watchdog-miss", Severity::kError};
inline constexpr EventKind kCountdownStarted{"countdown-started", Severity::kNotice};
inline constexpr EventKind kCountdownCancelled{"countdown-cancelled", Severity::kNotice};
inline constexpr EventKind kHold{"hold", Severity::kNotice};
inline constexpr EventKind kShutdown{"shutdown", Severity::kNotice};
inline constexpr EventKind kShutdownFailed{"shutdown-failed", Severity::kError};
inline constexpr EventKind kBoardDelaySet{"board-delay-set", Severity::kNotice};
// No longer recorded (refusals are counted in the log: refusal_tally.hpp); stores
// of earlier versions may still list it.
inline constexpr EventKind kRefused{"request-refused", Severity::kWarning};
// The first event of a store made at start in place of one that could not be used.
inline constexpr EventKind kStoreReplaced{"store-replaced", Severity::kError};
}  // namespace event

// Why the computer was shut down: the "reason" of shutdown events and of the status.
namespace reason {
inline constexpr std::string_view kIgnitionOff = "ignition off";
inline constexpr std::string_view kOverTemperature = "over-temperature";
inline constexpr std::string_view kBatteryLow = "low car battery";
inline constexpr std::string_view kRequested = "requested";
}  // namespace reason

}  // namespace quarneld
