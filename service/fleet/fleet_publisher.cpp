#include "fleet_publisher.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "fleet_messages.hpp"
#include "quarneld/mqtt_client.hpp"
#include "outbox.hpp"
#include "path_text.hpp"
#include "quarneld/secret_file.hpp"

namespace quarneld {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Messages sent and not yet acknowledged, at most: enough to keep a link with a long
// round trip busy, few enough that a lost connection sends little twice. The MQTT
// client is given the same window, or its own smaller default would be the limit.
constexpr int kWindow = 500;
// Causes of failed connections kept for logging each once; past it they are
// forgotten and may be logged again.
constexpr std::size_t kCausesKept = 32;
// Outbox rows read at a time.
constexpr std::size_t kBatch = 256;
constexpr Ms kIdleWait{1000};
constexpr Ms kExpireEvery{60'000};
// How long a clean stop waits for the broker to take the offline message.
constexpr Ms kGoodbyeWait{2000};

}  // namespace

struct FleetPublisher::Impl {
  Impl(Config::Fleet c, EventStore& s, Clock& k, SystemLog& l, FleetSources src)
      : config(std::move(c)),
        clock(k),
        log(l),
        sources(std::move(src)),
        outbox(s.database(),
               {config.store_max_messages, static_cast<std::int64_t>(config.store_max_megabytes) << 20,
                config.store_max_age.count()}),
        topics(fleet::topics(config)),
        delay(config.reconnect_min) {}

  const Config::Fleet config;
  Clock& clock;
  SystemLog& log;
  const FleetSources sources;
  Outbox outbox;
  const fleet::Topics topics;

  // ---- Shared with the client's network thread and with status() (under mutex) ----
  mutable std::mutex mutex;
  std::condition_variable changed;
  bool stopping = false;
  bool woken = false;
  int session = 0;  // the connection the callbacks belong to
  int in_flight = 0;
  bool acknowledged = false;  // the broker of this session has acknowledged a message
  std::vector<std::int64_t> acked;
  std::optional<std::string> lost;  // the cause, once the network thread saw it
  std::string broker;               // connected to, or empty
  std::string last_error;
  std::int64_t connected_since_ms = 0;

  // ---- The publisher thread's own ----
  std::thread thread;
  std::unique_ptr<mqtt::Client> client;
  // The last will of the next/current session: its number and its message, made
  // once, so that every copy a broker may hold is the same message.
  struct LastWill {
    std::int64_t seq;
    std::string payload;
  };
  std::optional<LastWill> will;
  // A session proves its broker when the broker acknowledges a message; until then
  // nothing but the online message is sent, and a broker that fails first, or does
  // not acknowledge it by proof_deadline, is given up on for the next of the list.
  bool proved = false;
  Ms proof_deadline{0};
  std::string session_uri;          // the session's broker
  std::size_t session_broker = 0;  // and its index in config.brokers
  std::size_t first_broker = 0;    // where the next attempt starts in config.brokers
  std::int64_t newest_state = 0;   // the number of the newest state made: the one retained
  std::int64_t backlog_mark = 0;         // stored before the connection: sent at the replay rate
  std::int64_t backlog_cursor = 0;
  std::int64_t live_cursor = 0;
  double tokens = 0;
  Ms last_refill{0};
  Ms next_attempt{0};
  Ms delay;
  int failures = 0;
  std::set<std::string> logged;  // failures logged since the last proved session
  json last_state;
  Ms next_heartbeat{0};
  Ms next_summary{0};
  Ms next_expire{0};
  fleet::AccelerationPeaks peaks;
  std::mt19937 random{std::random_device{}()};
  std::string failing;  // the store's failure last logged

  // ---- Collecting: from the service into the outbox ----

