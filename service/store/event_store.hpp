// The service's event store: an SQLite database that survives reboots and keeps at
// most a configured number of events, dropping the oldest first and counting what
// it dropped. It also keeps the little state the service must carry across a
// restart (a countdown in progress, the last shutdown's reason).
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store_error.hpp"

namespace quarneld {

class Database;

// A change of the persistent state made together with an event: the value (JSON
// text), or no value to erase the key.
struct StateChange {
  std::string_view key;
  std::optional<std::string_view> value_json;
};

struct StoredEvent {
  std::int64_t seq = 0;      // 1, 2, 3 ... never reused, also after drops
  std::int64_t time_ms = 0;  // wall time, ms since 1970
  std::string kind;          // events.hpp names
  std::string detail;        // a JSON object, as text
};

class EventStore {
 public:
  // Opens or creates the database (and its folder, 0700/0600 on Linux). Throws
  // StoreError; StoreContentError for a file whose contents are no store it can use.
  EventStore(const std::filesystem::path& file, int max_events);
  // A store with the same tables in memory only, lost at a restart. Throws StoreError.
  static std::unique_ptr<EventStore> in_memory(int max_events);
  ~EventStore();
  EventStore(const EventStore&) = delete;
  EventStore& operator=(const EventStore&) = delete;

  // Appends one event and returns its sequence number; drops the oldest beyond the
  // limit, and makes `states`, in the same transaction: a power cut leaves all of it
  // or none.
  std::int64_t append(std::int64_t time_ms, std::string_view kind, std::string_view detail_json,
                      std::initializer_list<StateChange> states = {});

  // Events with seq > after, oldest first, at most limit.
  std::vector<StoredEvent> list(std::int64_t after, std::size_t limit) const;
  // The newest `count` events, oldest first.
  std::vector<StoredEvent> latest(std::size_t count) const;
  std::int64_t last_seq() const;
  std::uint64_t dropped() const;  // events dropped for the bound, ever
  std::size_t size() const;

  void set_max_events(int max_events);  // on reload; drops at once if over

  // Small persistent values (JSON text), by key.
  std::optional<std::string> state(std::string_view key) const;
  void set_state(std::string_view key, std::string_view value_json);
  void erase_state(std::string_view key);

  const std::filesystem::path& file() const;  // empty in memory
  // The database the store lives in, for the other tables of the same file.
  std::shared_ptr<Database> database() const;

 private:
  EventStore(std::shared_ptr<Database> db, int max_events);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarneld
