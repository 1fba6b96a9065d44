// The supervisor's public members: its life (start, the loop's runs, stop, reload),
// the status, and the requests of the local interface.
#include "supervisor.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "quarneld/request_rules.hpp"
#include "supervisor_impl.hpp"

namespace quarneld {

using json = nlohmann::json;

namespace {

// How long a stop waits for a shutdown action that is still running.
constexpr Ms kActionStopWait{2000};

}  // namespace

Supervisor::Supervisor(Config config, Board& board, EventStore& store, Clock& clock,
                       ShutdownRunner& shutdown, SystemLog& log)
    : impl_(std::make_unique<Impl>(std::move(config), board, store, clock, shutdown, log)) {}

Supervisor::~Supervisor() = default;

// The first index whose board time is at least `needed`, or -1 when none is, which a caller must
// test before using the result as an index.
int Supervisor::board_delay_index_for(Ms needed) {
  for (int i = 0; i < quarnel::times::kPowerOffDelayCount; ++i) {
    if (board_delay_time(i) >= needed) return i;
  }
  return -1;
}

// board_mutex is taken before the state mutex here and in run_due, stop and reload; the opposite
// order in one place could deadlock. The board is read before the state mutex is taken, so a slow
// board does not hold up those who need only the state.
void Supervisor::start() {
  Impl& s = *impl_;
  std::lock_guard board_lock(s.board_mutex);
  Impl::check_agreeable(s.config);
  s.agree_board_delay(s.config);
  const Readings first = s.read_board(true, true, s.config.acceleration.enabled);

  std::lock_guard lock(s.mutex);
  const Ms now = s.clock.steady();
  s.started_wall = s.clock.wall_ms();
  // The grace counts from boot, not from this start: with 120 s of grace and 50 s since boot it
  // ends in 70 s, and with 300 s since boot the max makes it end now.
  s.grace_end = now + std::max(s.config.ignition.startup_grace - s.clock.since_boot(), Ms{0});
  s.check_timing(s.config);

  s.last_shutdown = s.saved_state(kLastShutdownKey);
  if (s.last_shutdown.is_object()) {
    s.log.write(Severity::kInfo, "the last shutdown was for " +
                                     rules::escaped(s.last_shutdown.value("reason", std::string("?"))));
  }
  if (auto saved = s.saved_countdown(now)) {
    // An ignition that could not be read counts as off here: only a reading of on cancels the
    // saved countdown, and otherwise it goes on.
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

// One run of the loop, returning how long it may wait for the next. What is due is decided under
// the state mutex, which is released for the board's slow work and taken again to apply the
// readings.
Ms Supervisor::run_due() {
  Impl& s = *impl_;
  std::lock_guard board_lock(s.board_mutex);
  bool poll = false;
  bool measure = false;
  bool agree = false;
  {
    std::lock_guard lock(s.mutex);
    const Ms now = s.clock.steady();
    s.forgive_stall(now);
    // First, as a reading may block for seconds (a bus another program holds).
    s.clear_watchdog_if_due(now);
    poll = now >= s.next_poll;
    measure = now >= s.next_voltage;
    agree = poll && !s.delay_agreed;
  }
  // config is read without the state mutex: reload replaces it only while also holding
  // board_mutex, which this run keeps to its end.
  if (agree) s.agree_board_delay(s.config);
  const Readings r = s.read_board(poll, measure, s.config.acceleration.enabled);

  std::lock_guard lock(s.mutex);
  // Read again, as the board may have taken seconds: the next polls count from here, so a slow one
  // is not followed by a burst of late ones.
  const Ms now = s.clock.steady();
  if (agree) s.check_timing(s.config);
  s.check_board_lock();
  s.apply(r, now);
  if (poll) s.next_poll = now + s.config.board.poll_interval;
  if (measure) s.next_voltage = now + s.config.board.voltage_interval;
  s.tick(now);
  const Ms wait = s.next_due(now);
  s.planned_run = now + wait;
  return wait;
}

void Supervisor::stop() {
  Impl& s = *impl_;
  std::lock_guard board_lock(s.board_mutex);
  // A shutdown action still running has a moment to end, so its outcome is recorded;
  // then a command is left running: it may well be what stops the service.
  s.wait_for_action(kActionStopWait);
  s.action.request_stop();
  if (s.action.joinable()) s.action.join();
  // Taken only after the join, as an action that needs this mutex to finish would otherwise block
  // the stop for good.
  std::lock_guard lock(s.mutex);
  const Ms now = s.clock.steady();
  s.take_action_outcome(now);
  // After a watched client missed, the watchdog is left to reset the computer.
  if (s.watchdog_running && s.config.watchdog.on_stop == WatchdogOnStop::kDisable && !s.missed) {
    s.board.watchdog_stop();
    s.watchdog_running = false;
  }
  if (s.countdown) s.save_countdown(now);
  s.record(event::kStopped, json::object());
}

// The new configuration is checked before anything is changed, so a throw from check_agreeable
// leaves the old one in force. s.config stays the old one until the move near the end, so the
// steps before it must be given `config`.
void Supervisor::reload(Config config) {
  Impl& s = *impl_;
  std::function<void()> wake;
  {
    std::lock_guard board_lock(s.board_mutex);
    Impl::check_agreeable(config);
    s.agree_board_delay(config);
    std::lock_guard lock(s.mutex);
    const Ms now = s.clock.steady();
    s.check_timing(config);
    s.apply_watchdog(config, now);
    try {
      s.store.set_max_events(config.events.max_events);
    } catch (const StoreError& e) {
      s.log.write(Severity::kError, std::string("event store limit not changed: ") + e.what());
    }
    // A check that is switched off forgets when its condition began; otherwise switching it on
    // again later would count the time it was off.
    if (!config.temperature.enabled) s.hot_since.reset();
    if (!config.battery.enabled) {
      s.low_since.reset();
      s.ok_since.reset();
    }
    // A shorter interval takes hold at once and a longer one does not put off the planned poll:
    // with 40 s left, 10 s brings it to 10 s from now and 60 s leaves it at 40 s.
    s.next_poll = std::min(s.next_poll, now + config.board.poll_interval);
    s.next_voltage = std::min(s.next_voltage, now + config.board.voltage_interval);
    s.config = std::move(config);
    // Copied under the lock and called after both locks are released, so a wake that takes one of
    // them cannot deadlock.
    wake = s.wake;
  }
  if (wake) wake();
}

bool Supervisor::wait_for_action(Ms at_most) { return impl_->wait_for_action(at_most); }

Status Supervisor::status() {
  std::lock_guard lock(impl_->mutex);
  return impl_->status(impl_->clock.steady());
}

Alarms& Supervisor::alarms() { return impl_->alarms; }

std::vector<AxesReading> Supervisor::take_axes_readings() {
  std::lock_guard lock(impl_->mutex);
  return std::exchange(impl_->readings, {});
}

void Supervisor::set_wake(std::function<void()> wake) {
  std::lock_guard lock(impl_->mutex);
  impl_->wake = std::move(wake);
}

// ---- Requests ---------------------------------------------------------------------------

Supervisor::RequestLimits Supervisor::request_limits() {
  std::lock_guard lock(impl_->mutex);
  const Config& c = impl_->config;
  return {c.watchdog.client_interval_max, c.holds.max, c.interface.group};
}

void Supervisor::note_refused(std::string_view op, const std::string& peer) {
  std::function<void()> wake;
  {
    std::lock_guard lock(impl_->mutex);
    // Must be asked before note, after which a window is open. Later refusals need no wake: the
    // windows are equally long, so a new one does not end before those already open.
    const bool first = !impl_->refusals.next_due();
    impl_->refusals.note(op, peer, impl_->clock.steady());
    // The loop plans its next run from what is due: now a line in a minute too.
    if (first) wake = impl_->wake;
  }
  if (wake) wake();
}

// Runs `change` on the state, then wakes the loop: what is due may have changed.
template <class F>
static auto changing(Supervisor::Impl& s, F change) {
  std::function<void()> wake;
  // The inner function ends the lock before wake is called, and still passes the result out. The
  // wake comes after a refused request too.
  auto result = [&] {
    std::lock_guard lock(s.mutex);
    wake = s.wake;
    return change(s.clock.steady());
  }();
  if (wake) wake();
  return result;
}

namespace {

using Outcome = Supervisor::Outcome;
using Answer = Supervisor::Answer;

// How many of `entries` (clients or holds) are `user`'s.
template <class Map>
std::size_t owned_by(const Map& entries, const std::string& user) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const auto& e) { return e.second.user == user; }));
}

