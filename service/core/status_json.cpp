/*
 * Turns a Status into one JSON object from its fields alone, reading no other state. to_json
 * builds the optional and list parts first, then joins them with what board_json and watchdog_json
 * return. An absent optional keeps its key with null, except the text and time of the last
 * shutdown, which are left out.
 */
#include "status_json.hpp"

namespace quarneld {

namespace {

using nlohmann::json;

template <class T>
json optional_json(const std::optional<T>& value) {
  // The test is on the optional and not on what it holds, so a false or 0 that was read stays a
  // value and only a missing one becomes null.
  return value ? json(*value) : json(nullptr);
}

json board_json(const Status::Board& b) {
  const auto& a = b.acceleration_g;
  const auto& d = b.power_off_delay;
  return {{"ignition", optional_json(b.ignition)},
          {"battery_low", optional_json(b.battery_low)},
          {"voltage_mv", optional_json(b.voltage_mv)},
          {"temperature_c", optional_json(b.temperature_c)},
          {"acceleration_g", a ? json{{"x", a->x}, {"y", a->y}, {"z", a->z}} : json(nullptr)},
          {"panic", optional_json(b.panic)},
          {"power_off_delay",
           d ? json{{"enabled", d->enabled}, {"index", d->index}, {"seconds", d->seconds}} : json(nullptr)}};
}

json watchdog_json(const Status::Watchdog& w) {
  // Made an array at once, as a json value starts as null: with no clients the answer would
  // otherwise hold null and not an empty list.
  json clients = json::array();
  for (const auto& c : w.clients) {
    clients.push_back({{"name", c.name},
                       {"user", c.user},
                       {"interval_ms", c.interval_ms},
                       {"last_checkin_ms", c.last_checkin_ms},
                       {"overdue", c.overdue}});
  }
  return {{"enabled", w.enabled},
          {"timeout_s", w.timeout_s},
          {"clear_interval_ms", w.clear_interval_ms},
          {"clearing", w.clearing},
          {"clear_failures", w.clear_failures},
          {"clients", clients}};
}

}  // namespace

json to_json(const Status& s) {
  json countdown = nullptr;
  if (const auto& c = s.countdown) {
    countdown = {{"reason", c->reason},
                 {"delay_ms", c->delay_ms},
                 {"remaining_ms", c->remaining_ms},
                 {"deadline_ms", c->deadline_ms},
                 {"held_until_ms", optional_json(c->held_until_ms)}};
  }
  json holds = json::array();
  for (const auto& h : s.holds) {
    holds.push_back({{"by", h.by}, {"user", h.user}, {"reason", h.reason}, {"pid", h.pid}, {"until_ms", h.until_ms}});
  }
  json last_shutdown = nullptr;
  if (const auto& l = s.last_shutdown) {
    last_shutdown = {{"reason", l->reason}};
    // A reader must test whether these two keys exist, not whether they are null.
    if (l->text) last_shutdown["text"] = *l->text;
    if (l->time_ms) last_shutdown["time_ms"] = *l->time_ms;
  }
  json events = nullptr;
  // Null tells a store that cannot be read from an empty one, which gives numbers.
  if (const auto& e = s.events) events = {{"last_seq", e->last_seq}, {"stored", e->stored}, {"dropped", e->dropped}};
  json alarms = json::array();
  for (const auto& a : s.alarms) alarms.push_back({{"name", a.name}, {"message", a.message}, {"since_ms", a.since_ms}});
  return {{"state", s.state},
          {"since_ms", s.since_ms},
          {"config", s.config},
          {"board", board_json(s.board)},
          {"countdown", countdown},
          {"grace_remaining_ms", s.grace_remaining_ms},
          {"watchdog", watchdog_json(s.watchdog)},
          {"holds", holds},
          {"conditions", {{"over_temperature", s.conditions.over_temperature},
                          {"battery_low", s.conditions.battery_low}}},
          {"last_shutdown", last_shutdown},
          {"events", events},
          {"alarms", alarms}};
}

}  // namespace quarneld
