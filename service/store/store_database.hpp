// The service's local store: one SQLite database file that holds the event history,
// the little state carried across restarts, and the fleet's outbox (messages waiting
// for the broker). One connection and one mutex, shared by the parts that use it:
// SQLite's own locking is not needed on top of ours (the connection is opened
// without it).
//
// Durability: WAL journal with synchronous=FULL, so a row whose write returned is on
// the disk even if the power goes the next moment, which in a vehicle is the normal
// way for the computer to stop.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>

#include "store_error.hpp"

namespace quarneld {

class Database;

// A count for SQLite, which takes 64-bit signed numbers.
inline std::int64_t to_int64(std::size_t n) {
  return n > static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(n);
}

// A statement prepared once for the life of the connection. Each use runs through a
// StatementUse, which resets the statement and drops its bindings when it goes, so no
// bound text outlives the call that bound it.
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

// One use of a prepared statement: bind, step, read; reset and unbound at the end.
class StatementUse {
 public:
  StatementUse(const Database& db, const Statement& s) : db_(db), stmt_(s.get()) {}
  ~StatementUse() {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  StatementUse(const StatementUse&) = delete;
  StatementUse& operator=(const StatementUse&) = delete;

  StatementUse& bind(int i, std::int64_t v);
  // SQLITE_STATIC: the text stays alive until this use clears the bindings.
  StatementUse& bind(int i, std::string_view v);
  StatementUse& bind_blob(int i, std::string_view v);
  // True with a row to read, false when done.
  bool step(std::string_view what);
  std::int64_t int64(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const;

 private:
  void check(int rc) const;
  const Database& db_;
  sqlite3_stmt* stmt_;
};

class Database {
 public:
  // Opens or creates the file (and its folder, private to the service's user), and
  // brings its tables up to this program's schema. Throws StoreError, and
  // StoreContentError for a file whose contents it cannot use.
  explicit Database(std::filesystem::path file);
  // The same tables in memory only: nothing on disk, nothing kept across a restart.
  struct InMemory {};
  explicit Database(InMemory);
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Empty in memory.
  const std::filesystem::path& file() const { return file_; }
  // "event store /var/lib/quarneld/events.db" (or "event store in memory"), for
  // messages.
  std::string name() const;
  // Held for every use of the connection.
  std::mutex& mutex() const { return mutex_; }
  sqlite3* handle() const { return db_; }

  [[noreturn]] void fail(std::string_view what) const;
  void prepare(Statement& s, const char* sql, std::string_view what = "cannot prepare its statements");
  void run(const Statement& s, std::string_view what) const { StatementUse(*this, s).step(what); }
  std::int64_t changes() const { return sqlite3_changes64(db_); }
  std::int64_t last_rowid() const { return sqlite3_last_insert_rowid(db_); }

  // Runs `body` in a write transaction; anything it throws rolls it back. The caller
  // holds mutex().
  template <typename Body>
  auto transaction(std::string_view what, Body body) {
    run(begin_, what);
    try {
      auto result = body();
      run(commit_, what);
      return result;
    } catch (...) {
      // Also after a failed COMMIT, which leaves the transaction open. Its own
      // failure would hide the first one.
      sqlite3_step(rollback_.get());
      sqlite3_reset(rollback_.get());
      throw;
    }
  }

 private:
  void open();
  int open_file();
  void set_up_tables(int version);
  void exec(const char* sql, std::string_view what);

  std::filesystem::path file_;
  sqlite3* db_ = nullptr;
  mutable std::mutex mutex_;
  Statement begin_, commit_, rollback_;
};

}  // namespace quarneld
