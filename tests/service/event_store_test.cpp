// The event store on a real SQLite file in a scratch folder of its own.
#include "event_store.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "outbox.hpp"
#include "store_opening.hpp"
#include "unwritable.hpp"

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <sddl.h>

#include "object_rights.hpp"
#else
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace quarneld {
namespace {

namespace fs = std::filesystem;

class EventStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("quarneld-store-" + std::to_string(rd()));
    fs::create_directories(folder_);
    file_ = folder_ / "state" / "events.db";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // Sequence numbers of the stored events, oldest first.
  static std::vector<std::int64_t> seqs(const EventStore& store) {
    std::vector<std::int64_t> out;
    for (const StoredEvent& e : store.list(0, 1000)) {
      out.push_back(e.seq);
    }
    return out;
  }

  // A store whose header and schema (the first page) are whole and every other page
  // overwritten: its tables are garbage.
  static void make_damaged(const fs::path& file) {
    {
      EventStore store(file, 1000);
      for (int i = 0; i < 100; ++i) {
        store.append(i, "ignition-on", std::string(100, 'x'));
      }
    }
    const auto size = fs::file_size(file);
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f << std::string(static_cast<std::size_t>(size - 4096), '\x5A');
  }

  static std::string bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Runs SQL on the file with a connection of its own, as another program would.
  void sql(const fs::path& file, const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  fs::path folder_;
  fs::path file_;
};

using Seqs = std::vector<std::int64_t>;

TEST_F(EventStoreTest, EventsAndStateSurviveReopen) {
  {
    EventStore store(file_, 100);
    EXPECT_EQ(store.append(1000, "ignition-off", "{}"), 1);
    EXPECT_EQ(store.append(2000, "panic", R"({"cleared":true})"), 2);
    store.set_state("countdown", R"({"reason":"ignition off","spent_ms":12000})");
  }
  EventStore store(file_, 100);
  const std::vector<StoredEvent> events = store.list(0, 10);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].seq, 1);
  EXPECT_EQ(events[0].time_ms, 1000);
  EXPECT_EQ(events[0].kind, "ignition-off");
  EXPECT_EQ(events[0].detail, "{}");
  EXPECT_EQ(events[1].kind, "panic");
  EXPECT_EQ(events[1].detail, R"({"cleared":true})");
  EXPECT_EQ(store.last_seq(), 2);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.state("countdown"), R"({"reason":"ignition off","spent_ms":12000})");
  EXPECT_EQ(store.append(3000, "ignition-on", "{}"), 3);
}

TEST_F(EventStoreTest, FullStoreDropsTheOldestAndCountsThem) {
  {
    EventStore store(file_, 3);
    for (int i = 1; i <= 5; ++i) {
      store.append(i, "ignition-on", "{}");
    }
    EXPECT_EQ(seqs(store), (Seqs{3, 4, 5}));
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.dropped(), 2u);
  }
  {
    // The bound and the count hold across a restart.
    EventStore store(file_, 3);
    EXPECT_EQ(store.size(), 3u);
    EXPECT_EQ(store.dropped(), 2u);
    EXPECT_EQ(store.append(6, "ignition-on", "{}"), 6);
    EXPECT_EQ(seqs(store), (Seqs{4, 5, 6}));
    EXPECT_EQ(store.dropped(), 3u);
  }
  {
    // A smaller bound at open drops at once.
    EventStore store(file_, 2);
    EXPECT_EQ(seqs(store), (Seqs{5, 6}));
    EXPECT_EQ(store.dropped(), 4u);
    // ... and so does a reload; a larger one drops nothing.
    store.set_max_events(1);
    EXPECT_EQ(seqs(store), (Seqs{6}));
    EXPECT_EQ(store.size(), 1u);
    EXPECT_EQ(store.dropped(), 5u);
    store.set_max_events(10);
    EXPECT_EQ(store.dropped(), 5u);
    EXPECT_EQ(store.append(7, "ignition-on", "{}"), 7);
    EXPECT_EQ(seqs(store), (Seqs{6, 7}));
  }
}

