// Windows: whether a file or folder the service trusts is safe from other accounts,
// read from its owner and access list (judged by file_rights.hpp).
#pragma once

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "file_rights.hpp"

namespace quarneld::win32 {

// The owner and access list of an object opened with READ_CONTROL; nullopt, with the
// cause in `error`, when they cannot be read.
std::optional<rights::Security> security_of(HANDLE object, std::string& error);

// What lets an account other than SYSTEM, the Administrators, TrustedInstaller and
// this program's own change (for a secret: or read) the open object at `path`, with
// how to mend it; nullopt when nothing does.
std::optional<std::string> trust_problem(HANDLE object, rights::Kind kind, const std::filesystem::path& path);

// The same for the object at `path`, opened for the check; a missing object is a
// problem too.
std::optional<std::string> trust_problem(const std::filesystem::path& path, rights::Kind kind);

}  // namespace quarneld::win32