  void collect(Ms now, std::int64_t wall) {
    outbox.add_events(wall, kBatch, [&](const StoredEvent& e, std::int64_t seq) {
      return Composed{topics.events, fleet::event_message(config, seq, e)};
    });

    const json state = fleet::vehicle_state(sources.status());
    if (state != last_state || now >= next_heartbeat) {
      const OutboxCounts counts = outbox.counts();
      newest_state = outbox.add(wall, "state", true, [&](std::int64_t seq) {
        return Composed{topics.state, fleet::state_message(config, seq, wall, state, {counts.messages, counts.dropped})};
      });
      last_state = state;
      next_heartbeat = now + config.heartbeat;
    }

    for (const AxesReading& r : sources.readings()) {
      if (config.acceleration == AccelerationReport::kRaw) {
        outbox.add(wall, "acceleration", false, [&](std::int64_t seq) {
          return Composed{topics.acceleration, fleet::acceleration_reading_message(config, seq, r.time_ms, r.x, r.y, r.z)};
        });
      } else if (config.acceleration == AccelerationReport::kSummary) {
        if (peaks.samples == 0) peaks.from_ms = r.time_ms;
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
          return Composed{topics.acceleration, fleet::acceleration_summary_message(config, seq, peaks)};
        });
      }
      peaks = {};
      next_summary = now + config.acceleration_interval;
    }