TEST_F(EventStoreTest, SequenceNumbersAreNeverReused) {
  {
    EventStore store(file_, 5);
    for (int i = 0; i < 3; ++i) {
      store.append(i, "ignition-on", "{}");
    }
  }
  // Another program empties the table: the numbers still go on from the last one
  // handed out, so a reader that remembers "after 3" misses nothing new.
  sql(file_, "DELETE FROM events");
  EventStore store(file_, 5);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.last_seq(), 3);
  EXPECT_EQ(store.append(10, "ignition-off", "{}"), 4);
  EXPECT_EQ(seqs(store), (Seqs{4}));
}

TEST_F(EventStoreTest, ListsFromAPointAndTheNewest) {
  EventStore store(file_, 100);
  for (int i = 1; i <= 6; ++i) {
    store.append(i * 10, "ignition-on", "{}");
  }
  struct Case {
    std::int64_t after;
    std::size_t limit;
    Seqs expected;
  };
  for (const Case& c : {Case{0, 100, {1, 2, 3, 4, 5, 6}}, Case{2, 2, {3, 4}}, Case{5, 100, {6}},
                        Case{6, 100, {}}, Case{-1, 1, {1}}, Case{0, 0, {}}}) {
    Seqs got;
    for (const StoredEvent& e : store.list(c.after, c.limit)) {
      got.push_back(e.seq);
    }
    EXPECT_EQ(got, c.expected) << "after " << c.after << " limit " << c.limit;
  }
  struct Latest {
    std::size_t count;
    Seqs expected;
  };
  for (const Latest& c : {Latest{2, {5, 6}}, Latest{100, {1, 2, 3, 4, 5, 6}}, Latest{0, {}}}) {
    Seqs got;
    for (const StoredEvent& e : store.latest(c.count)) {
      got.push_back(e.seq);
    }
    EXPECT_EQ(got, c.expected) << "latest " << c.count;
  }
}

TEST_F(EventStoreTest, StateValuesAreSetReplacedAndErased) {
  EventStore store(file_, 100);
  EXPECT_EQ(store.state("last_shutdown"), std::nullopt);
  store.set_state("last_shutdown", R"({"reason":"requested"})");
  store.set_state("countdown", "{}");
  store.set_state("last_shutdown", R"({"reason":"over-temperature"})");
  EXPECT_EQ(store.state("last_shutdown"), R"({"reason":"over-temperature"})");
  store.erase_state("last_shutdown");
  store.erase_state("never-set");
  EXPECT_EQ(store.state("last_shutdown"), std::nullopt);
  EXPECT_EQ(store.state("countdown"), "{}");
}

TEST_F(EventStoreTest, TextIsStoredAsGivenNeverAsSql) {
  EventStore store(file_, 100);
  const std::string hostile = "x'); DROP TABLE events; --";
  const std::string detail = std::string(R"({"peer":"é \"q\" )") + '\0' + "z\"}";
  store.append(1, hostile, detail);
  store.set_state(hostile, detail);
  const std::vector<StoredEvent> events = store.list(0, 10);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, hostile);
  EXPECT_EQ(events[0].detail, detail);
  EXPECT_EQ(store.state(hostile), detail);
  EXPECT_EQ(store.append(2, "ignition-on", "{}"), 2);
}

