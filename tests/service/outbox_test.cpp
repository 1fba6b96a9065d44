// The fleet's outbox on a real SQLite file: numbering, the bound by count, bytes and
// age, the events carried over from the event store, and what survives a reopen.
#include "outbox.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

#include "event_store.hpp"
#include "store_database.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;

constexpr OutboxLimits kRoomy{1000, 1 << 20, 3'600'000};

class OutboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("quarneld-outbox-" + std::to_string(std::random_device{}()));
    file_ = folder_ / "events.db";
  }
  void TearDown() override { fs::remove_all(folder_); }

  // The payload names its own number, as the fleet's messages do.
  static std::int64_t add(Outbox& outbox, std::int64_t time_ms, std::size_t size = 10, const char* kind = "state") {
    return outbox.add(time_ms, kind, true, [&](std::int64_t seq) {
      std::string payload = std::to_string(seq) + ":";
      payload.resize(std::max(size, payload.size()), '.');
      return Composed{"fleet/v1/" + std::string(kind), payload};
    });
  }
  static std::vector<std::int64_t> seqs(const Outbox& outbox) {
    std::vector<std::int64_t> out;
    for (const OutboxMessage& m : outbox.after(0, 100'000)) out.push_back(m.seq);
    return out;
  }

  fs::path folder_;
  fs::path file_;
};

TEST_F(OutboxTest, MessagesAreNumberedOnceAndSurviveReopenUntilRemoved) {
  {
    EventStore store(file_, 100);
    Outbox outbox(store.database(), kRoomy);
    EXPECT_EQ(outbox.last_seq(), 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(add(outbox, 1000 + i), i + 1);
    outbox.remove(2);
    outbox.remove(4);  // the newest: its number is still not given again
    outbox.remove(99);
  }
  EventStore store(file_, 100);
  Outbox outbox(store.database(), kRoomy);
  EXPECT_EQ(seqs(outbox), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(outbox.reserve(), 5);  // a number for a message sent at once
  EXPECT_EQ(add(outbox, 2000), 6);
  const auto stored = outbox.after(1, 10);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].seq, 3);
  EXPECT_EQ(stored[0].time_ms, 1002);
  EXPECT_EQ(stored[0].kind, "state");
  EXPECT_EQ(stored[0].topic, "fleet/v1/state");
  EXPECT_EQ(stored[0].payload, "3:........");
  EXPECT_EQ(stored[1].seq, 6);
  EXPECT_TRUE(stored[0].retain);
  const OutboxCounts counts = outbox.counts();
  EXPECT_EQ(counts.messages, 3);
  EXPECT_EQ(counts.bytes, 30);
  EXPECT_EQ(counts.dropped, 0);
}

// The numbers' epoch is made with the store and kept in it: a store made anew (the
// old one lost, or found damaged and moved aside) numbers from 1 again in another.
TEST_F(OutboxTest, AStoreMadeAnewNumbersInANewEpoch) {
  std::uint64_t first = 0;
  {
    EventStore store(file_, 100);
    Outbox outbox(store.database(), kRoomy);
    first = outbox.epoch();
    add(outbox, 1);
    add(outbox, 2);
  }
  {
    EventStore store(file_, 100);
    EXPECT_EQ(Outbox(store.database(), kRoomy).epoch(), first) << "reopened";
  }
  fs::remove_all(folder_);
  EventStore store(file_, 100);
  Outbox outbox(store.database(), kRoomy);
  EXPECT_NE(outbox.epoch(), first);
  EXPECT_EQ(add(outbox, 3), 1);
}

// The oldest go first when the count, the bytes or the age is over its bound, each
// counted; a bound lowered on reload applies at once.
TEST_F(OutboxTest, TheBoundDropsTheOldestAndCountsThem) {
  EventStore store(file_, 100);
  Outbox outbox(store.database(), {5, 1000, 60'000});
  for (int i = 0; i < 8; ++i) add(outbox, 1000 * i);
  EXPECT_EQ(seqs(outbox), (std::vector<std::int64_t>{4, 5, 6, 7, 8}));
  EXPECT_EQ(outbox.counts().dropped, 3);

  add(outbox, 9000, 970);  // 50 + 970 bytes: two more go, and 1000 bytes stay
  EXPECT_EQ(seqs(outbox), (std::vector<std::int64_t>{6, 7, 8, 9}));
  EXPECT_EQ(outbox.counts().bytes, 1000);
  EXPECT_EQ(outbox.counts().dropped, 5);
  add(outbox, 9500, 2000);  // larger than the bound by itself: nothing can stay
  EXPECT_EQ(seqs(outbox), std::vector<std::int64_t>{});
  EXPECT_EQ(outbox.counts().bytes, 0);
  EXPECT_EQ(outbox.counts().dropped, 10);

  for (int i = 0; i < 4; ++i) add(outbox, 10'000 + 20'000 * i);  // at 10 s, 30 s, 50 s, 70 s
  EXPECT_EQ(outbox.expire(80'000, 0).dropped, 1);  // older than 20 s
  EXPECT_EQ(seqs(outbox), (std::vector<std::int64_t>{12, 13, 14}));
  outbox.set_limits({2, 1000, 60'000});
  EXPECT_EQ(seqs(outbox), (std::vector<std::int64_t>{13, 14}));
  EXPECT_EQ(outbox.counts().dropped, 12);
  EXPECT_THROW(outbox.set_limits({0, 1000, 60'000}), StoreError);
}

void exec(Database& db, const std::string& sql) {
  ASSERT_EQ(sqlite3_exec(db.handle(), sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db.handle());
}

// A write that fails inside its transaction (the disk full: a database held at its
// size, or a trigger refusing one step) leaves the rows as they were, and the counts
// the bound goes by with them: counts that kept the failed write's changes would drop
// real messages early, or let the outbox grow past its bound.
TEST_F(OutboxTest, AFailedWriteLeavesTheCountsTrue) {
  constexpr OutboxLimits kSix{6, 1 << 20, 3'600'000};
  const auto big = [](const StoredEvent& e, std::int64_t) { return Composed{"t", e.kind + std::string(3000, '.')}; };
  const auto refuse = [](const std::string& when) {
    return [when](Database& db) {
      exec(db, "CREATE TEMP TRIGGER refuse " + when + " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    };
  };
  const struct {
    const char* what;
    std::function<void(Database&)> fail;
    std::function<void(Outbox&)> write;
  } cases[] = {
      {"the bound's drop of the oldest", refuse("BEFORE DELETE ON outbox"),
       [](Outbox& o) { add(o, 100); }},  // a seventh: the oldest must go, and cannot
      {"the event cursor's move", refuse("BEFORE UPDATE ON meta WHEN new.key = 'outbox_event_cursor'"),
       [&](Outbox& o) { o.add_events(100, 10, big); }},
      {"the third of three removals", refuse("BEFORE DELETE ON outbox WHEN old.seq = 3"),
       [](Outbox& o) { o.remove(std::vector<std::int64_t>{1, 2, 3}); }},
      {"events past the room left in the file",
       [](Database& db) {
         sqlite3_stmt* s = nullptr;
         ASSERT_EQ(sqlite3_prepare_v2(db.handle(), "PRAGMA page_count", -1, &s, nullptr), SQLITE_OK);
         ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
         const std::int64_t pages = sqlite3_column_int64(s, 0);
         sqlite3_finalize(s);
         exec(db, "PRAGMA max_page_count = " + std::to_string(pages + 1));  // one message's room
       },
       [&](Outbox& o) { o.add_events(100, 10, big); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventStore store(folder_ / ("case" + std::to_string(++n) + ".db"), 100);
    Outbox outbox(store.database(), kSix);
    for (int i = 0; i < 6; ++i) add(outbox, i);  // the bound reached
    for (const char* kind : {"panic", "ignition-off", "ignition-on"}) store.append(50, kind, "{}");
    const std::vector<std::int64_t> before = seqs(outbox);
    const OutboxCounts counted_before = outbox.counts();

    {
      std::lock_guard lock(store.database()->mutex());
      c.fail(*store.database());
    }
    EXPECT_THROW(c.write(outbox), StoreError);
    EXPECT_EQ(seqs(outbox), before) << "rolled back";
    const OutboxCounts counts = outbox.counts();
    const OutboxCounts recounted = Outbox(store.database(), kRoomy).counts();
    EXPECT_EQ(counts.messages, recounted.messages);
    EXPECT_EQ(counts.bytes, recounted.bytes);
    EXPECT_EQ(counts.messages, counted_before.messages);
    EXPECT_EQ(counts.bytes, counted_before.bytes);
    EXPECT_EQ(counts.dropped, 0);
  }
}

// Expiry by the wall clock, which may have been unset when a message was stored or
// may be unset now: a time before kSetFrom is that of a clock never set.
TEST_F(OutboxTest, ExpiryCallsOldOnlyWhatASetClockSaysIsOld) {
  constexpr std::int64_t kSetFrom = 1'000'000'000;
  constexpr std::int64_t kHour = 3'600'000;
  constexpr std::int64_t kNow = kSetFrom + 100 * kHour;
  constexpr std::int64_t kUnset = 5'000;  // a clock reset to 1970
  struct Step {
    std::int64_t now;
    std::vector<std::int64_t> left;  // the messages still there after it
  };
  const struct {
    const char* what;
    std::vector<std::int64_t> times;  // the messages', numbered from 1
    std::vector<Step> steps;
  } cases[] = {
      {"older than the age go, the age itself stays",
       {kNow - 2 * kHour, kNow - kHour - 1, kNow - kHour, kNow}, {{kNow, {3, 4}}}},
      {"by an unset clock nothing is old", {kNow - 2 * kHour, kUnset}, {{kUnset + 10 * kHour, {1, 2}}}},
      {"stored by an unset clock: old an age after the clock was set, not at once",
       {kUnset, kUnset + 1, kNow - 2 * kHour},
       {{kNow, {1, 2}}, {kNow + kHour, {1, 2}}, {kNow + kHour + 1, {}}}},
      {"stored by a clock set back since: not old", {kNow + 5 * kHour}, {{kNow, {1}}, {kNow + 6 * kHour + 1, {}}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EventStore store(folder_ / ("case" + std::to_string(++n) + ".db"), 100);
    Outbox outbox(store.database(), {1000, 1 << 20, kHour});
    for (const std::int64_t t : c.times) add(outbox, t);
    for (const Step& step : c.steps) {
      SCOPED_TRACE(step.now);
      Outbox::Expired e;
      do {
        e = outbox.expire(step.now, kSetFrom);
      } while (e.more);
      EXPECT_EQ(seqs(outbox), step.left);
      const OutboxCounts counts = outbox.counts();
      EXPECT_EQ(counts.messages, std::ssize(step.left));
      EXPECT_EQ(counts.dropped, std::ssize(c.times) - std::ssize(step.left));
    }
  }
}

// A large expiry goes in steps of one batch each: between them other writes go
// through, and each step's work is kept even if a later one never comes.
TEST_F(OutboxTest, ALargeExpiryGoesInBatchesWithTheStoreFreeBetween) {
  constexpr std::int64_t kBatch = Outbox::kExpireBatch;
  constexpr std::int64_t kNow = 1'800'000'000'000;
  constexpr std::int64_t kUnset = 5'000;
  const std::int64_t old_ones = 2 * kBatch + kBatch / 2;
  const std::int64_t unset_ones = kBatch + 1;
  {
    // Written at once, as a long outage would have left them one by one.
    EventStore store(file_, 100);
    std::lock_guard lock(store.database()->mutex());
    exec(*store.database(),
         "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
             std::to_string(old_ones + unset_ones) +
             ") INSERT INTO outbox(seq, time_ms, kind, topic, payload, retain) SELECT i, CASE WHEN i <= " +
             std::to_string(old_ones) + " THEN 1000000 + i ELSE " + std::to_string(kUnset) +
             " END, 'state', 't', 'x', 0 FROM n;"
             "UPDATE meta SET value = " +
             std::to_string(old_ones + unset_ones + 1) + " WHERE key = 'outbox_next_seq'");
  }
  constexpr OutboxLimits kLimits{100'000, 1 << 20, 3'600'000};
  EventStore store(file_, 100);
  Outbox outbox(store.database(), kLimits);
  std::vector<Outbox::Expired> steps;
  do {
    steps.push_back(outbox.expire(kNow, 1'000'000));
    // Between steps the store takes other writes: a message, an event.
    add(outbox, kNow);
    store.append(kNow, "panic", "{}");
    EXPECT_EQ(outbox.counts().messages, Outbox(store.database(), kLimits).counts().messages);
  } while (steps.back().more && steps.size() < 10);

  // The clock unset when the last ones were stored: they are dated first, a batch at
  // a time, then the old ones go, a batch at a time.
  std::vector<std::int64_t> dropped;
  for (const Outbox::Expired& e : steps) dropped.push_back(e.dropped);
  EXPECT_EQ(dropped, (std::vector<std::int64_t>{0, kBatch - 1, kBatch, kBatch / 2 + 1}));
  EXPECT_FALSE(steps.back().more);
  EXPECT_EQ(outbox.counts().dropped, old_ones);
  EXPECT_EQ(outbox.counts().messages, unset_ones + std::ssize(steps));
  EXPECT_EQ(store.latest(1).at(0).kind, "panic");
  EXPECT_EQ(outbox.after(old_ones, 1).at(0).time_ms, kNow) << "dated when the clock was found set";
}

// Every event of the store becomes one message, once, in order, numbered with the
// other messages; across a reopen none is stored twice or skipped.
TEST_F(OutboxTest, EventsAreCarriedOverOnceInOrder) {
  const auto as_message = [](const StoredEvent& e, std::int64_t seq) {
    return Composed{"fleet/v1/events", std::to_string(seq) + "=" + e.kind + "#" + std::to_string(e.seq)};
  };
  {
    EventStore store(file_, 100);
    Outbox outbox(store.database(), kRoomy);
    store.append(1, "ignition-off", "{}");
    store.append(2, "panic", "{}");
    add(outbox, 3);
    store.append(4, "ignition-on", "{}");
    EXPECT_EQ(outbox.add_events(10, 2, as_message), 2u);  // at most two at a time
    EXPECT_EQ(outbox.add_events(10, 100, as_message), 1u);
    EXPECT_EQ(outbox.add_events(10, 100, as_message), 0u);
    store.append(5, "battery-low", "{}");
  }
  EventStore store(file_, 100);
  Outbox outbox(store.database(), kRoomy);
  EXPECT_EQ(outbox.add_events(10, 100, as_message), 1u);
  std::vector<std::string> payloads;
  std::vector<std::int64_t> times;
  for (const OutboxMessage& m : outbox.after(0, 100)) {
    payloads.push_back(m.payload);
    times.push_back(m.time_ms);
    if (m.kind == "event") {
      EXPECT_FALSE(m.retain);
    }
  }
  EXPECT_EQ(payloads, (std::vector<std::string>{"1:........", "2=ignition-off#1", "3=panic#2",
                                                "4=ignition-on#3", "5=battery-low#4"}));
  EXPECT_EQ(times, (std::vector<std::int64_t>{3, 10, 10, 10, 10})) << "their age counts from when they were stored";
}

// A store made before the outbox existed is carried forward with its events.
TEST_F(OutboxTest, AStoreFromBeforeTheOutboxGetsOne) {
  fs::create_directories(folder_);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file_.string().c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db,
                         "CREATE TABLE events(seq INTEGER PRIMARY KEY AUTOINCREMENT, time_ms INTEGER NOT NULL,"
                         "  kind TEXT NOT NULL, detail TEXT NOT NULL);"
                         "CREATE TABLE state(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                         "CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
                         "INSERT INTO meta(key, value) VALUES('dropped', 7);"
                         "INSERT INTO events(time_ms, kind, detail) VALUES(5, 'panic', '{}');"
                         "PRAGMA user_version=1;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK)
      << sqlite3_errmsg(db);
  sqlite3_close(db);

  EventStore store(file_, 100);
  EXPECT_EQ(store.dropped(), 7u);
  Outbox outbox(store.database(), kRoomy);
  EXPECT_EQ(outbox.add_events(10, 10, [](const StoredEvent& e, std::int64_t) { return Composed{"t", e.kind}; }), 1u);
  EXPECT_EQ(outbox.after(0, 10).at(0).payload, "panic");
  EXPECT_NO_THROW(outbox.epoch());
}

}  // namespace
}  // namespace quarneld