// What a request may do to the client or hold `it` of `entries`: make or renew it
// (`ending` false: its owner only, and a new one within the owner's `cap`), or end it
// (its owner, or an asker who may end any). Nothing when it may go on.
template <class Map>
std::optional<Answer> refused(const Map& entries, typename Map::const_iterator it, const Supervisor::Asker& asker,
                              bool ending, std::size_t cap = 0) {
  if (it == entries.end()) {
    if (ending) return Answer{Outcome::kUnknown, {}, 0};
    // Only a new name counts against the cap, so with a cap of 2 and two entries a third is
    // refused but both can still be renewed.
    if (owned_by(entries, asker.user) >= cap) return Answer{Outcome::kOverCap, {}, 0};
    return std::nullopt;
  }
  if (it->second.user == asker.user || (ending && asker.may_end_any)) return std::nullopt;
  return Answer{Outcome::kOthers, it->second.user, 0};
}

}  // namespace

// Registering counts as a check-in. Repeated by the owner, it renews the client with the new
// interval, without unregistering first.
Answer Supervisor::register_client(const std::string& name, Ms interval, const Asker& asker) {
  Impl& s = *impl_;
  return changing(s, [&](Ms now) {
    if (auto no = refused(s.clients, s.clients.find(name), asker, false, rules::kClientsPerUser)) return *no;
    Impl::Client& c = s.clients[name];
    c.user = asker.user;
    c.interval = interval;
    c.last = now;
    c.last_wall = s.clock.wall_ms();
    s.log.write(Severity::kInfo, "watched client " + rules::escaped(name) + " registered by " +
                                     rules::escaped(asker.user) + ", checking in every " + format_duration(c.interval));
    return Answer{};
  });
}

