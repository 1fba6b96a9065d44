/*
 * Copies the char8_t units of u8string() unchanged into a plain std::string.
 */
#include "path_text.hpp"

namespace quarneld {

std::string utf8_text(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace quarneld
