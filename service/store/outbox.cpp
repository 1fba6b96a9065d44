/*
 * Keeps queued messages in one SQLite table and holds its size within bounds by deleting from the
 * low end of the numbering. The work is done under the database's mutex, and changes to the rows
 * go through write(), which pairs a transaction with a working copy of the in-memory tally. The
 * next number, the dropped count and the event cursor live in the meta table and move in the same
 * transaction as the rows they describe. Messages enter by add() or add_events(), are read with
 * after(), and leave by remove(), expire() or trim().
 */
#include "outbox.hpp"

#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "store_database.hpp"

namespace quarneld {
namespace {

// The oldest messages are looked at this many at a time when the bound is over.
constexpr std::int64_t kTrimBatch = 256;

// The rows in the outbox and their payload bytes.
struct Tally {
  std::int64_t messages = 0;
  std::int64_t bytes = 0;
};

}  // namespace

// `db` must stay declared before `mutex`: members are initialised in declaration order, and the
// reference is taken through `db` once the argument has been moved into it.
struct Outbox::Impl {
  std::shared_ptr<Database> db;
  std::mutex& mutex;
  OutboxLimits limits;
  // Counted at open, and changed only by a transaction that committed: one that
  // failed (a full disk) left the rows as they were, and so the bound must count them.
  Tally tally;

  Statement insert, next_seq, bump_seq, oldest, drop_through, stamp_unset, drop_old, add_dropped, get_dropped;
  Statement list_after, remove_one, size_of, events_after, get_cursor, set_cursor, get_epoch;

