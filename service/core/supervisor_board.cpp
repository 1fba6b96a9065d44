// The supervisor's records (events and saved state), the board's power-off delay and
// the watchdog.
#include <algorithm>
#include <mutex>

#include "quarneld/request_rules.hpp"
#include "supervisor_impl.hpp"

namespace quarneld {

using json = nlohmann::json;

namespace {

// The seconds are worked out from the index even when the delay is disabled, so a disabled setting
// still shows the time it would give. The index must lie within the delay table.
json delay_json(const PowerOffDelay& d) {
  return {{"enabled", d.enabled}, {"index", d.index}, {"seconds", board_delay_time(d.index).count() / 1000}};
}

// An event's detail as one line of the system log: key=value, strings bare, escaped
// (names and reasons come from requests, and some from the store).
std::string readable(const json& detail) {
  std::string out;
  // The JSON library keeps an object's keys in alphabetical order, whatever order the caller
  // wrote: {"temperature_c": 91, "limit_c": 85} reads "limit_c=85, temperature_c=91". Nested
  // values, such as a delay's "from", come out as compact JSON.
  for (const auto& [key, value] : detail.items()) {
    if (!out.empty()) out += ", ";
    out += key + "=" + rules::escaped(value.is_string() ? value.get<std::string>() : value.dump());
  }
  return out;
}

}  // namespace

// ---- Records ---------------------------------------------------------------------------

void Supervisor::Impl::record(const EventKind& kind, const json& detail, std::initializer_list<StateChange> states) {
  const std::string line = detail.empty() ? std::string(kind.name)
                                          : std::string(kind.name) + ": " + readable(detail);
  // The log line goes first, so the event leaves a trace even when the store then refuses it.
  log.write(kind.severity, line);
  try {
    // The state changes travel in the same append as the event. A StoreError ends here and the
    // caller is not told, so the state in memory may then be ahead of the saved one.
    store.append(clock.wall_ms(), kind.name, detail.dump(), states);
  } catch (const StoreError& e) {
    log.write(Severity::kError, std::string("event not stored: ") + e.what());
  }
}

void Supervisor::Impl::set_state(std::string_view key, const json& value) {
  try {
    store.set_state(key, value.dump());
  } catch (const StoreError& e) {
    log.write(Severity::kError, std::string("state not saved: ") + e.what());
  }
}
void Supervisor::Impl::erase_state(std::string_view key) {
  try {
    store.erase_state(key);
  } catch (const StoreError& e) {
    log.write(Severity::kError, std::string("state not saved: ") + e.what());
  }
}
json Supervisor::Impl::saved_state(std::string_view key) {
  try {
    const auto text = store.state(key);
    if (!text) return nullptr;
    // With exceptions turned off, a text that does not parse yields a discarded value instead of
    // throwing. Absent, unreadable and malformed state thus all reach the caller as null.
    json value = json::parse(*text, nullptr, false);
    return value.is_discarded() ? json(nullptr) : value;
  } catch (const StoreError& e) {
    log.write(Severity::kError, std::string("state not read: ") + e.what());
    return nullptr;
  }
}

// ---- The board's power-off delay -------------------------------------------------------

Ms Supervisor::Impl::needed_delay(const Config& c) {
  return c.ignition.shutdown_delay + c.ignition.shutdown_duration;
}

int Supervisor::Impl::index_for(const Config& c) {
  return Supervisor::board_delay_index_for(c.ignition.shutdown_delay + c.ignition.shutdown_duration);
}

// Depends on the configuration alone and touches neither the board nor the state, so a refusal
// here leaves nothing to undo.
void Supervisor::Impl::check_agreeable(const Config& c) {
  if (index_for(c) >= 0) return;
  const int longest = quarnel::times::kPowerOffDelayCount - 1;
  throw ConfigRefused("[ignition] shutdown_delay = \"" + format_duration(c.ignition.shutdown_delay) +
                      "\" and shutdown_duration = \"" + format_duration(c.ignition.shutdown_duration) +
                      "\" need the board to keep the power on for " +
                      format_duration(c.ignition.shutdown_delay + c.ignition.shutdown_duration) +
                      " after the ignition goes off, longer than its longest power-off delay (" +
                      format_duration(board_delay_time(longest)) + "): shorten them");
}

// `c` must already satisfy check_agreeable: otherwise index_for gives -1, which is no setting for
// the board and no place in the delay table.
void Supervisor::Impl::agree_board_delay(const Config& c) {
  const auto current = board.power_off_delay();
  std::lock_guard lock(mutex);
  if (!current) {
    note_failure("power-off delay", false, board.last_error());
    // The last known board_delay is kept, so power_cut_after goes on using it while the setting
    // cannot be read.
    delay_agreed = false;
    return;
  }
  note_failure("power-off delay", true, {});
  board_delay = current;
  // Means that the setting was read, not that it is long enough: it stays true when a short delay
  // is left alone below.
  delay_agreed = true;
  const Ms needed = needed_delay(c);
  // A longer delay than needed is never shortened: with 90 s needed, an enabled setting of 120 s
  // stays as it is.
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
  // Reading the setting back is what tells whether the change took; the event below records the
  // setting asked for either way.
  const auto after = board.power_off_delay();
  record(event::kBoardDelaySet, {{"from", delay_json(*current)}, {"to", delay_json(wanted)}});
  if (!after || after->enabled != wanted.enabled || after->index != wanted.index) {
    log.write(Severity::kWarning, "the board's power-off delay did not take the new setting: " +
                                      (after ? delay_json(*after).dump() : board.last_error()));
  }
  // What the board reports wins over what was asked for; the wanted setting stands in only when
  // the reading back fails.
  board_delay = after ? *after : wanted;
}

Ms Supervisor::Impl::power_cut_after() const {
  // A disabled delay counts as a cut at once, hence zero.
  if (board_delay) return board_delay->enabled ? board_delay_time(board_delay->index) : Ms{0};
  const int index = index_for(config);
  return index >= 0 ? board_delay_time(index) : needed_delay(config);
}

// The ignition may go off at the boot, and just after a poll: the board's cut leaves
// its power-off delay less the shutdown's duration for both the grace and the poll.
void Supervisor::Impl::check_timing(const Config& c) {
  // Without a reading the cut is worked out from `c`, because power_cut_after would use the
  // running configuration, which may differ. The max keeps the table lookup in range when no
  // setting fits.
  const Ms cut = board_delay ? power_cut_after() : board_delay_time(std::max(index_for(c), 0));
  // With a cut at 120 s and a shutdown of 50 s, 70 s are left: a grace of 90 s is warned of, one
  // of 60 s is not. A disabled delay makes this negative or zero.
  const Ms room = cut - c.ignition.shutdown_duration;
  const std::string where = "the board's power-off delay (" + format_duration(cut) + ") less [ignition] "
                            "shutdown_duration (" + format_duration(c.ignition.shutdown_duration) + ")";
  std::string warning;
  if (c.ignition.startup_grace > room) {
    warning = "[ignition] startup_grace (" + format_duration(c.ignition.startup_grace) + ") is longer than " +
              where + ": with the ignition off at the boot, a shutdown starts before the grace ends";
  }
  if (c.board.poll_interval > room) {
    warning += (warning.empty() ? "" : "; ") + std::string("[board] poll_interval (") +
               format_duration(c.board.poll_interval) + ") is longer than " + where +
               ": an ignition that goes off just after a poll may be seen too late to shut down in order";
  }
  if (!warning.empty() && warning != timing_warning) log.write(Severity::kWarning, warning);
  // Stored even when empty, so a problem that goes away and comes back is said again.
  timing_warning = warning;
}

// ---- Watchdog ----------------------------------------------------------------------------

void Supervisor::Impl::apply_watchdog(const Config& c, Ms now) {
  const auto& w = c.watchdog;
  // A running watchdog is started anew only for another timeout; a reload that changes just the
  // clear interval leaves it running.
  if (w.enabled && (!watchdog_running || watchdog_index != w.timeout_index)) {
    board.watchdog_start(w.timeout_index);
    watchdog_running = true;
    watchdog_index = w.timeout_index;
    next_clear = now + w.clear_interval;
  } else if (!w.enabled && watchdog_running) {
    board.watchdog_stop();
    watchdog_running = false;
  } else if (w.enabled) {
    // The next clear may only move nearer. If it is 20 s away, a new interval of 5 s brings it to
    // 5 s, while one of 60 s leaves it at 20 s and counts from the clear after.
    next_clear = std::min(next_clear, now + w.clear_interval);
  }
}

// A clear that does not reach the board (the driver gone, another program keeping the
// library's lock) is said once, counted, tried again within a second, and raises an
// alarm when the next one fails too: enough of them and the board resets the computer
// though every watched client checked in.
void Supervisor::Impl::clear_watchdog_if_due(Ms now) {
  // Once a client has missed, clears stop altogether and the board's timeout is left to run out.
  if (!watchdog_running || missed || now < next_clear) return;
  const Ms interval = config.watchdog.clear_interval;
  if (board.watchdog_clear()) {
    next_clear = now + interval;
    if (clears_failing > 0) {
      log.write(Severity::kNotice, "the watchdog's clears reach the board again, after " +
                                       std::to_string(clears_failing) + " failed");
      // Also reached after a single failure, when no alarm was raised yet.
      alarms.clear(kWatchdogAlarm);
    }
    clears_failing = 0;
    return;
  }
  // An interval shorter than the retry time is kept: 500 ms stays 500 ms, 10 s becomes 1 s.
  next_clear = now + std::min(interval, kClearRetry);
  ++clear_failures;
  ++clears_failing;
  const std::string error = board.last_error();
  if (clears_failing == 1) {
    log.write(Severity::kWarning, "a watchdog clear failed (" + error + "); trying again");
  } else {
    alarms.raise(kWatchdogAlarm,
                 "the watchdog's clears keep failing (" + error + "); the board resets the computer " +
                     std::to_string(quarnel::times::watchdog_seconds(watchdog_index)) +
                     " s after the last clear that reached it",
                 clock.wall_ms());
  }
}

void Supervisor::Impl::check_board_lock() {
  const std::string problem = board.lock_problem();
  if (problem.empty()) {
    alarms.clear(kBoardLockAlarm);
  } else {
    alarms.raise(kBoardLockAlarm, problem, clock.wall_ms());
  }
}

void Supervisor::Impl::forgive_stall(Ms now) {
  // Needs the planned time of the previous run; without one there is nothing to compare. Lateness
  // up to the slack is ignored, but beyond it the whole lateness is given back, slack included:
  // planned at 10 s and run at 15 s, 5 s are lost.
  if (!planned_run || now <= *planned_run + kStallSlack) return;
  const Ms lost = now - *planned_run;
  // Dropped at once, so the same lateness cannot be credited twice.
  planned_run.reset();
  if (clients.empty()) return;
  for (auto& [name, c] : clients) {
    // The cap keeps a check-in from landing in the future: with 5 s lost at 15 s, a last check-in
    // at 8 s moves to 13 s, one at 14 s only to 15 s. Clients already marked missed stay so.
    if (!c.missed) c.last = std::min(c.last + lost, now);
  }
  log.write(Severity::kWarning, "the service itself was held up for " + format_duration(lost) +
                                    ": the watched clients' intervals do not count that time");
}

}  // namespace quarneld
