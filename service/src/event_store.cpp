// The event store on SQLite. One connection, one mutex: the supervisor appends from
// its thread while the local interface lists from another, and SQLite's own
// locking is not needed on top of ours (the connection is opened without it).
//
// Durability: WAL journal with synchronous=FULL, so an event whose append()
// returned is on the disk even if the power goes the next moment, which in a
// vehicle is the normal way for the computer to stop.
#include "event_store.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "store_files.hpp"

namespace quarneld {
namespace {

// Version 1: events, state, meta. A later schema adds a step to kMigrations and
// bumps this; an older file is carried forward at open, a newer one refused.
constexpr int kSchemaVersion = 1;

// Each entry takes the database from version i to i + 1.
constexpr const char* kMigrations[] = {
    "CREATE TABLE events("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time_ms INTEGER NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  detail TEXT NOT NULL);"
    "CREATE TABLE state(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO meta(key, value) VALUES('dropped', 0);",
};
static_assert(std::size(kMigrations) == kSchemaVersion);

// Waits this long for a lock another process holds (a reader with the file open,
// a backup) before an operation fails.
constexpr int kBusyTimeoutMs = 5000;

// SQLite takes file names in UTF-8 on every system.
std::string utf8(const std::filesystem::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

std::int64_t to_int64(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// A statement prepared once for the life of the connection. Each use runs through
// an Impl::Use, which resets the statement and drops its bindings when it goes, so
// no bound text outlives the call that bound it.
class Statement {
 public:
  Statement() = default;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }
  sqlite3_stmt*& handle() { return stmt_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

}  // namespace

struct EventStore::Impl {
  std::filesystem::path file;
  sqlite3* db = nullptr;
  std::int64_t max_events = 0;
  std::int64_t stored = 0;  // rows in events; counted at open, kept up to date after
  mutable std::mutex mutex;

  Statement begin, commit, rollback;
  Statement insert_event, drop_oldest, add_dropped;
  Statement list_after, list_latest, get_last_seq, get_dropped;
  Statement get_state, put_state, delete_state;

  // close_v2 lets the statements, finalized after this body, go first.
  ~Impl() { sqlite3_close_v2(db); }

  [[noreturn]] void fail(std::string_view what) const {
    std::string reason = db != nullptr ? sqlite3_errmsg(db) : "out of memory";
    throw StoreError("event store " + utf8(file) + ": " + std::string(what) + ": " + reason);
  }

  void exec(const char* sql, std::string_view what) {
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
      fail(what);
    }
  }

  void prepare(Statement& s, const char* sql,
               std::string_view what = "cannot prepare its statements") {
    if (sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &s.handle(), nullptr) !=
        SQLITE_OK) {
      fail(what);
    }
  }

  void open() {
    prepare_store_location(file);
    // No SQLite mutex: every use of the connection holds `mutex`.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(utf8(file).c_str(), &db, flags, nullptr) != SQLITE_OK) {
      fail("cannot open");
    }
    // SQLite falls back to reading when it may not write: refused here rather than
    // at the first event.
    if (sqlite3_db_readonly(db, "main") == 1) {
      throw StoreError("event store " + utf8(file) + ": cannot open: the file is read-only");
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);

    // The first statement that reads the file: a file that is not a database fails
    // here ("file is not a database"), before anything is written to it.
    int version = 0;
    {
      Statement s;
      prepare(s, "PRAGMA user_version", "cannot read");
      if (sqlite3_step(s.get()) != SQLITE_ROW) {
        fail("cannot read");
      }
      version = sqlite3_column_int(s.get(), 0);
    }
    if (version > kSchemaVersion) {
      throw StoreError("event store " + utf8(file) + ": written by a newer quarneld (schema " +
                       std::to_string(version) + ", this one knows up to " +
                       std::to_string(kSchemaVersion) + ")");
    }

    {
      Statement s;
      prepare(s, "PRAGMA journal_mode=WAL", "cannot switch to the WAL journal");
      if (sqlite3_step(s.get()) != SQLITE_ROW) {
        fail("cannot switch to the WAL journal");
      }
      const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
      if (mode == nullptr || std::string_view(mode) != "wal") {
        throw StoreError("event store " + utf8(file) +
                         ": the file system does not allow a WAL journal");
      }
    }
    exec("PRAGMA synchronous=FULL", "cannot set synchronous writes");

    if (version < kSchemaVersion) {
      exec("BEGIN IMMEDIATE", "cannot set up its tables");
      for (int v = version; v < kSchemaVersion; ++v) {
        if (sqlite3_exec(db, kMigrations[v], nullptr, nullptr, nullptr) != SQLITE_OK) {
          const std::string reason = sqlite3_errmsg(db);
          sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
          throw StoreError(
              "event store " + utf8(file) +
              ": cannot set up its tables (is it another program's database?): " + reason);
        }
      }
      // A constant: PRAGMA takes no bound parameters.
      const std::string set_version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
      exec(set_version.c_str(), "cannot set up its tables");
      exec("COMMIT", "cannot set up its tables");
    }

    prepare(begin, "BEGIN IMMEDIATE");
    prepare(commit, "COMMIT");
    prepare(rollback, "ROLLBACK");
    prepare(insert_event, "INSERT INTO events(time_ms, kind, detail) VALUES(?1, ?2, ?3)");
    prepare(drop_oldest,
            "DELETE FROM events WHERE seq IN (SELECT seq FROM events ORDER BY seq LIMIT ?1)");
    prepare(add_dropped, "UPDATE meta SET value = value + ?1 WHERE key = 'dropped'");
    prepare(list_after,
            "SELECT seq, time_ms, kind, detail FROM events WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    prepare(list_latest,
            "SELECT seq, time_ms, kind, detail FROM events ORDER BY seq DESC LIMIT ?1");
    prepare(get_last_seq, "SELECT seq FROM sqlite_sequence WHERE name = 'events'");
    prepare(get_dropped, "SELECT value FROM meta WHERE key = 'dropped'");
    prepare(get_state, "SELECT value FROM state WHERE key = ?1");
    prepare(put_state,
            "INSERT INTO state(key, value) VALUES(?1, ?2) "
            "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    prepare(delete_state, "DELETE FROM state WHERE key = ?1");

    Statement count;
    prepare(count, "SELECT count(*) FROM events");
    if (sqlite3_step(count.get()) != SQLITE_ROW) {
      fail("cannot count its events");
    }
    stored = sqlite3_column_int64(count.get(), 0);
  }

  // One use of a prepared statement: bind, step, read; reset and unbound at the end.
  class Use {
   public:
    Use(const Impl& impl, const Statement& s) : impl_(impl), stmt_(s.get()) {}
    ~Use() {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;

    Use& bind(int i, std::int64_t v) {
      check(sqlite3_bind_int64(stmt_, i, v));
      return *this;
    }
    Use& bind(int i, std::string_view v) {
      // SQLITE_STATIC: the text stays alive until this Use clears the bindings.
      check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
      return *this;
    }
    // True with a row to read, false when done.
    bool step(std::string_view what) {
      const int rc = sqlite3_step(stmt_);
      if (rc == SQLITE_ROW) {
        return true;
      }
      if (rc != SQLITE_DONE) {
        impl_.fail(what);
      }
      return false;
    }
    std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
    std::string text(int col) const {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
      return p != nullptr
                 ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
                 : std::string();
    }
    StoredEvent event() const { return {int64(0), int64(1), text(2), text(3)}; }

   private:
    void check(int rc) const {
      if (rc != SQLITE_OK) {
        impl_.fail("cannot bind a value");
      }
    }
    const Impl& impl_;
    sqlite3_stmt* stmt_;
  };

  void run(const Statement& s, std::string_view what) { Use(*this, s).step(what); }

  // Runs `body` in a write transaction; anything it throws rolls it back.
  template <typename Body>
  auto transaction(std::string_view what, Body body) {
    run(begin, what);
    try {
      auto result = body();
      run(commit, what);
      return result;
    } catch (...) {
      // Also after a failed COMMIT, which leaves the transaction open. Its own
      // failure would hide the first one.
      sqlite3_step(rollback.get());
      sqlite3_reset(rollback.get());
      throw;
    }
  }

  // Drops the oldest events beyond max_events when the table holds `rows`; inside a
  // transaction. Returns how many went.
  std::int64_t trim(std::int64_t rows) {
    const std::int64_t excess = rows - max_events;
    if (excess <= 0) {
      return 0;
    }
    Use(*this, drop_oldest).bind(1, excess).step("cannot drop its oldest events");
    const std::int64_t dropped = sqlite3_changes64(db);
    Use(*this, add_dropped).bind(1, dropped).step("cannot count dropped events");
    return dropped;
  }

  void check_max(int max) const {
    if (max < 1) {
      throw StoreError("event store " + utf8(file) + ": max_events " + std::to_string(max) +
                       " is not positive");
    }
  }

  void set_max(int max) {
    check_max(max);
    max_events = max;
    if (stored > max_events) {
      stored -= transaction("cannot drop its oldest events", [&] { return trim(stored); });
    }
  }
};

EventStore::EventStore(const std::filesystem::path& file, int max_events)
    : impl_(std::make_unique<Impl>()) {
  impl_->file = file;
  impl_->check_max(max_events);
  impl_->open();
  impl_->set_max(max_events);
}

EventStore::~EventStore() = default;

std::int64_t EventStore::append(std::int64_t time_ms, std::string_view kind,
                                std::string_view detail_json) {
  std::lock_guard lock(impl_->mutex);
  Impl& s = *impl_;
  const auto [seq, dropped] = s.transaction("cannot append an event", [&] {
    Impl::Use(s, s.insert_event)
        .bind(1, time_ms)
        .bind(2, kind)
        .bind(3, detail_json)
        .step("cannot append an event");
    const std::int64_t new_seq = sqlite3_last_insert_rowid(s.db);
    return std::pair{new_seq, s.trim(s.stored + 1)};
  });
  s.stored += 1 - dropped;
  return seq;
}

std::vector<StoredEvent> EventStore::list(std::int64_t after, std::size_t limit) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoredEvent> out;
  Impl::Use use(*impl_, impl_->list_after);
  use.bind(1, after).bind(2, to_int64(limit));
  while (use.step("cannot list events")) {
    out.push_back(use.event());
  }
  return out;
}

std::vector<StoredEvent> EventStore::latest(std::size_t count) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<StoredEvent> out;
  Impl::Use use(*impl_, impl_->list_latest);
  use.bind(1, to_int64(count));
  while (use.step("cannot list events")) {
    out.push_back(use.event());
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::int64_t EventStore::last_seq() const {
  std::lock_guard lock(impl_->mutex);
  Impl::Use use(*impl_, impl_->get_last_seq);
  return use.step("cannot read the last sequence number") ? use.int64(0) : 0;
}

std::uint64_t EventStore::dropped() const {
  std::lock_guard lock(impl_->mutex);
  Impl::Use use(*impl_, impl_->get_dropped);
  return use.step("cannot read the dropped count") ? static_cast<std::uint64_t>(use.int64(0)) : 0;
}

std::size_t EventStore::size() const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(impl_->stored);
}

void EventStore::set_max_events(int max_events) {
  std::lock_guard lock(impl_->mutex);
  impl_->set_max(max_events);
}

std::optional<std::string> EventStore::state(std::string_view key) const {
  std::lock_guard lock(impl_->mutex);
  Impl::Use use(*impl_, impl_->get_state);
  use.bind(1, key);
  if (!use.step("cannot read its state")) {
    return std::nullopt;
  }
  return use.text(0);
}

void EventStore::set_state(std::string_view key, std::string_view value_json) {
  std::lock_guard lock(impl_->mutex);
  Impl::Use(*impl_, impl_->put_state)
      .bind(1, key)
      .bind(2, value_json)
      .step("cannot save its state");
}

void EventStore::erase_state(std::string_view key) {
  std::lock_guard lock(impl_->mutex);
  Impl::Use(*impl_, impl_->delete_state).bind(1, key).step("cannot save its state");
}

const std::filesystem::path& EventStore::file() const { return impl_->file; }

}  // namespace quarneld
