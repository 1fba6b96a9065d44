// Where quarneld's local interface is reached: the one rule for the configuration,
// the servers and the clients. Linux: a Unix socket at an absolute path that fits a
// socket address. Windows: a named pipe on this machine, \\.\pipe\NAME, the prefix
// in any case and NAME without a backslash.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quarneld::endpoint {

// The configuration key that names it on this system, and the other system's key.
#if defined(_WIN32)
inline constexpr std::string_view kKey = "pipe";
inline constexpr std::string_view kOtherKey = "socket";
#else
inline constexpr std::string_view kKey = "socket";
inline constexpr std::string_view kOtherKey = "pipe";
#endif

// The Windows service's name: its account is NT SERVICE\quarneld, whose SID clients
// trust as the pipe's server (server_trust.hpp).
inline constexpr std::string_view kServiceName = "quarneld";

// The service's endpoint when none is configured: /run/quarnel/quarneld.sock,
// \\.\pipe\quarneld on Windows.
std::string platform_default();

// What a client reaches when it is given none: QUARNELD_ENDPOINT when set, else the
// service's default.
std::string for_clients();

// Why text is no endpoint on this system ("must be ..."), or nullopt when it is one.
std::optional<std::string> problem(std::string_view text);

}  // namespace quarneld::endpoint
