// The event store: the events table of the service's local store, bounded, dropping
// the oldest first and counting them, and the state table beside it.
#include "event_store.hpp"

#include <algorithm>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "store_database.hpp"

namespace quarneld {
namespace {

// Columns are read by position, so both event queries, list_after and list_latest, must select
// seq, time_ms, kind and detail in this order.
StoredEvent event_of(const StatementUse& use) { return {use.int64(0), use.int64(1), use.text(2), use.text(3)}; }

}  // namespace

// Holds the prepared statements and the row count behind every EventStore method. Apart from the
// constructor, nothing in here takes the mutex: the public methods lock it first and then call in.
struct EventStore::Impl {
  std::shared_ptr<Database> db;
  std::int64_t max_events = 0;
  std::int64_t stored = 0;  // rows in events; counted at open, kept up to date after
  // The database's own mutex, so everything sharing that Database takes turns. It is declared
  // after db because the constructor reads it through db, once the argument has been moved from.
  std::mutex& mutex;

  Statement insert_event, drop_oldest, add_dropped;
  Statement list_after, list_latest, get_last_seq, get_dropped;
  Statement get_state, put_state, delete_state;

  explicit Impl(std::shared_ptr<Database> database) : db(std::move(database)), mutex(db->mutex()) {
    std::lock_guard lock(mutex);
    db->prepare(insert_event, "INSERT INTO events(time_ms, kind, detail) VALUES(?1, ?2, ?3)");
    db->prepare(drop_oldest, "DELETE FROM events WHERE seq IN (SELECT seq FROM events ORDER BY seq LIMIT ?1)");
    db->prepare(add_dropped, "UPDATE meta SET value = value + ?1 WHERE key = 'dropped'");
    db->prepare(list_after, "SELECT seq, time_ms, kind, detail FROM events WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    db->prepare(list_latest, "SELECT seq, time_ms, kind, detail FROM events ORDER BY seq DESC LIMIT ?1");
    // SQLite keeps the highest sequence number given out in this table, so the answer survives the
    // dropping of the events themselves.
    db->prepare(get_last_seq, "SELECT seq FROM sqlite_sequence WHERE name = 'events'");
    db->prepare(get_dropped, "SELECT value FROM meta WHERE key = 'dropped'");
    db->prepare(get_state, "SELECT value FROM state WHERE key = ?1");
    db->prepare(put_state,
                "INSERT INTO state(key, value) VALUES(?1, ?2) "
                "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    db->prepare(delete_state, "DELETE FROM state WHERE key = ?1");

    Statement count;
    db->prepare(count, "SELECT count(*) FROM events");
    StatementUse use(*db, count);
    // A count yields one row even for an empty table, so no row at all is treated as a failure.
    if (!use.step("cannot count its events")) db->fail("cannot count its events");
    stored = use.int64(0);
  }

  // Drops the oldest events beyond max_events when the table holds `rows`; inside a
  // transaction. Returns how many went.
  std::int64_t trim(std::int64_t rows) {
    // With max_events 1000 and rows 1001 the excess is 1, and the event with the lowest seq goes.
    const std::int64_t excess = rows - max_events;
    if (excess <= 0) {
      return 0;
    }
    StatementUse(*db, drop_oldest).bind(1, excess).step("cannot drop its oldest events");
    // Taken before the next statement, which changes a row of its own in meta.
    const std::int64_t dropped = db->changes();
    StatementUse(*db, add_dropped).bind(1, dropped).step("cannot count dropped events");
    return dropped;
  }

  // A change without a value deletes the key. Within append this runs inside the event's
  // transaction.
  void change_state(const StateChange& change) {
    if (change.value_json) {
      StatementUse(*db, put_state).bind(1, change.key).bind(2, *change.value_json).step("cannot save its state");
    } else {
      StatementUse(*db, delete_state).bind(1, change.key).step("cannot save its state");
    }
  }

  void check_max(int max) const {
    if (max < 1) {
      throw StoreError(db->name() + ": max_events " + std::to_string(max) + " is not positive");
    }
  }

  void set_max(int max) {
    // Checked before anything is assigned, so a refused limit leaves the old one in force.
    check_max(max);
    max_events = max;
    if (stored > max_events) {
      // trim compares against max_events, which therefore has to be set by now. The count goes
      // down only once the transaction has returned; if it throws, stored stays as it was.
      stored -= db->transaction("cannot drop its oldest events", [&] { return trim(stored); });
    }
  }
};

EventStore::EventStore(const std::filesystem::path& file, int max_events)
    : EventStore(std::make_shared<Database>(file), max_events) {}

EventStore::EventStore(std::shared_ptr<Database> db, int max_events) : impl_(std::make_unique<Impl>(std::move(db))) {
  // Impl's constructor locks this same mutex and lets go of it before the lock here; a std::mutex
  // must not be locked twice by one thread.
  std::lock_guard lock(impl_->mutex);
  impl_->set_max(max_events);
}

std::unique_ptr<EventStore> EventStore::in_memory(int max_events) {
  return std::unique_ptr<EventStore>(new EventStore(std::make_shared<Database>(Database::InMemory{}), max_events));
}

EventStore::~EventStore() = default;

std::int64_t EventStore::append(std::int64_t time_ms, std::string_view kind,
                                std::string_view detail_json,
                                std::initializer_list<StateChange> states) {
  std::lock_guard lock(impl_->mutex);
  Impl& s = *impl_;
  // The event, its state changes and the trimming share one transaction, so a state saved with an
  // event cannot be stored without it.
  const auto [seq, dropped] = s.db->transaction("cannot append an event", [&] {
    StatementUse(*s.db, s.insert_event)
        .bind(1, time_ms)
        .bind(2, kind)
        .bind(3, detail_json)
        .step("cannot append an event");
    // Read before the state changes, since put_state may insert a row too and replace the last
    // rowid.
    const std::int64_t new_seq = s.db->last_rowid();
    for (const StateChange& change : states) s.change_state(change);
    // The new row is not in stored yet, hence the 1. At a limit of 500 with 500 stored, trim(501)
    // drops one and the count below changes by 1 - 1 = 0.
    return std::pair{new_seq, s.trim(s.stored + 1)};
  });
  s.stored += 1 - dropped;
  return seq;
}

// Returns events strictly after the given number, oldest first, so a caller can pass the last seq
// it received to get the next batch.
std::vector<StoredEvent> EventStore::list(std::int64_t after, std::size_t limit) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoredEvent> out;
  StatementUse use(*impl_->db, impl_->list_after);
  use.bind(1, after).bind(2, to_int64(limit));
  while (use.step("cannot list events")) {
    out.push_back(event_of(use));
  }
  return out;
}

std::vector<StoredEvent> EventStore::latest(std::size_t count) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoredEvent> out;
  StatementUse use(*impl_->db, impl_->list_latest);
  use.bind(1, to_int64(count));
  while (use.step("cannot list events")) {
    out.push_back(event_of(use));
  }
  // The query runs newest first so that its limit keeps the latest events; reversing gives the
  // same ascending order as list.
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t EventStore::last_seq() const {
  std::lock_guard lock(impl_->mutex);
  StatementUse use(*impl_->db, impl_->get_last_seq);
  // SQLite has no row for the table until its first insert, which reads as 0.
  return use.step("cannot read the last sequence number") ? use.int64(0) : 0;
}

std::uint64_t EventStore::dropped() const {
  std::lock_guard lock(impl_->mutex);
  StatementUse use(*impl_->db, impl_->get_dropped);
  return use.step("cannot read the dropped count") ? static_cast<std::uint64_t>(use.int64(0)) : 0;
}

std::size_t EventStore::size() const {
  std::lock_guard lock(impl_->mutex);
  // Answers from the kept count without a query.
  return static_cast<std::size_t>(impl_->stored);
}

void EventStore::set_max_events(int max_events) {
  std::lock_guard lock(impl_->mutex);
  impl_->set_max(max_events);
}

std::optional<std::string> EventStore::state(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  StatementUse use(*impl_->db, impl_->get_state);
  use.bind(1, key);
  if (!use.step("cannot read its state")) {
    return std::nullopt;
  }
  return use.text(0);
}

void EventStore::set_state(std::string_view key, std::string_view value_json) {
  std::lock_guard lock(impl_->mutex);
  impl_->change_state({key, value_json});
}

void EventStore::erase_state(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  impl_->change_state({key, std::nullopt});
}

const std::filesystem::path& EventStore::file() const { return impl_->db->file(); }

// The caller shares ownership and must hold the database's mutex while using it. Rows added to or
// removed from events that way would not reach stored.
std::shared_ptr<Database> EventStore::database() const { return impl_->db; }

}  // namespace quarneld