  // The lock is released when this constructor ends, so that set_limits() can take the same
  // non-recursive mutex right after.
  Impl(std::shared_ptr<Database> d, OutboxLimits l) : db(std::move(d)), mutex(db->mutex()), limits(l) {
    std::lock_guard lock(mutex);
    db->prepare(insert,
                "INSERT INTO outbox(seq, time_ms, kind, topic, payload, retain) VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
    db->prepare(next_seq, "SELECT value FROM meta WHERE key = 'outbox_next_seq'");
    db->prepare(bump_seq, "UPDATE meta SET value = value + 1 WHERE key = 'outbox_next_seq'");
    db->prepare(oldest, "SELECT seq, length(payload) FROM outbox ORDER BY seq LIMIT ?1");
    db->prepare(drop_through, "DELETE FROM outbox WHERE seq <= ?1");
    // Both by the time index, oldest first.
    db->prepare(stamp_unset,
                "UPDATE outbox SET time_ms = ?1 WHERE seq IN "
                "(SELECT seq FROM outbox WHERE time_ms < ?2 ORDER BY time_ms LIMIT ?3)");
    db->prepare(drop_old,
                "DELETE FROM outbox WHERE seq IN "
                "(SELECT seq FROM outbox WHERE time_ms >= ?1 AND time_ms < ?2 ORDER BY time_ms LIMIT ?3) "
                "RETURNING length(payload)");
    db->prepare(add_dropped, "UPDATE meta SET value = value + ?1 WHERE key = 'outbox_dropped'");
    db->prepare(get_dropped, "SELECT value FROM meta WHERE key = 'outbox_dropped'");
    db->prepare(list_after,
                "SELECT seq, time_ms, kind, topic, payload, retain FROM outbox WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    db->prepare(remove_one, "DELETE FROM outbox WHERE seq = ?1 RETURNING length(payload)");
    db->prepare(size_of, "SELECT count(*), coalesce(sum(length(payload)), 0) FROM outbox");
    db->prepare(events_after, "SELECT seq, time_ms, kind, detail FROM events WHERE seq > ?1 ORDER BY seq LIMIT ?2");
    db->prepare(get_cursor, "SELECT value FROM meta WHERE key = 'outbox_event_cursor'");
    db->prepare(set_cursor, "UPDATE meta SET value = ?1 WHERE key = 'outbox_event_cursor'");
    db->prepare(get_epoch, "SELECT value FROM meta WHERE key = 'outbox_epoch'");
    tally = counted();
  }

  // Reads a single integer. A missing row is a failure too: step() throws on an SQLite error but
  // only returns false when there is no row.
  std::int64_t value(const Statement& s, std::string_view what) const {
    StatementUse use(*db, s);
    if (!use.step(what)) db->fail(what);
    return use.int64(0);
  }

  // sum() over no rows is NULL, so coalesce makes an empty outbox count as 0 bytes.
  Tally counted() const {
    StatementUse use(*db, size_of);
    if (!use.step("cannot count its outbox")) db->fail("cannot count its outbox");
    return {use.int64(0), use.int64(1)};
  }

  // Runs `body(t)` in a write transaction, `t` being the tally it changes as it
  // changes the rows; the tally is taken only once the transaction committed.
  template <typename Body>
  auto write(std::string_view what, Body body) {
    // If the transaction throws, the assignment below is skipped and the old tally stands. `body`
    // must return a value, because transaction() stores its result; callers with nothing to report
    // return 0.
    Tally t = tally;
    auto result = db->transaction(what, [&] { return body(t); });
    tally = t;
    return result;
  }

  // One message with the next number; inside a transaction.
  std::int64_t store(Tally& t, std::int64_t time_ms, std::string_view kind, bool retain, const Composed& c,
                     std::int64_t seq) {
    // Bound as a blob so that length(payload) counts bytes, as payload.size() does; for text it
    // would count characters and the tally would drift from the rows.
    StatementUse(*db, insert)
        .bind(1, seq)
        .bind(2, time_ms)
        .bind(3, kind)
        .bind(4, c.topic)
        .bind_blob(5, c.payload)
        .bind(6, retain ? 1 : 0)
        .step("cannot store a message");
    // Raises the stored number by one, so `seq` must be the number it held until now. A rollback
    // takes this back along with the row.
    StatementUse(*db, bump_seq).step("cannot store a message");
    ++t.messages;
    t.bytes += to_int64(c.payload.size());
    return seq;
  }

  // Drops the oldest messages while the outbox is over its bound; inside a
  // transaction. The counts are those of the rows, so the bound holds exactly.
  void trim(Tally& t) {
    // With 300 messages too many, the first round drops 256 and the second 44. A payload that
    // alone exceeds max_bytes goes as well, after all older ones.
    while (t.messages > limits.max_messages || t.bytes > limits.max_bytes) {
      std::int64_t through = 0;
      std::int64_t gone = 0;
      std::int64_t gone_bytes = 0;
      {
        StatementUse use(*db, oldest);
        use.bind(1, kTrimBatch);
        // The bound is tested before the step, so no row is counted beyond those that have to go.
        while ((t.messages - gone > limits.max_messages || t.bytes - gone_bytes > limits.max_bytes) &&
               use.step("cannot drop its oldest messages")) {
          through = use.int64(0);
          ++gone;
          gone_bytes += use.int64(1);
        }
      }
      if (gone == 0) break;  // nothing left to drop
      // The rows were read from the lowest number up, so deleting up to `through` removes exactly
      // the `gone` rows counted.
      StatementUse(*db, drop_through).bind(1, through).step("cannot drop its oldest messages");
      StatementUse(*db, add_dropped).bind(1, gone).step("cannot count dropped messages");
      t.messages -= gone;
      t.bytes -= gone_bytes;
    }
  }
};

Outbox::Outbox(std::shared_ptr<Database> db, OutboxLimits limits)
    : impl_(std::make_unique<Impl>(std::move(db), limits)) {
  // Checks the limits, which Impl took as given, and trims what an earlier run with wider limits
  // may have left.
  set_limits(limits);
}

Outbox::~Outbox() = default;

// `make` runs with the mutex held and the transaction open: it must not call back into this
// outbox, which would deadlock. If it throws, nothing is stored and the next message gets the same
// number.
std::int64_t Outbox::add(std::int64_t time_ms, std::string_view kind, bool retain,
                         const std::function<Composed(std::int64_t seq)>& make) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  return s.write("cannot store a message", [&](Tally& t) {
    const std::int64_t seq = s.value(s.next_seq, "cannot store a message");
    s.store(t, time_ms, kind, retain, make(seq), seq);
    s.trim(t);
    return seq;
  });
}

std::size_t Outbox::add_events(std::int64_t time_ms, std::size_t limit,
                               const std::function<Composed(const StoredEvent& event, std::int64_t seq)>& make) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  return s.write("cannot store the events as messages", [&](Tally& t) {
    std::vector<StoredEvent> events;
    {
      // With the cursor at 10, a limit of 2 and events 11, 12 and 13, this reads 11 and 12, and
      // the cursor then moves to 12.
      StatementUse use(*s.db, s.events_after);
      use.bind(1, s.value(s.get_cursor, "cannot read the outbox's event cursor")).bind(2, to_int64(limit));
      while (use.step("cannot read the events")) {
        events.push_back({use.int64(0), use.int64(1), use.text(2), use.text(3)});
      }
    }
    if (events.empty()) return std::size_t{0};
    // One read serves the whole batch: the local `seq` and the stored number rise together, once
    // per message.
    std::int64_t seq = s.value(s.next_seq, "cannot store a message");
    for (const StoredEvent& e : events) {
      s.store(t, time_ms, "event", false, make(e, seq), seq);
      ++seq;
    }
    StatementUse(*s.db, s.set_cursor).bind(1, events.back().seq).step("cannot move the outbox's event cursor");
    s.trim(t);
    return events.size();
  });
}

std::vector<OutboxMessage> Outbox::after(std::int64_t after, std::size_t limit) const {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  std::vector<OutboxMessage> out;
  StatementUse use(*s.db, s.list_after);
  use.bind(1, after).bind(2, to_int64(limit));
  while (use.step("cannot read its outbox")) {
    out.push_back({use.int64(0), use.int64(1), use.text(2), use.text(3), use.text(4), use.int64(5) != 0});
  }
  return out;
}

// The braces make a list holding `seq`; parentheses would make a vector of `seq` zeros.
void Outbox::remove(std::int64_t seq) { remove(std::vector<std::int64_t>{seq}); }

void Outbox::remove(const std::vector<std::int64_t>& seqs) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  s.write("cannot remove sent messages", [&](Tally& t) {
    for (const std::int64_t seq : seqs) {
      StatementUse use(*s.db, s.remove_one);
      use.bind(1, seq);
      // A number that is already gone, or listed twice, returns no row and leaves the tally alone.
      if (use.step("cannot remove a sent message")) {
        --t.messages;
        t.bytes -= use.int64(0);
      }
    }
    return 0;
  });
}

