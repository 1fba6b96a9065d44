// The folder of the service's Unix socket: whoever may write in it could put a
// socket of their own in the service's place, and whoever cannot enter it cannot
// reach the service.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarneld {

// Why the folder of the socket at `endpoint` may not hold the service's socket (a
// symbolic link, no folder, another user's, one other users may write in), or nullopt
// when it may or is missing (the service makes it). For the configuration check too.
// Windows: nullopt (a pipe has no folder).
#if defined(_WIN32)
inline std::optional<std::string> socket_folder_problem(const std::string&) { return std::nullopt; }
#else
std::optional<std::string> socket_folder_problem(const std::string& endpoint);

namespace posix {

// Makes the socket's folder when missing, with mode 0755 whatever the umask, so that
// every user reaches the socket; throws std::runtime_error with the problem of a
// folder that may not hold it. Returns a notice for the log when other users cannot
// reach the socket through it or a folder above it, else an empty text.
std::string prepare_socket_folder(const std::filesystem::path& folder);

}  // namespace posix
#endif

}  // namespace quarneld
