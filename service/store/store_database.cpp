#include "store_database.hpp"

#include <iterator>
#include <utility>

#include "path_text.hpp"
#include "store_files.hpp"

namespace quarneld {
namespace {

// A later schema adds a step here: an older file is carried forward at open, a newer
// one refused. Each entry takes the database from version i to i + 1.
constexpr const char* kMigrations[] = {
    // 1: the events, the service's state, counters.
    "CREATE TABLE events("
    "  seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  time_ms INTEGER NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  detail TEXT NOT NULL);"
    "CREATE TABLE state(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "INSERT INTO meta(key, value) VALUES('dropped', 0);",
    // 2: the fleet's outbox. seq is the vehicle's message sequence number, given when
    // the message is stored and never reused; the counters say which number comes
    // next, how many messages the bound dropped, and the last event put in the outbox.
    "CREATE TABLE outbox("
    "  seq INTEGER PRIMARY KEY,"
    "  time_ms INTEGER NOT NULL,"
    "  kind TEXT NOT NULL,"
    "  topic TEXT NOT NULL,"
    "  payload BLOB NOT NULL,"
    "  retain INTEGER NOT NULL);"
    "INSERT INTO meta(key, value) VALUES('outbox_next_seq', 1), ('outbox_dropped', 0),"
    "  ('outbox_event_cursor', 0);",
    // 3: the outbox by the time its messages were stored, so that expiry reads only the
    // old ones, however many are waiting.
    "CREATE INDEX outbox_by_time ON outbox(time_ms);",
    // 4: the epoch of the outbox's sequence numbers: a random 64-bit id made with the
    // store (SQLite's random() is seeded from the system's randomness). A store made
    // anew numbers from 1 again, in a new epoch.
    "INSERT INTO meta(key, value) VALUES('outbox_epoch', random());",
};
constexpr int kSchemaVersion = static_cast<int>(std::size(kMigrations));

// Waits this long for a lock another process holds (a reader with the file open, a
// backup) before an operation fails.
constexpr int kBusyTimeoutMs = 5000;

// SQLite's primary result code for what it read: not a database, or not a whole one.
bool unreadable(int code) { return code == SQLITE_NOTADB || code == SQLITE_CORRUPT; }

}  // namespace

StatementUse& StatementUse::bind(int i, std::int64_t v) {
  check(sqlite3_bind_int64(stmt_, i, v));
  return *this;
}

StatementUse& StatementUse::bind(int i, std::string_view v) {
  check(sqlite3_bind_text64(stmt_, i, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
  return *this;
}

StatementUse& StatementUse::bind_blob(int i, std::string_view v) {
  check(sqlite3_bind_blob64(stmt_, i, v.data(), v.size(), SQLITE_STATIC));
  return *this;
}

bool StatementUse::step(std::string_view what) {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc != SQLITE_DONE) db_.fail(what);
  return false;
}

std::string StatementUse::text(int col) const {
  // Blob or text alike: the bytes as stored.
  const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, col));
  return p != nullptr ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

void StatementUse::check(int rc) const {
  if (rc != SQLITE_OK) db_.fail("cannot bind a value");
}

Database::Database(std::filesystem::path file) : file_(std::move(file)) {
  try {
    open();
  } catch (...) {
    // A refused file is let go at once (no destructor runs for a constructor that
    // threw): on Windows an open handle would keep anyone from moving or deleting it.
    sqlite3_close_v2(db_);
    db_ = nullptr;
    throw;
  }
}

Database::Database(InMemory) : Database(std::filesystem::path()) {}

// close_v2 lets the statements, finalized after this body, go first.
Database::~Database() { sqlite3_close_v2(db_); }

std::string Database::name() const {
  return file_.empty() ? "event store in memory" : "event store " + utf8_text(file_);
}

void Database::fail(std::string_view what) const {
  std::string message = name() + ": " + std::string(what) + ": " +
                        (db_ != nullptr ? sqlite3_errmsg(db_) : "out of memory");
  if (db_ != nullptr && unreadable(sqlite3_errcode(db_) & 0xff)) throw StoreContentError(std::move(message));
  throw StoreError(std::move(message));
}

void Database::exec(const char* sql, std::string_view what) {
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail(what);
}

void Database::prepare(Statement& s, const char* sql, std::string_view what) {
  if (sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &s.handle(), nullptr) != SQLITE_OK) {
    fail(what);
  }
}

void Database::open() {
  int version = 0;
  if (file_.empty()) {
    if (sqlite3_open_v2(":memory:", &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
      fail("cannot open");
    }
    sqlite3_extended_result_codes(db_, 1);
  } else {
    version = open_file();
  }
  if (version < kSchemaVersion) set_up_tables(version);
  prepare(begin_, "BEGIN IMMEDIATE");
  prepare(commit_, "COMMIT");
  prepare(rollback_, "ROLLBACK");
}

int Database::open_file() {
  prepare_store_location(file_);
  // No SQLite mutex: every use of the connection holds `mutex_`.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(utf8_text(file_).c_str(), &db_, flags, nullptr) != SQLITE_OK) fail("cannot open");
  // SQLite falls back to reading when it may not write: refused here rather than at
  // the first event.
  if (sqlite3_db_readonly(db_, "main") == 1) throw StoreError(name() + ": cannot open: the file is read-only");
  sqlite3_extended_result_codes(db_, 1);
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);

  // The first statement that reads the file: a file that is not a database fails
  // here ("file is not a database"), before anything is written to it.
  int version = 0;
  {
    Statement s;
    prepare(s, "PRAGMA user_version", "cannot read");
    if (sqlite3_step(s.get()) != SQLITE_ROW) fail("cannot read");
    version = sqlite3_column_int(s.get(), 0);
  }
  if (version > kSchemaVersion) {
    throw StoreContentError(name() + ": written by a newer quarneld (schema " + std::to_string(version) +
                            ", this one knows up to " + std::to_string(kSchemaVersion) + ")");
  }

  {
    Statement s;
    prepare(s, "PRAGMA journal_mode=WAL", "cannot switch to the WAL journal");
    if (sqlite3_step(s.get()) != SQLITE_ROW) fail("cannot switch to the WAL journal");
    const auto* mode = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    if (mode == nullptr || std::string_view(mode) != "wal") {
      throw StoreError(name() + ": the file system does not allow a WAL journal");
    }
  }
  exec("PRAGMA synchronous=FULL", "cannot set synchronous writes");
  return version;
}

// Takes the tables from `version` to this program's schema.
void Database::set_up_tables(int version) {
  exec("BEGIN IMMEDIATE", "cannot set up its tables");
  for (int v = version; v < kSchemaVersion; ++v) {
    if (sqlite3_exec(db_, kMigrations[v], nullptr, nullptr, nullptr) != SQLITE_OK) {
      const int code = sqlite3_errcode(db_) & 0xff;
      const std::string reason = sqlite3_errmsg(db_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      // SQL that this program wrote fails on a file only for the tables already in it;
      // a full disk or a failed write is no fault of the file's.
      if (code == SQLITE_ERROR || unreadable(code)) {
        throw StoreContentError(name() + ": cannot set up its tables (is it another program's database?): " + reason);
      }
      throw StoreError(name() + ": cannot set up its tables: " + reason);
    }
  }
  // A constant: PRAGMA takes no bound parameters.
  const std::string set_version = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
  exec(set_version.c_str(), "cannot set up its tables");
  exec("COMMIT", "cannot set up its tables");
}

}  // namespace quarneld