TEST_F(EventStoreTest, RefusesWhatItCannotUseNamingTheFileAndTheCause) {
  fs::create_directories(folder_ / "state");
  const fs::path garbage = folder_ / "state" / "garbage.db";
  std::ofstream(garbage) << "this is a text file, long enough to fill SQLite's header of one "
                            "hundred bytes and then some more text, not a database at all\n";
  const fs::path folder_in_place = folder_ / "state" / "folder.db";
  fs::create_directories(folder_in_place);
  const fs::path under_a_file = garbage / "events.db";
  const fs::path foreign = folder_ / "state" / "foreign.db";
  sql(foreign, "CREATE TABLE events(id INTEGER, what TEXT)");
  const fs::path newer = folder_ / "state" / "newer.db";
  sql(newer, "PRAGMA user_version=99");
  const fs::path damaged = folder_ / "state" / "damaged.db";
  make_damaged(damaged);

  struct Case {
    fs::path file;
    std::string cause;
  };
  const Case cases[] = {
      {garbage, "file is not a database"},
      {folder_in_place, "unable to open database file"},
#if defined(_WIN32)
      {under_a_file, "a file of that name is in its place"},
#else
      {under_a_file, "Not a directory"},
#endif
      {foreign, "table events already exists"},
      {newer, "newer quarneld (schema 99"},
      {damaged, "database disk image is malformed"},
  };
  for (const Case& c : cases) {
    try {
      EventStore store(c.file, 100);
      ADD_FAILURE() << c.file << " was opened";
    } catch (const StoreError& e) {
      EXPECT_NE(std::string(e.what()).find(c.file.string()), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.cause), std::string::npos) << e.what();
    }
  }
  // The refused files are left as they were.
  std::string first_line;
  std::getline(std::ifstream(garbage), first_line);
  EXPECT_EQ(first_line.substr(0, 14), "this is a text");
  EXPECT_THROW(EventStore(file_, 0), StoreError);
}

