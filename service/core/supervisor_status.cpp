// The supervisor's status: its state, the readings, what is on its way.
#include <algorithm>

#include "supervisor_impl.hpp"

namespace quarneld {

using json = nlohmann::json;

// The order of the tests is the precedence: a failed action waiting for its retry still reads as
// shutting-down, though nothing runs at that moment.
std::string Supervisor::Impl::state(Ms now) const {
  if (shut_down || acting || retry_at) return "shutting-down";
  const auto all = pending(now);
  if (!all.empty() && now >= all.front().at && now < grace_end) return "grace";
  // ignition_due leaves the holds out. With the ignition off at 0 s, a delay of 60 s, a hold until
  // 90 s and a later power cut, this reads holding from 60 s on.
  if (countdown && !holds.empty() && now >= ignition_due(now)) return "holding";
  if (!all.empty()) return "countdown";
  return now < grace_end ? "grace" : "running";
}

Status Supervisor::Impl::status(Ms now) const {
  Status s;
  s.state = state(now);
  s.since_ms = started_wall;
  s.config = config.source.string();
  s.board = {ignition, battery_low, voltage, temperature, axes, panic, std::nullopt};
  if (board_delay) {
    s.board.power_off_delay =
        Status::PowerOffDelay{board_delay->enabled, board_delay->index, board_delay_time(board_delay->index).count() / 1000};
  }

  const auto all = pending(now);
  if (!all.empty()) {
    const Pending& p = all.front();
    const bool ignition_off = p.reason == reason::kIgnitionOff;
    // p.at includes the holds, due does not. In such a case asked at 10 s, the remaining time is
    // 80 s, due is the wall time of 60 s and held that of 90 s.
    const Ms due = ignition_off ? ignition_due(now) : p.at;
    const auto held = ignition_off ? held_until() : std::nullopt;
    s.countdown = Status::Countdown{std::string(p.reason), p.delay.count(), std::max(p.at - now, Ms{0}).count(),
                                    wall_at(now, due),
                                    held ? std::optional<std::int64_t>(wall_at(now, *held)) : std::nullopt};
  }
  s.grace_remaining_ms = std::max(grace_end - now, Ms{0}).count();

  const auto& w = config.watchdog;
  s.watchdog = {w.enabled, quarnel::times::watchdog_seconds(w.timeout_index), w.clear_interval.count(),
                watchdog_running && !missed, clear_failures, {}};
  for (const auto& [name, c] : clients) {
    // Late is judged by the clock, not by the missed mark, so it can show before tick() sets that
    // mark; exactly one interval is still in time.
    s.watchdog.clients.push_back({name, c.user, c.interval.count(), c.last_wall, now - c.last > c.interval});
  }
  for (const auto& [by, h] : holds) s.holds.push_back({by, h.user, h.reason, h.pid, wall_at(now, h.until)});
  s.conditions = {hot_since.has_value(), low_since.has_value()};
  if (last_shutdown.is_object()) {
    // As saved at the shutdown: its reason, a request's text, its time.
    const auto member = [this](const char* key) {
      // A missing key becomes null, which the type checks below turn into an empty reason or no
      // value, as they do a value of another type.
      const auto it = last_shutdown.find(key);
      return it != last_shutdown.end() ? *it : json(nullptr);
    };
    const json why = member("reason");
    const json text = member("text");
    const json time = member("time_ms");
    s.last_shutdown = Status::LastShutdown{
        why.is_string() ? why.get<std::string>() : std::string(),
        text.is_string() ? std::optional(text.get<std::string>()) : std::nullopt,
        time.is_number_integer() ? std::optional(time.get<std::int64_t>()) : std::nullopt};
  }
  s.alarms = alarms.list();
  // An unreadable store costs only the event figures; the rest of the status is still returned.
  try {
    s.events = Status::Events{store.last_seq(), store.size(), store.dropped()};
  } catch (const StoreError& e) {
    log.write(Severity::kError, std::string("event store not readable: ") + e.what());
  }
  return s;
}

}  // namespace quarneld
