#include "supervisor.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "board_times.hpp"
#include "events.hpp"

namespace quarneld {

using json = nlohmann::json;

namespace {

// How often a countdown in progress is saved, so a restart loses at most this much.
constexpr Ms kSaveEvery{30'000};
constexpr std::size_t kEventsDefault = 100;
constexpr std::size_t kEventsMax = 1000;
// A wall clock before 2020 was never set (no clock battery, no network time yet).
constexpr std::int64_t kSaneWallMs = 1'577'836'800'000;
constexpr std::string_view kCountdownKey = "countdown";
constexpr std::string_view kLastShutdownKey = "last_shutdown";

Ms board_delay_time(int index) { return Ms{quarnel::times::kPowerOffDelaySeconds[index] * 1000LL}; }

json delay_json(const PowerOffDelay& d) {
  return {{"enabled", d.enabled}, {"index", d.index}, {"seconds", board_delay_time(d.index).count() / 1000}};
}

// An event's detail as one line of the system log: key=value, strings bare.
std::string readable(const json& detail) {
  std::string out;
  for (const auto& [key, value] : detail.items()) {
    if (!out.empty()) out += ", ";
    out += key + "=" + (value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

// A request's field: absent gives the default, a field of the wrong type nullopt.
std::optional<std::string> text_field(const json& request, const char* key, std::string fallback) {
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::int64_t> number_field(const json& request, const char* key, std::int64_t fallback) {
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

json refusal(std::string message) { return {{"ok", false}, {"error", std::move(message)}}; }

}  // namespace

// One reading of the board's values; a missing value failed, with the board's error.
struct Readings {
  template <class T>
  struct Value {
    std::optional<T> value;
    std::string error;
  };
  bool polled = false;
  bool measured = false;
  Value<bool> ignition, battery_low, panic;
  Value<int> temperature, voltage;
  Value<Motion> motion;
  bool axes_read = false;
  Value<Axes> axes;
  // The axes were read for a movement or while driving: the fleet's acceleration
  // report takes them. Readings for the status alone (at the start, with the voltage)
  // are the vehicle at rest and go nowhere else.
  bool for_fleet = false;
};

struct Supervisor::Impl {
  Impl(Config c, Board& b, EventStore& s, Clock& k, ShutdownRunner& r, SystemLog& l)
      : config(std::move(c)), board(b), store(s), clock(k), runner(r), log(l) {}

  // Locks: board_mutex (the board, and a run of the loop) before mutex (the state);
  // requests take mutex only, so a slow reading never holds them up.
  Config config;
  Board& board;
  EventStore& store;
  Clock& clock;
  ShutdownRunner& runner;
  SystemLog& log;
  std::mutex board_mutex;
  std::mutex mutex;
  std::function<void()> wake;

  // The last good readings, and which readings fail now (said once in the log).
  std::optional<bool> ignition, battery_low, panic;
  std::optional<int> temperature, voltage;
  std::optional<Axes> axes;
  std::optional<PowerOffDelay> board_delay;
  std::map<std::string, bool> failing;
  bool delay_agreed = false;

  std::int64_t started_wall = 0;
  Ms grace_end{0};
  Ms next_poll{0}, next_voltage{0}, next_clear{0}, next_save{0};

  // The ignition countdown: spent_base of it had passed at steady_base.
  struct Countdown {
    std::int64_t started_wall;
    Ms spent_base;
    Ms steady_base;
  };
  std::optional<Countdown> countdown;

  // Conditions: since when the temperature is over its limit (until it falls below
  // the limit less the hysteresis), the battery low (until it reads OK for ok_for).
  std::optional<Ms> hot_since, low_since, ok_since;
  std::optional<Ms> last_acceleration;
  std::vector<AxesReading> readings;  // for the fleet, until it takes them
  static constexpr std::size_t kReadingsKept = 10000;
  static bool fleet_samples_axes(const Config& c) {
    return c.fleet.enabled && c.fleet.acceleration != AccelerationReport::kOff && c.acceleration.enabled;
  }

  bool watchdog_running = false;
  int watchdog_index = 0;
  bool missed = false;  // a watched client missed: the watchdog is not cleared again
  struct Client {
    Ms interval;
    Ms last;
    std::int64_t last_wall;
    bool missed = false;
  };
  std::map<std::string, Client> clients;

  struct Hold {
    std::string reason;
    long pid;
    Ms start;
    Ms until;
  };
  std::map<std::string, Hold> holds;

  std::optional<std::string> requested;  // a shutdown request's text
  bool shut_down = false;                // the action has started the shutdown
  std::optional<Ms> retry_at;            // after a failed action
  json last_shutdown = nullptr;

  // ---- Records ---------------------------------------------------------------------

  // `states`: changes of the saved state that must land with the event or not at all.
  void record(const EventKind& kind, const json& detail, std::initializer_list<StateChange> states = {}) {
    const std::string line = detail.empty() ? std::string(kind.name)
                                            : std::string(kind.name) + ": " + readable(detail);
    log.write(kind.severity, line);
    try {
      store.append(clock.wall_ms(), kind.name, detail.dump(), states);
    } catch (const StoreError& e) {
      log.write(Severity::kError, std::string("event not stored: ") + e.what());
    }
  }

  void set_state(std::string_view key, const json& value) {
    try {
      store.set_state(key, value.dump());
    } catch (const StoreError& e) {
      log.write(Severity::kError, std::string("state not saved: ") + e.what());
    }
  }
  void erase_state(std::string_view key) {
    try {
      store.erase_state(key);
    } catch (const StoreError& e) {
      log.write(Severity::kError, std::string("state not saved: ") + e.what());
    }
  }
  json saved_state(std::string_view key) {
    try {
      const auto text = store.state(key);
      if (!text) return nullptr;
      json value = json::parse(*text, nullptr, false);
      return value.is_discarded() ? json(nullptr) : value;
    } catch (const StoreError& e) {
      log.write(Severity::kError, std::string("state not read: ") + e.what());
      return nullptr;
    }
  }

  std::int64_t wall_at(Ms now, Ms t) const { return clock.wall_ms() + (t - now).count(); }

  // ---- The board's power-off delay -------------------------------------------------

  Ms needed_delay(const Config& c) const {
    return c.ignition.shutdown_delay + c.ignition.shutdown_duration;
  }

  static int index_for(const Config& c) {
    return Supervisor::board_delay_index_for(c.ignition.shutdown_delay + c.ignition.shutdown_duration);
  }

  static void check_agreeable(const Config& c) {
    if (index_for(c) >= 0) return;
    const int longest = quarnel::times::kPowerOffDelayCount - 1;
    throw ConfigRefused("[ignition] shutdown_delay = \"" + format_duration(c.ignition.shutdown_delay) +
                        "\" and shutdown_duration = \"" + format_duration(c.ignition.shutdown_duration) +
                        "\" need the board to keep the power on for " +
                        format_duration(c.ignition.shutdown_delay + c.ignition.shutdown_duration) +
                        " after the ignition goes off, longer than its longest power-off delay (" +
                        format_duration(board_delay_time(longest)) + "): shorten them");
  }

  // Reads the board's setting and, when it does not outlast the delay and the
  // shutdown, sets the shortest one that does (a 500 ms commit, only when needed).
  // Called with board_mutex held; takes mutex for its records.
  void agree_board_delay(const Config& c) {
    const auto current = board.power_off_delay();
    std::lock_guard lock(mutex);
    if (!current) {
      note_failure("power-off delay", false, board.last_error());
      delay_agreed = false;
      return;
    }
    note_failure("power-off delay", true, {});
    board_delay = current;
    delay_agreed = true;
    const Ms needed = needed_delay(c);
    if (current->enabled && board_delay_time(current->index) >= needed) return;
    const PowerOffDelay wanted{true, index_for(c)};
    if (!c.ignition.manage_board_delay) {
      log.write(Severity::kWarning,
                "the board's power-off delay (" +
                    (current->enabled ? format_duration(board_delay_time(current->index)) : "disabled") +
                    ") is shorter than the shutdown delay and duration (" + format_duration(needed) +
                    "): it cuts the power first; [ignition] manage_board_delay = false leaves it so");
      return;
    }
    board.set_power_off_delay(wanted);
    const auto after = board.power_off_delay();
    record(event::kBoardDelaySet, {{"from", delay_json(*current)}, {"to", delay_json(wanted)}});
    if (!after || after->enabled != wanted.enabled || after->index != wanted.index) {
      log.write(Severity::kWarning, "the board's power-off delay did not take the new setting: " +
                                        (after ? delay_json(*after).dump() : board.last_error()));
    }
    board_delay = after ? *after : wanted;
  }

  // When the board cuts the power after the ignition went off: its setting, or the
  // one this configuration would have set while it cannot be read.
  Ms power_cut_after() const {
    if (board_delay) return board_delay->enabled ? board_delay_time(board_delay->index) : Ms{0};
    const int index = index_for(config);
    return index >= 0 ? board_delay_time(index) : needed_delay(config);
  }

  // ---- Readings ----------------------------------------------------------------------

  void note_failure(const std::string& what, bool good, const std::string& error) {
    bool& was_failing = failing[what];
    if (!good && !was_failing) {
      log.write(Severity::kWarning, "cannot read the " + what + " (keeping its last value): " + error);
    } else if (good && was_failing) {
      log.write(Severity::kNotice, "the " + what + " reads again");
    }
    was_failing = !good;
  }

  template <class T>
  Readings::Value<T> take(std::optional<T> value) {
    Readings::Value<T> v{value, {}};
    if (!value) v.error = board.last_error();
    return v;
  }

  // Called with board_mutex held and mutex not held.
  Readings read_board(bool poll, bool measure, bool acceleration) {
    Readings r;
    r.polled = poll;
    r.measured = measure;
    if (poll) {
      r.ignition = take(board.ignition_on());
      r.battery_low = take(board.battery_low());
      r.panic = take(board.panic_latched());
      r.temperature = take(board.temperature_c());
      if (acceleration) {
        // One status read a poll; the axes themselves (for the status) at the start,
        // with the voltage, and after a movement. `axes` is written only with
        // board_mutex held too, so it may be read here.
        r.motion = take(board.motion(config.acceleration.threshold));
        const bool driving = r.ignition.value ? *r.ignition.value : ignition.value_or(false);
        const bool moved = r.motion.value && r.motion.value->moved;
        r.for_fleet = fleet_samples_axes(config) && (moved || driving);
        r.axes_read = !axes || measure || moved || r.for_fleet;
        if (r.axes_read) r.axes = take(board.acceleration());
      }
    }
    if (measure) r.voltage = take(board.voltage_mv());
    return r;
  }

  template <class T>
  void keep(const char* what, const Readings::Value<T>& v, std::optional<T>& last) {
    note_failure(what, v.value.has_value(), v.error);
    if (v.value) last = v.value;
  }

  // Called with both locks held.
  void apply(const Readings& r, Ms now) {
    if (r.measured) keep("input voltage", r.voltage, voltage);
    if (!r.polled) return;
    const std::optional<bool> was_on = ignition;
    const bool first = !ignition.has_value();
    keep("ignition", r.ignition, ignition);
    keep("car battery status", r.battery_low, battery_low);
    keep("temperature", r.temperature, temperature);
    if (config.acceleration.enabled) {
      note_failure("accelerometer activity", r.motion.value.has_value(), r.motion.error);
      if (r.axes_read) keep("acceleration", r.axes, axes);
      if (r.for_fleet && r.axes.value) {
        if (readings.size() >= kReadingsKept) readings.erase(readings.begin());
        readings.push_back({clock.wall_ms(), r.axes.value->x, r.axes.value->y, r.axes.value->z});
      }
    }

    if (r.ignition.value) on_ignition(*r.ignition.value, first ? std::nullopt : was_on, now);
    const bool panic_was = panic.value_or(false);
    keep("panic latch", r.panic, panic);
    if (r.panic.value) on_panic(*r.panic.value, panic_was);
    if (r.temperature.value && config.temperature.enabled) on_temperature(*r.temperature.value, now);
    if (r.battery_low.value && config.battery.enabled) on_battery(*r.battery_low.value, now);
    if (r.motion.value && r.motion.value->moved && config.acceleration.enabled) {
      on_motion(*r.motion.value, r.axes.value, now);
    }
  }

  // `was`: the ignition as last read, none at the first reading.
  void on_ignition(bool on, std::optional<bool> was, Ms now) {
    if (was && *was != on) record(on ? event::kIgnitionOn : event::kIgnitionOff, json::object());
    if (shut_down || (was && *was == on)) return;
    if (!on && !countdown) start_countdown(now);
    if (on && countdown) cancel_countdown();
  }

  // One event a press: the latch going from 0 to 1.
  void on_panic(bool latched, bool was) {
    if (!latched || was) return;
    record(event::kPanic, {{"cleared", config.panic.clear}});
    if (!config.panic.clear) return;
    board.clear_panic();
    // A latch the clear did not reach stays one press: no event for it again.
    const auto after = board.panic_latched();
    panic = after.value_or(true);
  }

  void on_temperature(int celsius, Ms now) {
    const auto& t = config.temperature;
    if (celsius > t.shutdown_above && !hot_since) {
      hot_since = now;
      record(event::kOverTemperature, {{"temperature_c", celsius}, {"limit_c", t.shutdown_above}});
    } else if (celsius <= t.shutdown_above - t.hysteresis && hot_since) {
      hot_since.reset();
      record(event::kTemperatureOk, {{"temperature_c", celsius}});
    }
  }

  void on_battery(bool low, Ms now) {
    const auto& b = config.battery;
    if (low) {
      ok_since.reset();
      if (!low_since) {
        low_since = now;
        record(event::kBatteryLow, {{"for_ms", b.low_for.count()}});
      }
      return;
    }
    if (!low_since) return;
    if (!ok_since) ok_since = now;
    if (now - *ok_since >= b.ok_for) {
      low_since.reset();
      ok_since.reset();
      record(event::kBatteryOk, json::object());
    }
  }

  // `after`: the axes read just after the movement was seen, when they could be.
  void on_motion(const Motion& m, const std::optional<Axes>& after, Ms now) {
    if (last_acceleration && now - *last_acceleration < config.acceleration.quiet) return;
    last_acceleration = now;
    json over = json::array();
    for (const auto& [name, on] : {std::pair{"x", m.x}, std::pair{"y", m.y}, std::pair{"z", m.z}}) {
      if (on) over.push_back(name);
    }
    json detail{{"axes", over}, {"threshold_g", config.acceleration.threshold}};
    if (after) detail["after_g"] = {{"x", after->x}, {"y", after->y}, {"z", after->z}};
    record(event::kAcceleration, detail);
  }

  // ---- The ignition countdown ----------------------------------------------------------

  Ms spent(Ms now) const { return countdown->spent_base + (now - countdown->steady_base); }

  void start_countdown(Ms now) {
    countdown = Countdown{clock.wall_ms(), Ms{0}, now};
    save_countdown(now);
    record(event::kCountdownStarted, {{"reason", reason::kIgnitionOff},
                                      {"delay_ms", config.ignition.shutdown_delay.count()},
                                      {"resumed", false}});
  }

  void cancel_countdown() {
    countdown.reset();
    erase_state(kCountdownKey);
    record(event::kCountdownCancelled, {{"reason", reason::kIgnitionOff}});
  }

  void save_countdown(Ms now) {
    next_save = now + kSaveEvery;
    set_state(kCountdownKey, {{"reason", reason::kIgnitionOff},
                              {"started_ms", countdown->started_wall},
                              {"spent_ms", spent(now).count()}});
  }

  // A countdown saved by the service before a restart: the time spent is the larger
  // of what it saved and what the wall clock says passed since it started, when the
  // wall clock can be believed.
  std::optional<Countdown> saved_countdown(Ms now) {
    const json saved = saved_state(kCountdownKey);
    if (!saved.is_object()) return std::nullopt;
    const std::int64_t started = saved.value("started_ms", std::int64_t{0});
    std::int64_t spent_ms = std::max<std::int64_t>(saved.value("spent_ms", std::int64_t{0}), 0);
    const std::int64_t wall = clock.wall_ms();
    if (wall >= kSaneWallMs && started >= kSaneWallMs && wall >= started) {
      spent_ms = std::max(spent_ms, wall - started);
    }
    return Countdown{started, Ms{spent_ms}, now};
  }

  // The steady time the board cuts the power, when the ignition is off.
  Ms power_cut(Ms now) const {
    return now - spent(now) + power_cut_after() - config.ignition.shutdown_duration;
  }
  // The ignition shutdown's own time: the delay's end, or the power cut if earlier.
  Ms ignition_due(Ms now) const {
    return std::min(now - spent(now) + config.ignition.shutdown_delay, power_cut(now));
  }
  // The latest hold, never past the power cut; none without holds.
  std::optional<Ms> held_until(Ms now) const {
    if (holds.empty()) return std::nullopt;
    Ms until{0};
    for (const auto& [by, h] : holds) until = std::max(until, h.until);
    return countdown ? std::min(until, power_cut(now)) : until;
  }
  Ms ignition_shutdown_at(Ms now) const {
    const Ms due = ignition_due(now);
    const auto held = held_until(now);
    return held ? std::max(due, *held) : due;
  }

  // ---- Shutdowns -----------------------------------------------------------------------

  struct Pending {
    std::string_view reason;
    Ms delay;
    Ms at;
  };

  // Every shutdown on its way, the first due first.
  std::vector<Pending> pending(Ms now) const {
    std::vector<Pending> all;
    if (requested) all.push_back({reason::kRequested, Ms{0}, now});
    if (config.temperature.enabled && hot_since) {
      all.push_back({reason::kOverTemperature, config.temperature.for_time,
                     *hot_since + config.temperature.for_time});
    }
    if (config.battery.enabled && low_since && !ok_since) {
      all.push_back({reason::kBatteryLow, config.battery.low_for, *low_since + config.battery.low_for});
    }
    if (countdown) {
      all.push_back({reason::kIgnitionOff, config.ignition.shutdown_delay, ignition_shutdown_at(now)});
    }
    std::stable_sort(all.begin(), all.end(), [](const Pending& a, const Pending& b) { return a.at < b.at; });
    return all;
  }

  Ms earliest_start(Ms at) const {
    Ms start = std::max(at, grace_end);
    if (retry_at) start = std::max(start, *retry_at);
    return start;
  }

  void end_hold(const std::string& by, const Hold& h, Ms now) {
    record(event::kHold, {{"by", by}, {"pid", h.pid}, {"reason", h.reason},
                          {"granted_ms", (h.until - h.start).count()}, {"ended", true},
                          {"held_ms", (std::min(now, h.until) - h.start).count()}});
  }

  // Exactly one action per shutdown: once it has started the shutdown, nothing starts
  // another; a failed one is tried again after [shutdown] retry.
  //
  // The shutdown event, the last shutdown and the end of the saved countdown are stored
  // in one transaction before the action runs: the action may end with the power (a
  // command that powers off hard, the board's cut), and the next start must count
  // afresh rather than resume a countdown whose shutdown began and shut down again at
  // once. A failed action saves the countdown again: its shutdown did not happen.
  void shut_down_for(std::string_view why, Ms now) {
    if (why == reason::kIgnitionOff) {
      for (const auto& [by, h] : holds) end_hold(by, h, now);
      holds.clear();
    }
    json detail{{"reason", why}};
    if (why == reason::kRequested && requested && !requested->empty()) detail["text"] = *requested;
    json last = detail;
    last["time_ms"] = clock.wall_ms();
    const std::string last_text = last.dump();
    record(event::kShutdown, detail, {{kLastShutdownKey, last_text}, {kCountdownKey, std::nullopt}});
    std::string error;
    if (runner.run(why, error)) {
      shut_down = true;
      retry_at.reset();
      // The next start begins afresh, whatever the ignition does until then.
      countdown.reset();
      return;
    }
    record(event::kShutdownFailed, {{"reason", why}, {"error", error}});
    if (countdown) save_countdown(now);
    retry_at = now + config.shutdown.retry;
  }

  // ---- What is due -----------------------------------------------------------------------

  // Called with both locks held.
  void tick(Ms now) {
    for (auto& [name, c] : clients) {
      if (c.missed || now - c.last <= c.interval) continue;
      c.missed = true;
      missed = true;
      record(event::kWatchdogMiss, {{"client", name}, {"interval_ms", c.interval.count()},
                                    {"late_ms", (now - c.last - c.interval).count()}});
    }
    clear_watchdog_if_due(now);
    for (auto it = holds.begin(); it != holds.end();) {
      if (it->second.until > now) {
        ++it;
        continue;
      }
      end_hold(it->first, it->second, now);
      it = holds.erase(it);
    }
    if (countdown && now >= next_save) save_countdown(now);
    if (shut_down) return;
    const auto all = pending(now);
    if (all.empty()) retry_at.reset();  // nothing left to retry: the ignition came back
    if (!all.empty() && now >= earliest_start(all.front().at)) shut_down_for(all.front().reason, now);
  }

  // Called with board_mutex held.
  void clear_watchdog_if_due(Ms now) {
    if (!watchdog_running || missed || now < next_clear) return;
    board.watchdog_clear();
    next_clear = now + config.watchdog.clear_interval;
  }

  Ms next_due(Ms now) const {
    Ms next = std::min(next_poll, next_voltage);
    if (watchdog_running && !missed) next = std::min(next, next_clear);
    for (const auto& [name, c] : clients) {
      if (!c.missed) next = std::min(next, c.last + c.interval + Ms{1});
    }
    for (const auto& [by, h] : holds) next = std::min(next, h.until);
    if (countdown) next = std::min(next, next_save);
    if (!shut_down) {
      const auto all = pending(now);
      if (!all.empty()) next = std::min(next, earliest_start(all.front().at));
    }
    return std::max(next - now, Ms{0});
  }

  // ---- Watchdog ------------------------------------------------------------------------

  void apply_watchdog(const Config& c, Ms now) {
    const auto& w = c.watchdog;
    if (w.enabled && (!watchdog_running || watchdog_index != w.timeout_index)) {
      board.watchdog_start(w.timeout_index);
      watchdog_running = true;
      watchdog_index = w.timeout_index;
      next_clear = now + w.clear_interval;
    } else if (!w.enabled && watchdog_running) {
      board.watchdog_stop();
      watchdog_running = false;
    } else if (w.enabled) {
      next_clear = std::min(next_clear, now + w.clear_interval);
    }
  }

  // ---- Status ----------------------------------------------------------------------------

  std::string state(Ms now) const {
    if (shut_down || retry_at) return "shutting-down";
    const auto all = pending(now);
    if (!all.empty() && now >= all.front().at && now < grace_end) return "grace";
    if (countdown && !holds.empty() && now >= ignition_due(now)) return "holding";
    if (!all.empty()) return "countdown";
    return now < grace_end ? "grace" : "running";
  }

  json status(Ms now) const {
    auto opt = [](const auto& v) { return v ? json(*v) : json(nullptr); };
    json board_json = {
        {"ignition", opt(ignition)},
        {"battery_low", opt(battery_low)},
        {"voltage_mv", opt(voltage)},
        {"temperature_c", opt(temperature)},
        {"acceleration_g", axes ? json{{"x", axes->x}, {"y", axes->y}, {"z", axes->z}} : json(nullptr)},
        {"panic", opt(panic)},
        {"power_off_delay", board_delay ? delay_json(*board_delay) : json(nullptr)}};

    json countdown_json = nullptr;
    const auto all = pending(now);
    if (!all.empty()) {
      const Pending& p = all.front();
      const bool ignition_off = p.reason == reason::kIgnitionOff;
      const Ms due = ignition_off ? ignition_due(now) : p.at;
      const auto held = ignition_off ? held_until(now) : std::nullopt;
      countdown_json = {{"reason", p.reason},
                        {"delay_ms", p.delay.count()},
                        {"remaining_ms", std::max(p.at - now, Ms{0}).count()},
                        {"deadline_ms", wall_at(now, due)},
                        {"held_until_ms", held ? json(wall_at(now, *held)) : json(nullptr)}};
    }

    json client_list = json::array();
    for (const auto& [name, c] : clients) {
      client_list.push_back({{"name", name},
                             {"interval_ms", c.interval.count()},
                             {"last_checkin_ms", c.last_wall},
                             {"overdue", now - c.last > c.interval}});
    }
    json hold_list = json::array();
    for (const auto& [by, h] : holds) {
      hold_list.push_back({{"by", by}, {"reason", h.reason}, {"pid", h.pid}, {"until_ms", wall_at(now, h.until)}});
    }
    json events = nullptr;
    try {
      events = {{"last_seq", store.last_seq()}, {"stored", store.size()}, {"dropped", store.dropped()}};
    } catch (const StoreError& e) {
      log.write(Severity::kError, std::string("event store not readable: ") + e.what());
    }
    const auto& w = config.watchdog;
    return {{"state", state(now)},
            {"since_ms", started_wall},
            {"config", config.source.string()},
            {"board", board_json},
            {"countdown", countdown_json},
            {"grace_remaining_ms", std::max(grace_end - now, Ms{0}).count()},
            {"watchdog", {{"enabled", w.enabled},
                          {"timeout_s", quarnel::times::watchdog_seconds(w.timeout_index)},
                          {"clear_interval_ms", w.clear_interval.count()},
                          {"clearing", watchdog_running && !missed},
                          {"clients", client_list}}},
            {"holds", hold_list},
            {"conditions", {{"over_temperature", hot_since.has_value()},
                            {"battery_low", low_since.has_value()}}},
            {"last_shutdown", last_shutdown},
            {"events", events}};
  }

  // ---- Requests ----------------------------------------------------------------------------

  json events_answer(const json& request) {
    const auto after = number_field(request, "after", 0);
    const auto limit = number_field(request, "limit", static_cast<std::int64_t>(kEventsDefault));
    if (!after || *after < 0) return refusal("events: \"after\" must be a sequence number, 0 or more");
    if (!limit || *limit < 1) return refusal("events: \"limit\" must be 1 or more");
    // A larger limit gets a page of the largest size; the caller asks again after it.
    const auto page = std::min(static_cast<std::size_t>(*limit), kEventsMax);
    json list = json::array();
    for (const StoredEvent& e : store.list(*after, page)) {
      json detail = json::parse(e.detail, nullptr, false);
      list.push_back({{"seq", e.seq}, {"time_ms", e.time_ms}, {"kind", e.kind},
                      {"detail", detail.is_discarded() ? json(e.detail) : detail}});
    }
    return {{"ok", true}, {"events", list}, {"dropped", store.dropped()}};
  }

  json client_request(const std::string& op, const json& request, Ms now) {
    const auto name = text_field(request, "client", "");
    if (!name || name->empty()) return refusal(op + ": \"client\" must name the client");
    const auto it = clients.find(*name);
    if (op == "register") {
      const auto interval = number_field(request, "interval_ms", -1);
      const Ms longest = config.watchdog.client_interval_max;
      if (!interval || *interval < 100 || *interval > longest.count()) {
        return refusal("register: \"interval_ms\" must be from 100 to " + std::to_string(longest.count()) +
                       " ([watchdog] client_interval_max)");
      }
      Client& c = clients[*name];
      c.interval = Ms{*interval};
      c.last = now;
      c.last_wall = clock.wall_ms();
      log.write(Severity::kInfo, "watched client " + *name + " registered, checking in every " +
                                     format_duration(c.interval));
      return {{"ok", true}};
    }
    if (it == clients.end()) return refusal(op + ": no watched client is named '" + *name + "'");
    if (op == "checkin") {
      it->second.last = now;
      it->second.last_wall = clock.wall_ms();
    } else {
      clients.erase(it);
      log.write(Severity::kInfo, "watched client " + *name + " unregistered");
    }
    return {{"ok", true}};
  }

  json hold_request(const json& request, const Peer& peer, Ms now) {
    const auto by = text_field(request, "by", "");
    const auto duration = number_field(request, "duration_ms", -1);
    const auto why = text_field(request, "reason", "");
    if (!by || by->empty()) return refusal("hold: \"by\" must name who holds");
    if (!why) return refusal("hold: \"reason\" must be text");
    const Ms longest = config.holds.max;
    if (!duration || *duration < 1 || *duration > longest.count()) {
      return refusal("hold: \"duration_ms\" must be from 1 to " + std::to_string(longest.count()) +
                     " ([holds] max)");
    }
    Ms until = now + Ms{*duration};
    if (countdown) until = std::min(until, std::max(power_cut(now), now));
    holds[*by] = Hold{*why, peer.pid, now, until};
    record(event::kHold, {{"by", *by}, {"pid", peer.pid}, {"reason", *why},
                          {"granted_ms", (until - now).count()}, {"ended", false}, {"held_ms", 0}});
    return {{"ok", true}, {"until_ms", wall_at(now, until)}};
  }
};

Supervisor::Supervisor(Config config, Board& board, EventStore& store, Clock& clock,
                       ShutdownRunner& shutdown, SystemLog& log)
    : impl_(std::make_unique<Impl>(std::move(config), board, store, clock, shutdown, log)) {}

Supervisor::~Supervisor() = default;

int Supervisor::board_delay_index_for(Ms needed) {
  for (int i = 0; i < quarnel::times::kPowerOffDelayCount; ++i) {
    if (board_delay_time(i) >= needed) return i;
  }
  return -1;
}

void Supervisor::start() {
  Impl& s = *impl_;
  std::lock_guard board_lock(s.board_mutex);
  Impl::check_agreeable(s.config);
  s.agree_board_delay(s.config);
  const Readings first = s.read_board(true, true, s.config.acceleration.enabled);

  std::lock_guard lock(s.mutex);
  const Ms now = s.clock.steady();
  s.started_wall = s.clock.wall_ms();
  s.grace_end = now + std::max(s.config.ignition.startup_grace - s.clock.since_boot(), Ms{0});

  s.last_shutdown = s.saved_state(kLastShutdownKey);
  if (s.last_shutdown.is_object()) {
    s.log.write(Severity::kInfo, "the last shutdown was for " + s.last_shutdown.value("reason", std::string("?")));
  }
  if (auto saved = s.saved_countdown(now)) {
    if (first.ignition.value.value_or(false)) {
      s.cancel_countdown();
    } else {
      s.countdown = saved;
      s.save_countdown(now);
      s.record(event::kCountdownStarted, {{"reason", reason::kIgnitionOff},
                                          {"delay_ms", s.config.ignition.shutdown_delay.count()},
                                          {"resumed", true}});
    }
  }
  s.apply_watchdog(s.config, now);
  s.record(event::kStarted, {{"last_shutdown", s.last_shutdown}});
  s.apply(first, now);
  s.next_poll = now + s.config.board.poll_interval;
  s.next_voltage = now + s.config.board.voltage_interval;
  s.tick(now);
}

Ms Supervisor::run_due() {
  Impl& s = *impl_;
  std::lock_guard board_lock(s.board_mutex);
  bool poll = false;
  bool measure = false;
  bool agree = false;
  {
    std::lock_guard lock(s.mutex);
    const Ms now = s.clock.steady();
    // First, as a reading may block for seconds (a bus another program holds).
    s.clear_watchdog_if_due(now);
    poll = now >= s.next_poll;
    measure = now >= s.next_voltage;
    agree = poll && !s.delay_agreed;
  }
  if (agree) s.agree_board_delay(s.config);
  const Readings r = s.read_board(poll, measure, s.config.acceleration.enabled);

  std::lock_guard lock(s.mutex);
  const Ms now = s.clock.steady();
  s.apply(r, now);
  if (poll) s.next_poll = now + s.config.board.poll_interval;
  if (measure) s.next_voltage = now + s.config.board.voltage_interval;
  s.tick(now);
  return s.next_due(now);
}

void Supervisor::stop() {
  Impl& s = *impl_;
  std::lock_guard board_lock(s.board_mutex);
  std::lock_guard lock(s.mutex);
  const Ms now = s.clock.steady();
  // After a watched client missed, the watchdog is left to reset the computer.
  if (s.watchdog_running && s.config.watchdog.on_stop == WatchdogOnStop::kDisable && !s.missed) {
    s.board.watchdog_stop();
    s.watchdog_running = false;
  }
  if (s.countdown) s.save_countdown(now);
  s.record(event::kStopped, json::object());
}

void Supervisor::reload(Config config) {
  Impl& s = *impl_;
  std::function<void()> wake;
  {
    std::lock_guard board_lock(s.board_mutex);
    Impl::check_agreeable(config);
    s.agree_board_delay(config);
    std::lock_guard lock(s.mutex);
    const Ms now = s.clock.steady();
    s.apply_watchdog(config, now);
    try {
      s.store.set_max_events(config.events.max_events);
    } catch (const StoreError& e) {
      s.log.write(Severity::kError, std::string("event store limit not changed: ") + e.what());
    }
    if (!config.temperature.enabled) s.hot_since.reset();
    if (!config.battery.enabled) {
      s.low_since.reset();
      s.ok_since.reset();
    }
    s.next_poll = std::min(s.next_poll, now + config.board.poll_interval);
    s.next_voltage = std::min(s.next_voltage, now + config.board.voltage_interval);
    s.config = std::move(config);
    wake = s.wake;
  }
  if (wake) wake();
}

json Supervisor::status() {
  std::lock_guard lock(impl_->mutex);
  return impl_->status(impl_->clock.steady());
}

std::vector<AxesReading> Supervisor::take_axes_readings() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->readings, {});
}

json Supervisor::handle(const json& request, const Peer& peer) {
  Impl& s = *impl_;
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    return refusal("a request is a JSON object with an \"op\"");
  }
  const std::string op = request["op"].get<std::string>();
  static const std::vector<std::string> kPrivileged = {"register", "checkin", "unregister", "hold",
                                                        "release", "shutdown", "reload"};
  const bool privileged_op = std::find(kPrivileged.begin(), kPrivileged.end(), op) != kPrivileged.end();
  if (op != "status" && op != "events" && !privileged_op) return refusal("unknown operation '" + op + "'");

  if (privileged_op && !peer.privileged) {
    std::lock_guard lock(s.mutex);
    const std::string& group = s.config.interface.group;
    s.record(event::kRefused, {{"op", op}, {"peer", peer.name}});
    return refusal(op + " needs root" + (group.empty() ? "" : " or membership of group " + group));
  }
  if (op == "reload") {
    std::filesystem::path source;
    {
      std::lock_guard lock(s.mutex);
      source = s.config.source;
    }
    if (source.empty()) return refusal("reload: the service was not started from a file");
    ConfigResult loaded = load_config(source);
    if (!loaded.config) {
      std::string message = "configuration refused:";
      for (const auto& e : loaded.errors) message += " " + e + ";";
      message.pop_back();
      return refusal(message);
    }
    loaded.config->source = source;
    try {
      reload(std::move(*loaded.config));
    } catch (const ConfigRefused& e) {
      return refusal(std::string("configuration refused: ") + e.what());
    }
    return {{"ok", true}};
  }

  json answer;
  std::function<void()> wake;
  {
    std::lock_guard lock(s.mutex);
    wake = s.wake;
    const Ms now = s.clock.steady();
    try {
      if (op == "status") return {{"ok", true}, {"status", s.status(now)}};
      if (op == "events") return s.events_answer(request);
    } catch (const StoreError& e) {
      return refusal(op + ": the event store failed: " + e.what());
    }
    if (op == "register" || op == "checkin" || op == "unregister") {
      answer = s.client_request(op, request, now);
    } else if (op == "hold") {
      answer = s.hold_request(request, peer, now);
    } else if (op == "release") {
      const auto by = text_field(request, "by", "");
      const auto it = by ? s.holds.find(*by) : s.holds.end();
      if (it == s.holds.end()) return refusal("release: no hold by '" + by.value_or("") + "'");
      s.end_hold(it->first, it->second, now);
      s.holds.erase(it);
      answer = {{"ok", true}};
    } else {  // shutdown
      const auto why = text_field(request, "reason", "");
      if (!why) return refusal("shutdown: \"reason\" must be text");
      s.log.write(Severity::kNotice, "shutdown requested by " + peer.name + (why->empty() ? "" : ": " + *why));
      s.requested = *why;
      answer = {{"ok", true}};
      if (now < s.grace_end) answer["starts_in_ms"] = (s.grace_end - now).count();
    }
  }
  if (wake) wake();
  return answer;
}

void Supervisor::set_wake(std::function<void()> wake) {
  std::lock_guard lock(impl_->mutex);
  impl_->wake = std::move(wake);
}

}  // namespace quarneld
