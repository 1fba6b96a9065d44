#include "store_opening.hpp"

#include <chrono>
#include <cstdio>
#include <system_error>

#include "path_text.hpp"
#include "store_files.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;

// SQLite's files beside the database, moved with it: a journal left behind would be
// taken for the fresh store's and played into it.
constexpr const char* kCompanions[] = {"-wal", "-shm", "-journal"};

// The UTC time as "20261218T031500Z".
std::string utc_stamp(std::int64_t wall_ms) {
  using namespace std::chrono;
  const auto time = floor<seconds>(sys_time<milliseconds>(milliseconds(wall_ms)));
  const auto day = floor<days>(time);
  const year_month_day date(day);
  const hh_mm_ss clock(time - day);
  char text[32];
  std::snprintf(text, sizeof text, "%04d%02u%02uT%02d%02d%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()));
  return text;
}

fs::path with_suffix(fs::path file, const char* suffix) { return file += suffix; }

bool present(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// "<file>.bad-<time>", or with "-2", "-3" ... when that name or one of its journal
// files' is taken (a second failure within the second).
fs::path aside_name(const fs::path& file, std::int64_t wall_ms) {
  const fs::path first = with_suffix(file, (".bad-" + utc_stamp(wall_ms)).c_str());
  const auto taken = [](const fs::path& name) {
    if (present(name)) return true;
    for (const char* c : kCompanions) {
      if (present(with_suffix(name, c))) return true;
    }
    return false;
  };
  fs::path name = first;
  for (int n = 2; taken(name); ++n) name = with_suffix(first, ("-" + std::to_string(n)).c_str());
  return name;
}

// The journal files first: a database moved without them is at worst a store short of
// its last rows, a journal left in place would be played into the fresh store.
fs::path move_aside(const fs::path& file, std::int64_t wall_ms) {
  const fs::path aside = aside_name(file, wall_ms);
  for (const char* c : kCompanions) {
    const fs::path from = with_suffix(file, c);
    if (present(from)) move_store_file(file, from, with_suffix(aside, c));
  }
  move_store_file(file, file, aside);
  return aside;
}

}  // namespace

std::string StoreOpening::summary() const {
  if (problem.empty()) return {};
  std::string text = problem;
  if (!kept_aside.empty()) text += "; the file is kept aside as " + utf8_text(kept_aside);
  text += in_memory ? "; events are kept in memory only, not across a restart: make the store's file and "
                      "folder writable, with room, and restart quarneld"
                    : "; a fresh store is in use";
  return text;
}

StoreOpening open_store(const fs::path& file, int max_events, std::int64_t wall_ms) {
  StoreOpening opening;
  try {
    opening.store = std::make_unique<EventStore>(file, max_events);
    return opening;
  } catch (const StoreContentError& e) {
    // The file will never do: a fresh one in its place.
    opening.problem = e.what();
  } catch (const StoreError& e) {
    // The place will not take a store, or not now: the file, if any, stays for the
    // next start.
    opening.problem = e.what();
    opening.in_memory = true;
  }
  if (!opening.in_memory) {
    try {
      opening.kept_aside = move_aside(file, wall_ms);
      opening.store = std::make_unique<EventStore>(file, max_events);
      return opening;
    } catch (const StoreError& e) {
      opening.problem += std::string("; ") + e.what();
    }
  }
  opening.in_memory = true;
  opening.store = EventStore::in_memory(max_events);
  return opening;
}

}  // namespace quarneld
