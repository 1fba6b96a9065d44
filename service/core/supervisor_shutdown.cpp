// The supervisor's ignition countdown, holds and shutdowns, and what is due when.
#include <algorithm>
#include <exception>
#include <system_error>
#include <utility>

#include "supervisor_impl.hpp"

namespace quarneld {

using json = nlohmann::json;

// ---- The ignition countdown ----------------------------------------------------------------

// The countdown counts from `since`, not from when the poll saw the ignition off: the
// board's power-off delay runs from the moment it really went off.
void Supervisor::Impl::start_countdown(Ms now, Ms since) {
  const Ms spent_already = std::max(now - since, Ms{0});
  countdown = Countdown{clock.wall_ms() - spent_already.count(), spent_already, now};
  save_countdown(now);
  record(event::kCountdownStarted, {{"reason", reason::kIgnitionOff},
                                    {"delay_ms", config.ignition.shutdown_delay.count()},
                                    {"resumed", false}});
}

void Supervisor::Impl::cancel_countdown() {
  countdown.reset();
  erase_state(kCountdownKey);
  record(event::kCountdownCancelled, {{"reason", reason::kIgnitionOff}});
}

void Supervisor::Impl::save_countdown(Ms now) {
  next_save = now + kSaveEvery;
  set_state(kCountdownKey, {{"reason", reason::kIgnitionOff},
                            {"started_ms", countdown->started_wall},
                            {"spent_ms", spent(now).count()}});
}

// A countdown saved by the service before a restart: the time spent is the larger
// of what it saved and what the wall clock says passed since it started, when the
// wall clock can be believed.
std::optional<Supervisor::Impl::Countdown> Supervisor::Impl::saved_countdown(Ms now) {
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

Ms Supervisor::Impl::power_cut() const {
  return countdown->steady_base - countdown->spent_base + power_cut_after() - config.ignition.shutdown_duration;
}
Ms Supervisor::Impl::grace_until() const { return countdown ? std::min(grace_end, power_cut()) : grace_end; }
Ms Supervisor::Impl::ignition_due(Ms now) const {
  return std::min(now - spent(now) + config.ignition.shutdown_delay, power_cut());
}
std::optional<Ms> Supervisor::Impl::held_until() const {
  if (holds.empty()) return std::nullopt;
  Ms until{0};
  for (const auto& [by, h] : holds) until = std::max(until, h.until);
  return countdown ? std::min(until, power_cut()) : until;
}
Ms Supervisor::Impl::ignition_shutdown_at(Ms now) const {
  const Ms due = ignition_due(now);
  const auto held = held_until();
  return held ? std::max(due, *held) : due;
}

// ---- Shutdowns -------------------------------------------------------------------------------

std::vector<Supervisor::Impl::Pending> Supervisor::Impl::pending(Ms now) const {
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

// A shutdown due waits for the start-up grace and a failed action's retry time, but
// with the ignition off neither makes it wait past the last moment before the power
// cut: a shutdown begun later would be cut off, and one that has failed is better
// tried once more at that moment than not at all. An action that failed at or after
// that moment waits its whole retry time, so a failing action is not run at every
// turn of the loop.
Ms Supervisor::Impl::earliest_start(Ms at) const {
  Ms start = std::max(at, grace_until());
  if (retry_at) {
    const bool before_cut = countdown && failed_at < power_cut();
    start = std::max(start, before_cut ? std::min(*retry_at, power_cut()) : *retry_at);
  }
  return start;
}

void Supervisor::Impl::end_hold(const std::string& by, const Hold& h, Ms now) {
  record(event::kHold, {{"by", by}, {"user", h.user}, {"pid", h.pid}, {"reason", h.reason},
                        {"granted_ms", (h.until - h.start).count()}, {"ended", true},
                        {"held_ms", (std::min(now, h.until) - h.start).count()}});
}

// Exactly one action per shutdown: once it has started the shutdown, nothing starts
// another, and none starts while one runs (a command is waited for as long as it
// runs); a failed one is tried again after [shutdown] retry.
//
// The shutdown event, the last shutdown and the end of the saved countdown are stored
// in one transaction before the action runs: the action may end with the power (a
// command that powers off hard, the board's cut), and the next start must count
// afresh rather than resume a countdown whose shutdown began and shut down again at
// once. So the countdown is not saved while the action runs. A failed action saves it
// again: its shutdown did not happen.
void Supervisor::Impl::shut_down_for(std::string_view why, Ms now) {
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
  acting = true;
  try {
    // The last action's thread has handed its outcome over: this joins it at once.
    action = std::jthread([this, reason = std::string(why)](std::stop_token stop) {
      Acted done{reason, ShutdownOutcome::kFailed, {}};
      try {
        done.outcome = runner.run(reason, done.error, stop);
      } catch (const std::exception& e) {
        done.error = e.what();
      }
      std::function<void()> wake_loop;
      {
        std::lock_guard lock(mutex);
        acted = std::move(done);
        wake_loop = wake;
      }
      action_ended.notify_all();
      if (wake_loop) wake_loop();
    });
  } catch (const std::system_error& e) {
    acted = Acted{std::string(why), ShutdownOutcome::kFailed, std::string("cannot run the action: ") + e.what()};
    take_action_outcome(now);
  }
}

void Supervisor::Impl::take_action_outcome(Ms now) {
  if (!acted) return;
  const Acted done = std::move(*acted);
  acted.reset();
  acting = false;
  if (done.outcome != ShutdownOutcome::kFailed) {
    if (done.outcome == ShutdownOutcome::kLeftRunning) {
      log.write(Severity::kWarning, "the shutdown action still ran as the service stopped: left running");
    }
    shut_down = true;
    retry_at.reset();
    alarms.clear(kShutdownAlarm);
    // The next start begins afresh, whatever the ignition does until then.
    countdown.reset();
    return;
  }
  record(event::kShutdownFailed, {{"reason", done.reason}, {"error", done.error}});
  if (countdown) save_countdown(now);
  failed_at = now;
  retry_at = now + config.shutdown.retry;
  alarms.raise(kShutdownAlarm,
               "the shutdown action failed (" + done.error + "); it is tried again every " +
                   format_duration(config.shutdown.retry) + " while the shutdown is due",
               clock.wall_ms());
}

bool Supervisor::Impl::wait_for_action(Ms at_most) {
  std::unique_lock lock(mutex);
  action_ended.wait_for(lock, at_most, [this] { return !acting || acted.has_value(); });
  return acted.has_value();
}

// ---- What is due -----------------------------------------------------------------------------

void Supervisor::Impl::tick(Ms now) {
  take_action_outcome(now);
  refusals.write_due(now, log);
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
  if (countdown && !acting && now >= next_save) save_countdown(now);
  if (shut_down || acting) return;
  const auto all = pending(now);
  if (all.empty() && retry_at) {  // nothing left to retry: the ignition came back
    retry_at.reset();
    alarms.clear(kShutdownAlarm);
  }
  if (!all.empty() && now >= earliest_start(all.front().at)) shut_down_for(all.front().reason, now);
}

Ms Supervisor::Impl::next_due(Ms now) const {
  Ms next = std::min(next_poll, next_voltage);
  if (watchdog_running && !missed) next = std::min(next, next_clear);
  for (const auto& [name, c] : clients) {
    if (!c.missed) next = std::min(next, c.last + c.interval + Ms{1});
  }
  for (const auto& [by, h] : holds) next = std::min(next, h.until);
  if (countdown && !acting) next = std::min(next, next_save);
  if (const auto said = refusals.next_due()) next = std::min(next, *said);
  if (!shut_down && !acting) {
    const auto all = pending(now);
    if (!all.empty()) next = std::min(next, earliest_start(all.front().at));
  }
  return std::max(next - now, Ms{0});
}

}  // namespace quarneld
