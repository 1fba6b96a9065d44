// Durations as the configuration and the service's messages write them: the kit's one
// form ("250ms", "30s", "5min", "2h"), named in the service's own namespace.
#pragma once

#include "duration_text.hpp"

namespace quarneld {

using Ms = std::chrono::milliseconds;
using quarnel::format_duration;
using quarnel::parse_duration;

}  // namespace quarneld