Outbox::Expired Outbox::expire(std::int64_t now_ms, std::int64_t set_from_ms) {
  if (now_ms < set_from_ms) return {};
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  return s.write("cannot drop its old messages", [&](Tally& t) {
    StatementUse(*s.db, s.stamp_unset)
        .bind(1, now_ms)
        .bind(2, set_from_ms)
        .bind(3, kExpireBatch)
        .step("cannot date its messages stored before the clock was set");
    // Read before the next DELETE, which would replace the count.
    const std::int64_t stamped = s.db->changes();
    Expired done;
    {
      StatementUse use(*s.db, s.drop_old);
      // The two kinds of work share one batch: after 300 stamped messages at most 700 are dropped.
      // Those just stamped carry `now_ms` and so are not old.
      use.bind(1, set_from_ms).bind(2, now_ms - s.limits.max_age_ms).bind(3, kExpireBatch - stamped);
      while (use.step("cannot drop its old messages")) {
        ++done.dropped;
        t.bytes -= use.int64(0);
      }
    }
    t.messages -= done.dropped;
    if (done.dropped > 0) {
      StatementUse(*s.db, s.add_dropped).bind(1, done.dropped).step("cannot count dropped messages");
    }
    // A full batch may have left work behind. If exactly 1000 messages were due, one more step
    // finds none and ends the caller's loop.
    done.more = stamped + done.dropped == kExpireBatch;
    return done;
  });
}

std::uint64_t Outbox::epoch() const {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  // The id's bits, as SQLite keeps them in a signed integer.
  return static_cast<std::uint64_t>(s.value(s.get_epoch, "cannot read the epoch of its numbers"));
}

OutboxCounts Outbox::counts() const {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  return {s.tally.messages, s.tally.bytes, s.value(s.get_dropped, "cannot read the dropped count")};
}

std::int64_t Outbox::last_seq() const {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  // The stored value is the number to give next, hence the 1 less. Numbers from reserve() count
  // too, so the result need not belong to a stored message.
  return s.value(s.next_seq, "cannot read the sequence number") - 1;
}

std::int64_t Outbox::reserve() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  // Uses transaction() directly, as no outbox row changes and the tally stays. The commit comes
  // before the number is handed out, so a restart cannot give it again; the stored messages show a
  // gap there.
  return s.db->transaction("cannot give a sequence number", [&] {
    const std::int64_t seq = s.value(s.next_seq, "cannot give a sequence number");
    StatementUse(*s.db, s.bump_seq).step("cannot give a sequence number");
    return seq;
  });
}

void Outbox::set_limits(OutboxLimits limits) {
  Impl& s = *impl_;
  std::lock_guard lock(s.mutex);
  // Checked before the assignment, so refused limits leave the old ones in force. A new max_age_ms
  // takes effect at the next expire(); only count and bytes are applied here.
  if (limits.max_messages < 1 || limits.max_bytes < 1 || limits.max_age_ms < 1) {
    throw StoreError(s.db->name() + ": the outbox's limits must be positive");
  }
  s.limits = limits;
  s.write("cannot drop its oldest messages", [&](Tally& t) {
    s.trim(t);
    return 0;
  });
}

}  // namespace quarneld
