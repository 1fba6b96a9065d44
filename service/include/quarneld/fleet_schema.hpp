// The name of a fleet message's schema, "quarnel.fleet.<kind>/<version>" (docs/fleet.md):
// written by the messages a vehicle's quarneld publishes (fleet_messages.hpp) and read
// back by those who watch the fleet (quarnelctl fleet watch). A version that changes a
// field's meaning gets a new number, so a reader takes only the version it knows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarneld::fleet {

inline constexpr std::string_view kSchemaPrefix = "quarnel.fleet.";
inline constexpr std::string_view kSchemaVersion = "/1";

// "quarnel.fleet.state/1" for "state".
inline std::string schema_name(std::string_view kind) {
  return std::string(kSchemaPrefix) + std::string(kind) + std::string(kSchemaVersion);
}

// The kind of a message of this version ("state" of "quarnel.fleet.state/1"); nullopt
// for another version, or for what is no fleet schema's name at all.
inline std::optional<std::string> schema_kind(std::string_view schema) {
  if (!schema.starts_with(kSchemaPrefix) || !schema.ends_with(kSchemaVersion)) return std::nullopt;
  const std::string_view kind =
      schema.substr(kSchemaPrefix.size(), schema.size() - kSchemaPrefix.size() - kSchemaVersion.size());
  if (kind.empty() || kind.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(kind);
}

}  // namespace quarneld::fleet
