/*
 * Turns the vehicle's status, stored events, presence and acceleration into the JSON texts sent to
 * the fleet, and names the topics they go to. Each message function starts from envelope(), adds
 * its own fields and returns the dumped text. Nothing is kept between calls: the caller supplies
 * the sequence number, and times come from the caller or from the data itself.
 */
#include "fleet_messages.hpp"

#include <chrono>
#include <cstdio>
#include <optional>

namespace quarneld::fleet {
namespace {

using nlohmann::json;

// The fields every message has.
json envelope(const Sender& from, std::string_view kind, std::int64_t seq, std::int64_t time_ms) {
  // Text, as 16 hex digits: a JSON reader may keep a number in a double, which rounds
  // 64 bits.
  char epoch[17];
  // The 17 bytes are the 16 digits, padded with leading zeros, and the terminating null.
  std::snprintf(epoch, sizeof epoch, "%016llx", static_cast<unsigned long long>(from.epoch));
  return {{"schema", schema_name(kind)},
          {"vehicle", from.vehicle_id},
          {"epoch", epoch},
          {"seq", seq},
          {"time", utc_time(time_ms)}};
}

// An unknown value is sent as null, so its key stays in the message and a reader can tell unknown
// from false or zero.
template <class T>
json optional_json(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Rounded for the wire: the sensor's resolution is far coarser than a double's.
double rounded(double g) { return static_cast<double>(std::llround(g * 1000.0)) / 1000.0; }

}  // namespace

// Prefix "cars" and vehicle "v1" give "cars/v1/state" and its three siblings.
Topics topics(const Config::Fleet& fleet) {
  const std::string base = fleet.prefix + "/" + fleet.vehicle_id + "/";
  return {base + "state", base + "events", base + "presence", base + "acceleration"};
}

std::string utc_time(std::int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds{ms}};
  // floor, not a truncating cast, keeps the time of day from going negative before 1970: -1 ms
  // falls on day -1 and prints as 1969-12-31T23:59:59.999Z, while 1500 ms prints as
  // 1970-01-01T00:00:01.500Z.
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss clock{t - day};
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return text;
}

// Absent readings become null. The voltage goes from millivolts to volts, 12340 to 12.34, and
// dividing by 1000.0 keeps the fraction.
json vehicle_state(const Status& status) {
  const Status::Board& board = status.board;
  return {{"service", status.state},
          {"ignition", optional_json(board.ignition)},
          {"car_battery_low", optional_json(board.battery_low)},
          {"voltage_v", board.voltage_mv ? json(*board.voltage_mv / 1000.0) : json(nullptr)},
          {"temperature_c", optional_json(board.temperature_c)},
          {"panic", optional_json(board.panic)},
          {"shutdown_pending", status.countdown ? json(status.countdown->reason) : json(nullptr)},
          {"last_shutdown", status.last_shutdown ? json(status.last_shutdown->reason) : json(nullptr)}};
}

std::string state_message(const Sender& from, std::int64_t seq, std::int64_t time_ms, const json& state,
                          const OutboxReport& outbox) {
  json m = envelope(from, "state", seq, time_ms);
  m["state"] = state;
  m["outbox"] = {{"waiting", outbox.waiting}, {"dropped", outbox.dropped}};
  return m.dump();
}

std::string event_message(const Sender& from, std::int64_t seq, const StoredEvent& event) {
  // The envelope carries the time the event was stored with, not the time of sending. Its seq
  // numbers the message, while the seq inside "event" is the event's own.
  json m = envelope(from, "event", seq, event.time_ms);
  // Parsed without exceptions: detail that is not valid JSON is sent as a plain string, so one bad
  // record does not stop the message.
  json detail = json::parse(event.detail, nullptr, false);
  m["event"] = {{"seq", event.seq},
                {"kind", event.kind},
                {"detail", detail.is_discarded() ? json(event.detail) : std::move(detail)}};
  return m.dump();
}

std::string presence_message(const Sender& from, std::int64_t seq, std::int64_t time_ms, bool online) {
  json m = envelope(from, "presence", seq, time_ms);
  m["online"] = online;
  return m.dump();
}

std::string acceleration_summary_message(const Sender& from, std::int64_t seq, const AccelerationPeaks& p) {
  // The message's time is the end of the span measured, and "from" is its start.
  json m = envelope(from, "acceleration", seq, p.to_ms);
  m["from"] = utc_time(p.from_ms);
  m["samples"] = p.samples;
  m["peak_g"] = {{"x", rounded(p.x)}, {"y", rounded(p.y)}, {"z", rounded(p.z)}};
  return m.dump();
}

std::string acceleration_reading_message(const Sender& from, std::int64_t seq, std::int64_t time_ms, double x,
                                         double y, double z) {
  json m = envelope(from, "acceleration", seq, time_ms);
  // Same kind as the summary: a reader tells them apart by "g" here and "peak_g" there. Values
  // keep three decimals, so 0.98765 is sent as 0.988.
  m["g"] = {{"x", rounded(x)}, {"y", rounded(y)}, {"z", rounded(z)}};
  return m.dump();
}

}  // namespace quarneld::fleet
