/*
 * Reports no problems on Linux, whatever the options or configuration hold.
 */
#include "trusted_places.hpp"

namespace quarneld {

std::vector<std::string> trusted_places_problems(const Options&, const Config&) { return {}; }

}  // namespace quarneld
