// What a vehicle publishes to the fleet: its topics and the JSON of each message,
// version 1 of the schema (docs/fleet.md). Every message names its schema, the
// vehicle, the epoch and the vehicle's message sequence number in it, and the time it
// was made, so a consumer can drop duplicates and see gaps.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "config.hpp"
#include "event_store.hpp"
#include "quarneld/fleet_schema.hpp"  // each message's schema name, and its reading back
#include "status.hpp"

namespace quarneld::fleet {

// <prefix>/<vehicle_id>/state, ... .
struct Topics {
  std::string state;         // retained: the latest state
  std::string events;        // one message per event of the service's event store
  std::string presence;      // retained: online (birth) or offline (last will, or a clean stop)
  std::string acceleration;  // peaks per interval, or each reading
};
Topics topics(const Config::Fleet& fleet);

// Who sends a message: the vehicle, and the epoch of its numbers (its store's: a store
// made anew numbers from 1 again, in a new epoch).
struct Sender {
  std::string vehicle_id;
  std::uint64_t epoch = 0;
};

// "2026-12-16T20:16:52.123Z" for milliseconds since 1970.
std::string utc_time(std::int64_t ms);

// The part of the service's status a state message carries, and whose change makes
// one: the board's readings, the service's state, the countdown's reason, the last
// shutdown. (Times that move on their own, such as the countdown's remaining time,
// are not part of it.)
nlohmann::json vehicle_state(const Status& status);

struct OutboxReport {
  std::int64_t waiting = 0;  // messages in the outbox when the state was made
  std::int64_t dropped = 0;  // messages the outbox's bound dropped, ever
};

std::string state_message(const Sender& from, std::int64_t seq, std::int64_t time_ms,
                          const nlohmann::json& state, const OutboxReport& outbox);
std::string event_message(const Sender& from, std::int64_t seq, const StoredEvent& event);
std::string presence_message(const Sender& from, std::int64_t seq, std::int64_t time_ms, bool online);

// The largest reading of each axis (by size, with its sign) over an interval.
struct AccelerationPeaks {
  std::int64_t from_ms = 0;
  std::int64_t to_ms = 0;
  int samples = 0;
  double x = 0, y = 0, z = 0;  // g
};
std::string acceleration_summary_message(const Sender& from, std::int64_t seq, const AccelerationPeaks& peaks);
std::string acceleration_reading_message(const Sender& from, std::int64_t seq, std::int64_t time_ms, double x,
                                         double y, double z);

}  // namespace quarneld::fleet