Answer Supervisor::check_in(const std::string& name, const Asker& asker) {
  Impl& s = *impl_;
  return changing(s, [&](Ms now) {
    const auto it = s.clients.find(name);
    // A check-in keeps a client alive: only its owner's counts, even from root.
    if (it == s.clients.end()) return Answer{Outcome::kUnknown, {}, 0};
    if (it->second.user != asker.user) return Answer{Outcome::kOthers, it->second.user, 0};
    it->second.last = now;
    it->second.last_wall = s.clock.wall_ms();
    return Answer{};
  });
}

Answer Supervisor::unregister_client(const std::string& name, const Asker& asker) {
  Impl& s = *impl_;
  return changing(s, [&](Ms) {
    const auto it = s.clients.find(name);
    if (auto no = refused(s.clients, it, asker, true)) return *no;
    s.log.write(Severity::kInfo, "watched client " + rules::escaped(name) + " unregistered by " +
                                     rules::escaped(asker.user));
    s.clients.erase(it);
    return Answer{};
  });
}

Answer Supervisor::hold(const std::string& by, Ms duration, const std::string& reason, const Asker& asker) {
  Impl& s = *impl_;
  return changing(s, [&](Ms now) {
    if (auto no = refused(s.holds, s.holds.find(by), asker, false, rules::kHoldsPerUser)) return *no;
    Ms until = now + duration;
    // While a countdown runs, a hold ends no later than the power cut: 600 s asked with 200 s left
    // grants 200 s. The max keeps the end from falling before now when the cut is already past,
    // which grants 0.
    if (s.countdown) until = std::min(until, std::max(s.power_cut(), now));
    // A renewal replaces the hold whole, start and reason included, so a shorter duration can also
    // bring its end forward.
    s.holds[by] = Impl::Hold{asker.user, reason, asker.pid, now, until};
    s.record(event::kHold, {{"by", by}, {"user", asker.user}, {"pid", asker.pid}, {"reason", reason},
                            {"granted_ms", (until - now).count()}, {"ended", false}, {"held_ms", 0}});
    return Answer{Outcome::kDone, {}, s.wall_at(now, until)};
  });
}

Answer Supervisor::release(const std::string& by, const Asker& asker) {
  Impl& s = *impl_;
  return changing(s, [&](Ms now) {
    const auto it = s.holds.find(by);
    if (auto no = refused(s.holds, it, asker, true)) return *no;
    // Must come before the erase, which ends the life of the name and hold passed here.
    s.end_hold(it->first, it->second, now);
    s.holds.erase(it);
    return Answer{};
  });
}

// Notes the request and starts nothing itself. The result is the time still to go until
// grace_until(), or none when that has passed.
std::optional<Ms> Supervisor::request_shutdown(const std::string& reason, const std::string& requester) {
  Impl& s = *impl_;
  return changing(s, [&](Ms now) {
    s.log.write(Severity::kNotice, "shutdown requested by " + rules::escaped(requester) +
                                       (reason.empty() ? "" : ": " + rules::escaped(reason)));
    s.requested = reason;
    const Ms until = s.grace_until();
    return now < until ? std::optional<Ms>(until - now) : std::nullopt;
  });
}

Supervisor::EventPage Supervisor::events(std::int64_t after, std::size_t limit) {
  std::lock_guard lock(impl_->mutex);
  return {impl_->store.list(after, limit), impl_->store.dropped()};
}

}  // namespace quarneld