// At the service's start the store never stops it: a file whose contents will never do
// is moved aside with its journal files and a fresh store made in its place; where no
// file can be used the file stays as it is and the store lives in memory. Either way
// the events and the fleet's outbox work.
TEST_F(EventStoreTest, AtStartAStoreThatCannotBeUsedIsReplacedOrKeptInMemory) {
  constexpr std::int64_t kWhen = 1797563700000;  // 2026-12-18 03:15:00 UTC
  using Guards = std::vector<std::unique_ptr<quarnel::test::Unwritable>>;
  struct Case {
    const char* name;
    // Makes the case in its folder; `file` is the store, `guards` what must be undone.
    std::function<void(const fs::path& folder, const fs::path& file, Guards& guards)> make;
    std::string cause;
    bool moved;  // moved aside and replaced; else in memory, the file left as it was
    const char* store = "events.db";  // in the case's folder
  };
  const auto unwritable = [](const fs::path& path, Guards& guards) {
    guards.push_back(std::make_unique<quarnel::test::Unwritable>(path));
  };
  const auto garbage = [](const fs::path& file) {
    std::ofstream(file) << "this is a text file, long enough to fill SQLite's header of one "
                           "hundred bytes and then some more text, not a database at all\n";
  };
  const Case cases[] = {
      // With the old file's shared-memory file beside it, which SQLite leaves (its
      // journals it deletes when it finds no database): it goes with the file.
      {"garbage", [&](const fs::path&, const fs::path& file, Guards&) {
         garbage(file);
         std::ofstream(fs::path(file) += "-shm") << "the old file's";
       }, "file is not a database", true},
      {"newer", [&](const fs::path&, const fs::path& file, Guards&) { sql(file, "PRAGMA user_version=99"); },
       "newer quarneld (schema 99", true},
      {"foreign", [&](const fs::path&, const fs::path& file, Guards&) {
         sql(file, "CREATE TABLE events(id INTEGER, what TEXT)");
       }, "another program's database", true},
      {"damaged", [&](const fs::path&, const fs::path& file, Guards&) { make_damaged(file); },
       "database disk image is malformed", true},
      {"read-only file", [&](const fs::path&, const fs::path& file, Guards& guards) {
         EventStore(file, 100).append(1, "ignition-on", "{}");
         unwritable(file, guards);
       }, "the file is read-only", false},
      {"read-only folder", [&](const fs::path& folder, const fs::path&, Guards& guards) {
         unwritable(folder, guards);
       }, "cannot create the file", false},
#if defined(_WIN32)
      {"file for a folder", [&](const fs::path& folder, const fs::path&, Guards&) {
         garbage(folder / "sub");
       }, "a file of that name is in its place", false, "sub/events.db"},
#else
      {"file for a folder", [&](const fs::path& folder, const fs::path&, Guards&) {
         garbage(folder / "sub");
       }, "Not a directory", false, "sub/events.db"},
#endif
      // A folder where SQLite makes the WAL file (a store last used with another
      // journal, so that the file alone is whole).
      {"WAL refused", [&](const fs::path&, const fs::path& file, Guards&) {
         EventStore(file, 100).append(1, "ignition-on", "{}");
         sql(file, "PRAGMA journal_mode=DELETE");
         fs::create_directory(fs::path(file) += "-wal");
       }, "unable to open database file", false},
      // SQLite reads the file, but it stays where it is.
      {"cannot move aside", [&](const fs::path&, const fs::path& file, Guards& guards) {
         garbage(file);
         unwritable(file, guards);
       }, "cannot move", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = folder_ / c.name;
    fs::create_directories(folder);
    const fs::path file = folder / c.store;
    Guards guards;
    c.make(folder, file, guards);
    if (!guards.empty() && !guards.back()->refused().empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << guards.back()->refused() << "\n";
      continue;
    }
    const std::string before = fs::is_regular_file(file) ? bytes(file) : std::string();
    // The file as it was (SQLite may have switched its journal before it failed).
    const auto same_file = [&](const fs::path& path) {
      const std::string now = bytes(path);
      EXPECT_EQ(now.size(), before.size()) << path;
      EXPECT_EQ(now.substr(0, 16), before.substr(0, 16)) << path;
    };

    {
      const StoreOpening opening = open_store(file, 100, kWhen);
      ASSERT_NE(opening.store, nullptr);
      EXPECT_NE(opening.problem.find(file.string()), std::string::npos) << opening.problem;
      EXPECT_NE(opening.problem.find(c.cause), std::string::npos) << opening.problem;
      EXPECT_EQ(opening.in_memory, !c.moved);
      EXPECT_EQ(opening.store->append(kWhen, "store-replaced", "{}"), 1);
      EXPECT_EQ(opening.store->list(0, 10).size(), 1u);
      Outbox outbox(opening.store->database(), {});
      EXPECT_EQ(outbox.add(kWhen, "event", false, [](std::int64_t) { return Composed{"t", "p"}; }), 1);
      EXPECT_EQ(outbox.after(0, 10).size(), 1u);
      if (c.moved) {
        const fs::path aside = folder / "events.db.bad-20261218T031500Z";
        EXPECT_EQ(opening.kept_aside, aside);
        same_file(aside);
        EXPECT_NE(opening.summary().find("kept aside as " + aside.string()), std::string::npos);
        if (std::string(c.name) == "garbage") {
          EXPECT_EQ(bytes(fs::path(aside) += "-shm"), "the old file's");
        }
      } else {
        EXPECT_TRUE(opening.kept_aside.empty());
        EXPECT_TRUE(opening.store->file().empty());
        EXPECT_NE(opening.summary().find("in memory only, not across a restart"), std::string::npos);
      }
    }
    guards.clear();
    if (c.moved) {
      // The fresh store is the configured file, holding what was written to it.
      EventStore fresh(file, 100);
      EXPECT_EQ(fresh.list(0, 10).size(), 1u);
    } else if (!before.empty()) {
      same_file(file);
    }
  }
}

// A second file refused within the same second is kept aside beside the first.
TEST_F(EventStoreTest, AFileMovedAsideNeverTakesTheNameOfAnother) {
  constexpr std::int64_t kWhen = 1797563700999;  // 2026-12-18 03:15:00.999 UTC
  fs::create_directories(file_.parent_path());
  const fs::path first = folder_ / "state" / "events.db.bad-20261218T031500Z";
  for (const fs::path& expected : {first, fs::path(first) += "-2", fs::path(first) += "-3"}) {
    std::ofstream(file_) << std::string(200, 'g');
    EXPECT_EQ(open_store(file_, 100, kWhen).kept_aside, expected);
  }
  EXPECT_EQ(bytes(first), std::string(200, 'g'));
}

#if !defined(_WIN32)
// As a user who may read the file but not write it (root drops to "nobody" in a
// child process: root may write anything).
TEST_F(EventStoreTest, RefusesAFileItMayNotWrite) {
  const fs::path file = folder_ / "events.db";
  EventStore(file, 100).append(1, "ignition-on", "{}");
  fs::permissions(folder_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                               fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  struct Case {
    fs::path file;
    std::string message;  // a regular expression
  };
  const Case cases[] = {
      {file, "events\\.db: cannot open: the file is read-only"},
      {folder_ / "sub" / "events.db", "cannot create the folder .*/sub: Permission denied"},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            std::exit(2);
          }
          try {
            EventStore store(c.file, 100);
          } catch (const StoreError& e) {
            std::cerr << e.what();
            std::exit(1);
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(1), c.message);
  }
}

TEST_F(EventStoreTest, CreatesAPrivateFolderAndFile) {
  const ::mode_t old_mask = ::umask(0);  // the modes must not depend on the caller's umask
  {
    EventStore store(folder_ / "a" / "b" / "events.db", 100);
    store.append(1, "ignition-on", "{}");
    struct Expect {
      fs::path path;
      ::mode_t mode;
    };
    for (const Expect& e : {Expect{folder_ / "a", 0700}, Expect{folder_ / "a" / "b", 0700},
                            Expect{folder_ / "a" / "b" / "events.db", 0600},
                            Expect{folder_ / "a" / "b" / "events.db-wal", 0600}}) {
      struct stat st {};
      ASSERT_EQ(::stat(e.path.c_str(), &st), 0) << e.path;
      EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
  }
  ::umask(old_mask);
}
#else
// The folders it makes and the file carry their own protected DACL: under ProgramData
// they would otherwise inherit read access for every user. (SQLite's WAL file
// inherits the folder's on Windows; Wine gives a new file rights from its Unix mode
// instead, so only what the store makes itself is checked.)
TEST_F(EventStoreTest, CreatesAPrivateFolderAndFile) {
  EventStore store(folder_ / "a" / "b" / "events.db", 100);
  store.append(1, "ignition-on", "{}");
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  BYTE user[512];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, user, sizeof user, &size));
  CloseHandle(token);
  wchar_t* self = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &self);
  const std::wstring own = self;
  LocalFree(self);
  for (const fs::path& path : {folder_ / "a", folder_ / "a" / "b", folder_ / "a" / "b" / "events.db"}) {
    const HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                 nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << path;
    const auto aces = quarnel::test::allowed_aces(h);
    CloseHandle(h);
    EXPECT_FALSE(aces.empty()) << path;
    for (const auto& [sid, mask] : aces) {
      EXPECT_TRUE(sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == own)
          << path << ": " << testing::PrintToString(sid);
      EXPECT_EQ(mask, static_cast<ACCESS_MASK>(FILE_ALL_ACCESS)) << path;
    }
  }
}
#endif

