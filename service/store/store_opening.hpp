// The store at the service's start. The store never decides whether the service
// runs: a file whose contents cannot be used (not a database, damaged, another
// program's, a newer quarneld's) is moved aside and a fresh one made in its place;
// where no file can be used (a read-only or full disk, a folder that cannot be made,
// a WAL journal refused) the store lives in memory, with the same tables, until the
// next start.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "event_store.hpp"

namespace quarneld {

struct StoreOpening {
  std::unique_ptr<EventStore> store;  // never null
  // Why the configured file is not used as it was (and, after it, why it could not be
  // moved aside or replaced); empty when it opened.
  std::string problem;
  // Where the refused file and its journal files went; empty when they stayed.
  std::filesystem::path kept_aside;
  bool in_memory = false;

  // For the log and the alarm: what happened and what it means; empty when the file
  // opened.
  std::string summary() const;
};

// Opens the store at `file`, or its replacement. `wall_ms` (ms since 1970) dates the
// name of a file moved aside: "events.db.bad-20261218T031500Z". Throws StoreError
// only when not even the store in memory can be made.
StoreOpening open_store(const std::filesystem::path& file, int max_events, std::int64_t wall_ms);

}  // namespace quarneld
