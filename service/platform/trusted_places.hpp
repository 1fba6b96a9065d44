// The files and folders the service trusts, as the platform keeps them safe from other
// users. Windows: the configuration (whose shutdown command runs as the service's
// account, and whose [interface] group decides who is privileged) and its folder, the
// event store's folder, and the program and its folder must be owned and writable by
// SYSTEM, the Administrators (TrustedInstaller) and the service's own account only.
// Linux leaves this to the packages' rights (root's /etc, /usr and /var/lib).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "config.hpp"
#include "service_main.hpp"

namespace quarneld {

// Each problem told whole: what the file is, its path, who may change it and how to
// mend that. Empty when there is none (always on Linux).
std::vector<std::string> trusted_places_problems(const Options& options, const Config& config);

#if defined(_WIN32)
// This program's own file (quarneld.exe).
std::filesystem::path program_file();
#endif

}  // namespace quarneld
