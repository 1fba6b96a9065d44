// Durations as the configuration and the service's messages write them: a whole
// number with its unit ("250ms", "30s", "5min", "2h").
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quarneld {

using Ms = std::chrono::milliseconds;

// "250ms", "30s", "5min", "2h" -> milliseconds; nullopt for anything else.
std::optional<Ms> parse_duration(std::string_view text);
// The shortest exact text of a duration: 90000ms -> "90s", 300000ms -> "5min".
std::string format_duration(Ms d);

}  // namespace quarneld
