// The status as the local interface answers it (quarnelctl service status) and as
// `quarnelctl service status --json` prints it. Absent values are null.
#pragma once

#include <nlohmann/json.hpp>

#include "status.hpp"

namespace quarneld {

nlohmann::json to_json(const Status& status);

}  // namespace quarneld
