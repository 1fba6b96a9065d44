// The SQLite the Windows builds make from source, in a program of ours: a database
// file is created, a row is written in a transaction and committed, a second one is
// rolled back, and a second connection reads back from the file the first alone. The options the build gives SQLite are
// checked where a program can see them: serialized threading, foreign keys enforced
// by default, no extension loading.
//   sqlite_check FILE   (FILE is removed first and afterwards)
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

int failures = 0;

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "sqlite_check: %s\n", what.c_str());
    ++failures;
  }
}

// Runs SQL that returns no rows; false (and a message) on an error.
bool exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
  check(rc == SQLITE_OK, std::string(sql) + ": " + (error != nullptr ? error : sqlite3_errstr(rc)));
  sqlite3_free(error);
  return rc == SQLITE_OK;
}

sqlite3* open(const std::string& file, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.c_str(), &db, flags, nullptr);
  check(rc == SQLITE_OK, "opening " + file + ": " + sqlite3_errstr(rc));
  if (rc != SQLITE_OK) {
    sqlite3_close(db);
    return nullptr;
  }
  return db;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sqlite_check FILE\n");
    return 2;
  }
  const std::string file = argv[1];
  std::error_code ignored;
  std::filesystem::remove(file, ignored);

  check(sqlite3_threadsafe() == 1, "not built for serialized threading");
  check(sqlite3_compileoption_used("OMIT_LOAD_EXTENSION") == 1, "extension loading is built in");

  sqlite3* db = open(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  if (db == nullptr) return 1;
  exec(db, "CREATE TABLE kind (name TEXT PRIMARY KEY)");
  exec(db, "CREATE TABLE event (seq INTEGER PRIMARY KEY, kind TEXT NOT NULL REFERENCES kind(name),"
           " detail TEXT NOT NULL)");
  exec(db, "BEGIN");
  exec(db, "INSERT INTO kind VALUES ('ignition-off')");
  exec(db, "INSERT INTO event (kind, detail) VALUES ('ignition-off', '{\"v\":\"12.6\"}')");
  exec(db, "COMMIT");
  exec(db, "BEGIN");
  exec(db, "INSERT INTO event (kind, detail) VALUES ('ignition-off', '{}')");
  exec(db, "ROLLBACK");
  // A row naming no kind breaks the foreign key: refused without a PRAGMA.
  check(sqlite3_exec(db, "INSERT INTO event (kind, detail) VALUES ('none', '{}')", nullptr,
                     nullptr, nullptr) == SQLITE_CONSTRAINT,
        "a row breaking a foreign key was taken");
  check(sqlite3_close(db) == SQLITE_OK, "closing the writer");

  sqlite3* reader = open(file, SQLITE_OPEN_READONLY);
  if (reader == nullptr) return 1;
  sqlite3_stmt* row = nullptr;
  check(sqlite3_prepare_v2(reader, "SELECT seq, kind, detail FROM event", -1, &row, nullptr) ==
            SQLITE_OK,
        std::string("preparing the read: ") + sqlite3_errmsg(reader));
  int rows = 0;
  while (row != nullptr && sqlite3_step(row) == SQLITE_ROW) {
    ++rows;
    const auto* kind = reinterpret_cast<const char*>(sqlite3_column_text(row, 1));
    const auto* detail = reinterpret_cast<const char*>(sqlite3_column_text(row, 2));
    check(sqlite3_column_int64(row, 0) == 1, "sequence number is not 1");
    check(kind != nullptr && std::strcmp(kind, "ignition-off") == 0, "kind read back wrong");
    check(detail != nullptr && std::strcmp(detail, "{\"v\":\"12.6\"}") == 0, "detail read back wrong");
  }
  check(rows == 1, "read back " + std::to_string(rows) + " rows, not 1");
  sqlite3_finalize(row);
  check(sqlite3_close(reader) == SQLITE_OK, "closing the reader");

  std::filesystem::remove(file, ignored);
  if (failures == 0) std::printf("sqlite_check: SQLite %s works\n", sqlite3_libversion());
  return failures == 0 ? 0 : 1;
}
