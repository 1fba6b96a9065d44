/*
 * Looks up the rights on the configuration, the event store's folder and the program, and collects
 * each problem as one line of text. The paths come from the options, the configuration and the
 * running process; the verdict on each comes from win32::trust_problem. Nothing is changed or
 * refused here: the caller gets the list.
 */
#include "trusted_places.hpp"

#include <windows.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "trusted_file.hpp"
#include "win32_text.hpp"

namespace quarneld {

std::filesystem::path program_file() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A buffer that is too small makes the call cut the path and return the buffer's size, so only
    // a smaller n is a whole path. Otherwise the buffer doubles, from 260 to 520 characters and so
    // on.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::vector<std::string> trusted_places_problems(const Options& options, const Config& config) {
  struct Place {
    const char* what;
    std::filesystem::path path;
    rights::Kind kind;
  };
  const std::filesystem::path program = program_file();
  // A missing configuration (the defaults) is safe as long as nobody else may put one
  // in its folder; a missing store folder is made private by the store.
  const Place places[] = {
      {"the configuration", options.config, rights::Kind::kFile},
      {"the configuration's folder", options.config.parent_path(), rights::Kind::kFolder},
      {"the event store's folder", config.events.store.parent_path(), rights::Kind::kFolder},
      {"the program", program, rights::Kind::kFile},
      {"the program's folder", program.parent_path(), rights::Kind::kFolder},
  };
  std::vector<std::string> problems;
  std::vector<std::filesystem::path> seen;
  for (const Place& p : places) {
    std::error_code error;
    if (p.path.empty() || !std::filesystem::exists(p.path, error)) continue;
    // Made absolute and normal so that one folder written in two ways compares equal. When the
    // configuration and the store share a folder, it is reported once, under the earlier label.
    const std::filesystem::path where = std::filesystem::absolute(p.path, error).lexically_normal();
    if (std::find(seen.begin(), seen.end(), where) != seen.end()) continue;
    seen.push_back(where);
    if (auto problem = win32::trust_problem(where, p.kind)) {
      problems.push_back(std::string(p.what) + " " + win32::utf8(where.wstring()) + ": " + *problem);
    }
  }
  return problems;
}

}  // namespace quarneld
