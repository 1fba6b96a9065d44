#pragma once

#include <filesystem>
#include <string>

namespace quarneld {

// A path as UTF-8 text, on every system: for messages and for SQLite.
std::string utf8_text(const std::filesystem::path& p);

}  // namespace quarneld
