#include "quarneld/endpoint.hpp"

#include <cstdlib>

#if !defined(_WIN32)
#include <sys/un.h>
#endif

namespace quarneld::endpoint {

std::string platform_default() {
#if defined(_WIN32)
  return R"(\\.\pipe\quarneld)";
#else
  return "/run/quarnel/quarneld.sock";
#endif
}

std::string for_clients() {
  if (const char* e = std::getenv("QUARNELD_ENDPOINT"); e != nullptr && *e != '\0') return e;
  return platform_default();
}

std::optional<std::string> problem(std::string_view text) {
#if defined(_WIN32)
  // Pipe names are case-blind: \\.\PIPE\q is the pipe \\.\pipe\q. A backslash after
  // the prefix would make a name the pipe file system refuses.
  constexpr std::string_view kPrefix = R"(\\.\pipe\)";
  bool prefixed = text.size() > kPrefix.size();
  for (std::size_t i = 0; prefixed && i < kPrefix.size(); ++i) {
    const char c = text[i];
    prefixed = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == kPrefix[i];
  }
  if (!prefixed || text.find('\\', kPrefix.size()) != std::string_view::npos) {
    return R"(must be a pipe name \\.\pipe\NAME, with no backslash in NAME)";
  }
#else
  // A socket address holds the path with its closing zero.
  constexpr std::size_t kPathMax = sizeof(sockaddr_un{}.sun_path) - 1;
  if (!text.starts_with('/') || text.size() > kPathMax) {
    return "must be an absolute path of at most " + std::to_string(kPathMax) + " bytes";
  }
#endif
  return std::nullopt;
}

}  // namespace quarneld::endpoint