TEST_F(EventStoreTest, ListingWhileAnotherThreadAppendsSeesWholeOrderedEvents) {
  EventStore store(file_, 50);
  constexpr int kAppends = 200;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 1; i <= kAppends; ++i) {
      store.append(i, "ignition-on", "{\"i\":" + std::to_string(i) + "}");
    }
    done = true;
  });
  // Each listing is checked whole; a bad one stops the loop (never an ASSERT or an
  // escaping exception, which would leave the writer running).
  bool whole = true;
  int lists = 0;
  while (whole && (!done || lists == 0)) {
    std::vector<StoredEvent> events;
    try {
      events = store.list(0, 1000);
      whole = events.size() <= 50;
    } catch (const StoreError& e) {
      ADD_FAILURE() << e.what();
      whole = false;
    }
    for (std::size_t i = 0; whole && i < events.size(); ++i) {
      whole = events[i].detail == "{\"i\":" + std::to_string(events[i].seq) + "}" &&
              (i == 0 || events[i].seq == events[i - 1].seq + 1);
    }
    ++lists;
  }
  writer.join();
  EXPECT_TRUE(whole) << "listing " << lists;
  EXPECT_EQ(store.last_seq(), kAppends);
  EXPECT_EQ(store.dropped(), static_cast<std::uint64_t>(kAppends - 50));
}

}  // namespace
}  // namespace quarneld