    if (now >= next_expire) {
      outbox.expire(wall);
      next_expire = now + kExpireEvery;
    }
  }

  // ---- The connection ----

  std::string presence(std::int64_t seq, bool online) {
    return fleet::presence_message(config, seq, clock.wall_ms(), online);
  }

  // Waits `delay` (the back-off) with jitter: between half and all of it, so that a
  // fleet that lost its broker at one moment does not come back at one moment.
  void schedule_retry(Ms now) {
    std::uniform_int_distribution<std::int64_t> spread(delay.count() / 2, delay.count());
    next_attempt = now + Ms{spread(random)};
    delay = std::min(delay * 2, config.reconnect_max);
  }

  // A failed attempt: the back-off grows, and each cause is logged once until a
  // session proves its broker.
  void attempt_failed(const std::string& error, Ms now) {
    ++failures;
    {
      std::lock_guard lock(mutex);
      last_error = error;
    }
    schedule_retry(now);
    if (logged.size() >= kCausesKept) logged.clear();
    if (logged.insert(error).second) {
      log.write(Severity::kWarning, "fleet: " + error + "; trying again, at most every " +
                                        format_duration(config.reconnect_max) +
                                        " (each cause is logged once until a connection is made)");
    }
  }

  void try_connect(Ms now) {
    const std::size_t count = config.brokers.size();
    mqtt::ClientOptions o;
    // Round the list from first_broker: a broker given up on is tried after the others.
    for (std::size_t i = 0; i < count; ++i) o.brokers.push_back(config.brokers[(first_broker + i) % count]);
    o.client_id = "quarneld-" + config.vehicle_id;
    o.clean_session = true;  // unacknowledged messages are the outbox's to send again
    o.keep_alive = std::chrono::duration_cast<std::chrono::seconds>(config.keepalive);
    o.connect_timeout = config.connect_timeout;
    o.max_inflight = kWindow;
    o.ca_file = utf8_text(config.ca_file);
    o.cert_file = utf8_text(config.client_cert);
    o.key_file = utf8_text(config.client_key);
    o.username = config.username;
    // The offline message keeps its number until a connection takes it, so failed
    // attempts leave no gaps in the vehicle's numbers. Its time is when it was made.
    if (!will) {
      const std::int64_t seq = outbox.reserve();
      will = LastWill{seq, presence(seq, false)};
    }
    o.will = mqtt::Will{topics.presence, will->payload, 1, true};
    std::string error;
    try {
      if (!config.password_file.empty()) o.password = read_secret(config.password_file);
      auto fresh = std::make_unique<mqtt::Client>(std::move(o));
      int id = 0;
      {
        std::lock_guard lock(mutex);
        id = ++session;
        lost.reset();
      }
      fresh->on_connection_lost([this, id](const std::string& cause) {
        std::lock_guard lock(mutex);
        if (id != session) return;
        lost = cause;
        changed.notify_all();
      });
      client.reset();
      fresh->connect();
      client = std::move(fresh);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (!error.empty()) {
      attempt_failed(error, now);
      return;
    }

    session_uri = client->broker();
    if (session_uri.empty()) {
      // Lost before it could say which broker it was: the first of this round, most
      // likely (surely, with one), so the next round starts after it.
      end_session();
      attempt_failed(count == 1 ? "cannot connect to " + config.brokers[0].url() + ": the broker closed the connection"
                                : "cannot connect: a broker of the list closed the connection as soon as it took it",
                     now);
      first_broker = (first_broker + 1) % count;
      return;
    }
    for (std::size_t i = 0; i < count; ++i) {
      if (config.brokers[i].url() == session_uri) session_broker = i;
    }
    backlog_mark = outbox.last_seq();
    backlog_cursor = 0;
    live_cursor = backlog_mark;
    tokens = 0;
    last_refill = now;
    proved = false;
    proof_deadline = now + config.connect_timeout;
    {
      std::lock_guard lock(mutex);
      broker = session_uri;
      in_flight = 0;
      acknowledged = false;
      acked.clear();
      connected_since_ms = clock.wall_ms();
    }
    send_now({0, 0, "presence", topics.presence, presence(outbox.reserve(), true), true});
  }

  // The broker acknowledged the online message (or another): the session is good.
  void session_proved() {
    proved = true;
    first_broker = 0;  // once this one is lost, the list is tried from its head again
    delay = config.reconnect_min;
    {
      std::lock_guard lock(mutex);
      last_error.clear();
    }
    log.write(Severity::kInfo, "fleet: connected to " + session_uri +
                                   (failures > 0 ? " after " + std::to_string(failures) + " failed attempt(s)" : ""));
    failures = 0;
    logged.clear();
  }

  // Ends the session. The will was the broker's to send: the next session makes its own.
  void end_session() {
    {
      std::lock_guard lock(mutex);
      broker.clear();
      ++session;
      in_flight = 0;
    }
    client.reset();
    will.reset();
  }

  // A proved session was lost: connect again from reconnect_min.
  void drop_session(const std::string& cause, Ms now) {
    end_session();
    {
      std::lock_guard lock(mutex);
      last_error = cause;
    }
    log.write(Severity::kWarning, "fleet: lost the connection to " + session_uri + ": " + cause +
                                      "; messages wait in the store until a broker is reached");
    logged.insert(cause);
    delay = config.reconnect_min;
    schedule_retry(now);
  }

  // A broker that took the connection and then failed, or acknowledged nothing in
  // time: a failed attempt, and the next one starts with the next broker of the list.
  // Said as the client says a connection that failed before it was taken (the same
  // broker may fail either way, and is one cause in the log).
  void give_up(const std::string& cause, Ms now) {
    end_session();
    first_broker = (session_broker + 1) % config.brokers.size();
    attempt_failed("cannot connect to " + session_uri + ": " + cause, now);
  }

  // ---- Sending ----

  // seq 0: a message that is not in the outbox (presence).
  void send_now(const OutboxMessage& m) {
    // Only the newest state is retained: a stored one replayed after it is history,
    // whenever the newer was sent or acknowledged.
    const bool retain = m.retain && (m.kind != "state" || m.seq == newest_state);
    int id = 0;
    {
      std::lock_guard lock(mutex);
      id = session;
      ++in_flight;
    }
    const std::int64_t seq = m.seq;
    try {
      client->publish(m.topic, m.payload, 1, retain, [this, id, seq](const std::string& error) {
        std::lock_guard lock(mutex);
        if (id != session) return;
        --in_flight;
        if (error.empty()) {
          acknowledged = true;
          if (seq != 0) acked.push_back(seq);
        }
        changed.notify_all();
      });
    } catch (const std::exception& e) {
      std::lock_guard lock(mutex);
      --in_flight;
      if (id == session && !lost) lost = e.what();
    }
  }

  int window() {
    std::lock_guard lock(mutex);
    return kWindow - in_flight;
  }

  // Returns whether more could be sent at once.
  bool send(Ms now) {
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
    tokens = std::min(tokens + rate * static_cast<double>((now - last_refill).count()) / 1000.0, std::max(1.0, rate / 10));
    last_refill = now;
    int free = window();
    while (free > 0 && tokens >= 1 && backlog_cursor < backlog_mark) {
      const auto want = static_cast<std::size_t>(std::min<double>({static_cast<double>(kBatch), tokens, static_cast<double>(free)}));
      const auto batch = outbox.after(backlog_cursor, std::max<std::size_t>(want, 1));
      if (batch.empty()) {
        backlog_cursor = backlog_mark;
        break;
      }
      for (const OutboxMessage& m : batch) {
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

  // ---- The thread ----

  Ms step() {
    const Ms now = clock.steady();
    collect(now, clock.wall_ms());

    std::vector<std::int64_t> done;
    std::optional<std::string> cause;
    bool answered = false;
    {
      std::lock_guard lock(mutex);
      done.swap(acked);
      cause = std::exchange(lost, std::nullopt);
      answered = acknowledged;
    }
    if (!done.empty()) outbox.remove(done);
    // A loss while the client is connected is that of a broker the client's connect()
    // went past, not of this session.
    if (cause && client && client->connected()) cause.reset();
    if (client && !proved && answered) session_proved();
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
      wait = std::min(wait, Ms{std::max<std::int64_t>(1, 1000 / std::max(config.replay_rate, 1))});
    }
    return std::clamp(wait, Ms{1}, kIdleWait);
  }

  void run() {
    for (;;) {
      Ms wait{kIdleWait};
      try {
        wait = step();
        failing.clear();
      } catch (const std::exception& e) {
        // A store that fails (a full disk) is reported once and tried again; the
        // service itself goes on.
        if (failing != e.what()) log.write(Severity::kError, std::string("fleet: ") + e.what());
        failing = e.what();
      }
      std::unique_lock lock(mutex);
      changed.wait_for(lock, wait, [&] {
        return stopping || woken || !acked.empty() || lost.has_value() || (acknowledged && !proved);
      });
      woken = false;
      if (stopping) break;
    }
    goodbye();
  }

  // A clean stop says offline itself: the broker keeps the last will for a
  // connection that ends without a goodbye.
  void goodbye() {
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
      changed.wait_until(lock, until, [&] { return in_flight == 0 || lost.has_value(); });
      std::vector<std::int64_t> done = std::exchange(acked, {});
      lock.unlock();
      if (!done.empty()) outbox.remove(done);
    } catch (const std::exception& e) {
      log.write(Severity::kWarning, std::string("fleet: ") + e.what());
    }
    client.reset();
    std::lock_guard lock(mutex);
    broker.clear();
  }
};

FleetPublisher::FleetPublisher(Config::Fleet config, EventStore& store, Clock& clock, SystemLog& log,
                               FleetSources sources)
    : impl_(std::make_unique<Impl>(std::move(config), store, clock, log, std::move(sources))) {}

FleetPublisher::~FleetPublisher() { stop(); }

void FleetPublisher::start() {
  if (impl_->thread.joinable()) return;
  impl_->thread = std::thread([this] { impl_->run(); });
}

void FleetPublisher::stop() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->changed.notify_all();
  }
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FleetPublisher::wake() {
  std::lock_guard lock(impl_->mutex);
  impl_->woken = true;
  impl_->changed.notify_all();
}

json FleetPublisher::status() const {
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
