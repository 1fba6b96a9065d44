/*
 * Runs the thread that moves the service's events, state and readings into the outbox and from
 * there to the broker. Each pass of run() calls step(), which collects first, then applies what
 * the client's callbacks left behind, handles the session's proof, loss or retry, and sends last.
 * The callbacks touch only the fields under the mutex and notify; the outbox, the cursors and the
 * session's fate stay with the publisher thread. An outbox row is removed once its acknowledgement
 * has come back, so messages outlive a lost connection. stop() ends the loop, and the same thread
 * then says goodbye.
 */
#include "fleet_publisher.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "fleet_publisher_impl.hpp"
#include "path_text.hpp"
#include "quarneld/secret_file.hpp"

namespace quarneld {

// Runs whether or not a broker is connected, and only fills the outbox. Each message is composed
// in a callback because its sequence number, which the payload carries, comes from the outbox.
void FleetPublisher::Impl::collect(Ms now, std::int64_t wall) {
  outbox.add_events(wall, kBatch, [&](const StoredEvent& e, std::int64_t seq) {
    return Composed{topics.events, fleet::event_message(sender, seq, e)};
  });

  const json state = fleet::vehicle_state(sources.status());
  // A change makes a message at once; without one, the heartbeat repeats the state. Either way the
  // heartbeat's time starts again.
  if (state != last_state || now >= next_heartbeat) {
    const OutboxCounts counts = outbox.counts();
    // The number kept here is what send_now() compares to decide which state is retained.
    newest_state = outbox.add(wall, "state", true, [&](std::int64_t seq) {
      return Composed{topics.state, fleet::state_message(sender, seq, wall, state, {counts.messages, counts.dropped})};
    });
    last_state = state;
    next_heartbeat = now + config.heartbeat;
  }

  // The readings are fetched in every mode, so those since the last call are taken even when
  // neither branch uses them.
  for (const AxesReading& r : sources.readings()) {
    if (config.acceleration == AccelerationReport::kRaw) {
      outbox.add(wall, "acceleration", false, [&](std::int64_t seq) {
        return Composed{topics.acceleration, fleet::acceleration_reading_message(sender, seq, r.time_ms, r.x, r.y, r.z)};
      });
    } else if (config.acceleration == AccelerationReport::kSummary) {
      if (peaks.samples == 0) peaks.from_ms = r.time_ms;
      // Compares by size but keeps the sign: a peak of 0.3 followed by -0.5 becomes -0.5, and a
      // later 0.5 does not replace it.
      const auto bigger = [](double peak, double v) { return std::fabs(v) > std::fabs(peak) ? v : peak; };
      peaks.x = bigger(peaks.x, r.x);
      peaks.y = bigger(peaks.y, r.y);
      peaks.z = bigger(peaks.z, r.z);
      peaks.to_ms = r.time_ms;
      ++peaks.samples;
    }
  }
  if (config.acceleration == AccelerationReport::kSummary && now >= next_summary) {
    if (peaks.samples > 0) {
      outbox.add(wall, "acceleration", false, [&](std::int64_t seq) {
        return Composed{topics.acceleration, fleet::acceleration_summary_message(sender, seq, peaks)};
      });
    }
    peaks = {};
    next_summary = now + config.acceleration_interval;
  }

  if (now >= next_expire) {
    // A long expiry goes on at the next step: the store is free between its batches.
    next_expire = outbox.expire(wall, kSaneWallMs).more ? now : now + kExpireEvery;
  }
}

void FleetPublisher::Impl::send_now(const OutboxMessage& m) {
  // Only the newest state is retained: a stored one replayed after it is history,
  // whenever the newer was sent or acknowledged.
  const bool retain = m.retain && (m.kind != "state" || m.seq == newest_state);
  int id = 0;
  {
    std::lock_guard lock(mutex);
    // The message is counted before publish(), since its callback may run on the network thread at
    // once. The lock is released first because the callback takes it too.
    id = session;
    ++in_flight;
  }
  const std::int64_t seq = m.seq;
  try {
    client->publish(m.topic, m.payload, 1, retain, [this, id, seq](const std::string& error) {
      std::lock_guard lock(mutex);
      // A late callback from an earlier session must not change this session's count or pass for
      // its broker's acknowledgement.
      if (id != session) return;
      --in_flight;
      if (error.empty()) {
        acknowledged = true;
        // Number 0 marks a message with no outbox row, so there is nothing to remove for it.
        if (seq != 0) acked.push_back(seq);
      }
      changed.notify_all();
    });
  } catch (const std::exception& e) {
    std::lock_guard lock(mutex);
    --in_flight;
    // The first cause is kept; step() acts on it later, so a failed publish does not end the
    // session in the middle of a batch.
    if (id == session && !lost) lost = e.what();
  }
}

int FleetPublisher::Impl::window() {
  std::lock_guard lock(mutex);
  return kWindow - in_flight;
}

// Both parts share the in-flight window, and the new messages take their share before the backlog
// gets any.
bool FleetPublisher::Impl::send(Ms now) {
  // New messages first, as they come.
  for (int free = window(); free > 0;) {
    const auto batch = outbox.after(live_cursor, std::min<std::size_t>(kBatch, static_cast<std::size_t>(free)));
    if (batch.empty()) break;
    for (const OutboxMessage& m : batch) {
      send_now(m);
      live_cursor = m.seq;
      --free;
    }
  }
  if (backlog_cursor >= backlog_mark) return false;
  // The backlog at the replay rate.
  const double rate = config.replay_rate;
  // Tokens grow with the time passed and are capped at a tenth of a second's worth, at least one.
  // At a rate of 50, 40 ms add 2 tokens and the cap is 5, so a long pause cannot release a burst.
  tokens = std::min(tokens + rate * static_cast<double>((now - last_refill).count()) / 1000.0, std::max(1.0, rate / 10));
  last_refill = now;
  int free = window();
  while (free > 0 && tokens >= 1 && backlog_cursor < backlog_mark) {
    // With 3.7 tokens and 100 free places this reads 3 rows, so the loop below cannot overspend
    // either.
    const auto want = static_cast<std::size_t>(std::min<double>({static_cast<double>(kBatch), tokens, static_cast<double>(free)}));
    const auto batch = outbox.after(backlog_cursor, std::max<std::size_t>(want, 1));
    if (batch.empty()) {
      backlog_cursor = backlog_mark;
      break;
    }
    for (const OutboxMessage& m : batch) {
      // Numbers may have gaps where rows were removed, so a batch can reach past the mark; what
      // lies there is not backlog.
      if (m.seq > backlog_mark) {
        backlog_cursor = backlog_mark;
        break;
      }
      send_now(m);
      backlog_cursor = m.seq;
      tokens -= 1;
      --free;
    }
  }
  return backlog_cursor < backlog_mark;
}

Ms FleetPublisher::Impl::step() {
  const Ms now = clock.steady();
  collect(now, clock.wall_ms());

  std::vector<std::int64_t> done;
  std::optional<std::string> cause;
  bool answered = false;
  {
    std::lock_guard lock(mutex);
    // Taken out under the lock and handled after it, so the network thread does not wait for the
    // store.
    done.swap(acked);
    cause = std::exchange(lost, std::nullopt);
    answered = acknowledged;
  }
  if (!done.empty()) outbox.remove(done);
  // A loss while the client is connected is that of a broker the client's connect()
  // went past, not of this session.
  if (cause && client && client->connected()) cause.reset();
  // Comes before the loss is handled: a session that was acknowledged and then lost within one
  // pass counts as proved, and goes to drop_session() rather than give_up().
  if (client && !proved && answered) session_proved(now);
  settle(now);
  if (client && cause) {
    if (proved) {
      drop_session(*cause, now);
    } else {
      give_up(*cause, now);
    }
  } else if (client && !proved && now >= proof_deadline) {
    give_up("the broker took the connection but acknowledged nothing within " +
                format_duration(config.connect_timeout), now);
  }
  if (!client && now >= next_attempt) try_connect(now);

  Ms wait = std::min({next_heartbeat, next_summary, next_expire}) - now;
  if (!client) wait = std::min(wait, next_attempt - now);
  if (client && !proved) wait = std::min(wait, proof_deadline - now);
  if (client && proved && send(now)) {
    // Wakes about when the next token is due: 20 ms at a rate of 50.
    wait = std::min(wait, Ms{std::max<std::int64_t>(1, 1000 / std::max(config.replay_rate, 1))});
  }
  return std::clamp(wait, Ms{1}, kIdleWait);
}

void FleetPublisher::Impl::run() {
  for (;;) {
    Ms wait{kIdleWait};
    try {
      wait = step();
      // A good step forgets the failure, so the same one is logged again if it returns later.
      failing.clear();
    } catch (const std::exception& e) {
      // A store that fails (a full disk) is reported once and tried again; the
      // service itself goes on.
      if (failing != e.what()) log.write(Severity::kError, std::string("fleet: ") + e.what());
      failing = e.what();
    }
    std::unique_lock lock(mutex);
    // The condition is tested before sleeping, so a wake() or acknowledgement that came during
    // step() is not missed. An acknowledgement counts as proof only until the session is proved;
    // otherwise the flag, which stays set, would keep the loop from sleeping.
    changed.wait_for(lock, wait, [&] {
      return stopping || woken || !acked.empty() || lost.has_value() || (acknowledged && !proved);
    });
    woken = false;
    if (stopping) break;
  }
  goodbye();
  if (kicked_told) alarms.clear(kFleetAlarm);
}

void FleetPublisher::Impl::goodbye() {
  if (!client) return;
  try {
    // What the stop itself recorded goes out first.
    const Ms now = clock.steady();
    collect(now, clock.wall_ms());
    if (proved) send(now);
    // The stop's own offline message, with a number of its own: the will's number
    // belongs to the will's message, which the broker may still hold.
    send_now({0, 0, "presence", topics.presence, presence(outbox.reserve(), false), true});
    const auto until = std::chrono::steady_clock::now() + kGoodbyeWait;
    std::unique_lock lock(mutex);
    // Waits for everything in flight, not just the offline message, so that rows acknowledged now
    // are not sent again after the next start.
    changed.wait_until(lock, until, [&] { return in_flight == 0 || lost.has_value(); });
    std::vector<std::int64_t> done = std::exchange(acked, {});
    lock.unlock();
    if (!done.empty()) outbox.remove(done);
  } catch (const std::exception& e) {
    log.write(Severity::kWarning, std::string("fleet: ") + e.what());
  }
  // Done without the mutex, which the client's callbacks take.
  client.reset();
  std::lock_guard lock(mutex);
  broker.clear();
}

FleetPublisher::FleetPublisher(Config::Fleet config, EventStore& store, Clock& clock, SystemLog& log, Alarms& alarms,
                               FleetSources sources)
    : impl_(std::make_unique<Impl>(std::move(config), store, clock, log, alarms, std::move(sources))) {}

FleetPublisher::~FleetPublisher() { stop(); }

void FleetPublisher::start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] { impl_->run(); });
}

void FleetPublisher::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    if (impl_->connecting != nullptr) impl_->connecting->interrupt();
    impl_->changed.notify_all();
  }
  // Joined outside the lock, because the thread needs the mutex to see the flag and finish. A
  // second call finds nothing to join.
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FleetPublisher::wake() {
  std::lock_guard lock(impl_->mutex);
  // The flag stays set until the loop has seen it, so several calls before then lead to one pass.
  impl_->woken = true;
  impl_->changed.notify_all();
}

json FleetPublisher::status() const {
  // Counted before the mutex is taken, so the store is not read while the callbacks are held up.
  const OutboxCounts counts = impl_->outbox.counts();
  std::lock_guard lock(impl_->mutex);
  return {{"vehicle", impl_->config.vehicle_id},
          {"connected", !impl_->broker.empty()},
          {"broker", impl_->broker.empty() ? json(nullptr) : json(impl_->broker)},
          {"connected_since_ms", impl_->broker.empty() ? json(nullptr) : json(impl_->connected_since_ms)},
          {"waiting", counts.messages},
          {"dropped", counts.dropped},
          {"last_error", impl_->last_error.empty() ? json(nullptr) : json(impl_->last_error)}};
}

}  // namespace quarneld
