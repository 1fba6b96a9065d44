// The fleet's outbox: the messages waiting for the broker, in the service's local
// store, so that an outage or a reboot loses none of them. Each message gets the
// vehicle's next sequence number when it is stored (in the store's epoch: a store
// made anew numbers from 1 in a new epoch); it stays until the broker has
// acknowledged it. The outbox is bounded by count, by bytes and by age: the oldest
// go first, and what went is counted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "event_store.hpp"

namespace quarneld {

class Database;

struct OutboxMessage {
  std::int64_t seq = 0;      // the vehicle's message sequence number: 1, 2, 3 ...
  std::int64_t time_ms = 0;  // wall time it was stored, ms since 1970 (its age counts from it)
  std::string kind;          // "state", "event", "acceleration"
  std::string topic;
  std::string payload;
  bool retain = false;
};

struct OutboxLimits {
  std::int64_t max_messages = 100'000;
  std::int64_t max_bytes = 64LL << 20;  // payload bytes
  std::int64_t max_age_ms = 7LL * 24 * 3600 * 1000;
};

struct OutboxCounts {
  std::int64_t messages = 0;
  std::int64_t bytes = 0;
  std::int64_t dropped = 0;  // dropped for the bound, ever
};

// What a stored message is made of, given its sequence number.
struct Composed {
  std::string topic;
  std::string payload;
};

class Outbox {
 public:
  // The outbox table of the store's database. Throws StoreError.
  Outbox(std::shared_ptr<Database> db, OutboxLimits limits);
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Stores one message made by `make` with the next sequence number, and drops the
  // oldest beyond the bound in the same transaction. Returns the number.
  std::int64_t add(std::int64_t time_ms, std::string_view kind, bool retain,
                   const std::function<Composed(std::int64_t seq)>& make);

  // Stores the event store's events that are not in the outbox yet (at most `limit`),
  // each made into a message by `make`, oldest first, as stored at `time_ms`; the
  // outbox remembers the last one in the same transaction, so none is stored twice or
  // skipped across a crash. Returns how many were stored.
  std::size_t add_events(std::int64_t time_ms, std::size_t limit,
                         const std::function<Composed(const StoredEvent& event, std::int64_t seq)>& make);

  // Messages with seq > after, oldest first, at most limit.
  std::vector<OutboxMessage> after(std::int64_t after, std::size_t limit) const;
  // The broker has the message(s). Many at once in one transaction: each transaction
  // waits for the disk.
  void remove(std::int64_t seq);
  void remove(const std::vector<std::int64_t>& seqs);
  // One step of expiry, in one short transaction: drops at most kExpireBatch of the
  // messages stored before now - max_age, counted as dropped. The caller takes the
  // next step while `more` says there is work left, and the store is free for others
  // between steps, however large the outbox.
  //
  // A wall time before `set_from_ms` is that of a clock that was never set. By such a
  // `now_ms` no message is old. A message stored by such a clock is not old because the
  // clock was set since: the first steps with a set clock give such messages their
  // own time, a batch at a time, and their age counts from there.
  static constexpr std::int64_t kExpireBatch = 1000;
  struct Expired {
    std::int64_t dropped = 0;
    bool more = false;
  };
  Expired expire(std::int64_t now_ms, std::int64_t set_from_ms);

  OutboxCounts counts() const;
  std::int64_t last_seq() const;  // the newest number given, 0 before the first
  // The epoch of the numbers, made with the store and kept in it: a number is given
  // once in its epoch, and (epoch, seq) once ever.
  std::uint64_t epoch() const;
  // Gives the next number to a message that is sent at once rather than stored (the
  // presence messages).
  std::int64_t reserve();
  void set_limits(OutboxLimits limits);  // on reload; drops at once if over

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarneld
