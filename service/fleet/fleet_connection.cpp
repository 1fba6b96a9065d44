// The fleet publisher's connection to a broker of its list: attempts with a growing
// back-off, failover to the next broker, a session proved once the broker took the
// online message, and each cause of failure logged once.
#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "fleet_publisher_impl.hpp"
#include "path_text.hpp"
#include "quarneld/secret_file.hpp"

namespace quarneld {

std::string FleetPublisher::Impl::presence(std::int64_t seq, bool online) {
  return fleet::presence_message(sender, seq, clock.wall_ms(), online);
}

void FleetPublisher::Impl::schedule_retry(Ms now) {
  std::uniform_int_distribution<std::int64_t> spread(delay.count() / 2, delay.count());
  next_attempt = now + Ms{spread(random)};
  delay = std::min(delay * 2, config.reconnect_max);
}

void FleetPublisher::Impl::attempt_failed(const std::string& error, Ms now) {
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

void FleetPublisher::Impl::try_connect(Ms now) {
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
    // The secrets are checked again, on the files read now.
    if (!config.password_file.empty()) o.password = read_secret(config.password_file);
    if (!config.client_key.empty()) o.key_pem = read_secret(config.client_key);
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
    {
      // stop() interrupts the connection under way; one that comes after it is not made.
      std::lock_guard lock(mutex);
      if (stopping) return;
      connecting = fresh.get();
    }
    try {
      fresh->connect();
    } catch (...) {
      std::lock_guard lock(mutex);
      connecting = nullptr;
      throw;
    }
    {
      std::lock_guard lock(mutex);
      connecting = nullptr;
    }
    client = std::move(fresh);
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty()) {
    bool stopped = false;
    {
      std::lock_guard lock(mutex);
      stopped = stopping;
    }
    if (!stopped) attempt_failed(error, now);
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

void FleetPublisher::Impl::session_proved(Ms now) {
  proved = true;
  proved_at = now;
  first_broker = 0;  // once this one is lost, the list is tried from its head again
  if (!kicked_told) {
    {
      std::lock_guard lock(mutex);
      last_error.clear();
    }
    log.write(Severity::kInfo, "fleet: connected to " + session_uri +
                                   (failures > 0 ? " after " + std::to_string(failures) + " failed attempt(s)" : ""));
  }
  failures = 0;
  logged.clear();
}

void FleetPublisher::Impl::settle(Ms now) {
  if (!client || !proved || now - proved_at < kSteadyConnection) return;
  delay = config.reconnect_min;
  brief_sessions = 0;
  if (!kicked_told) return;
  kicked_told = false;
  {
    std::lock_guard lock(mutex);
    last_error.clear();
  }
  alarms.clear(kFleetAlarm);
  log.write(Severity::kInfo, "fleet: the connection to " + session_uri + " has stayed up " +
                                 format_duration(kSteadyConnection));
}

void FleetPublisher::Impl::end_session() {
  {
    std::lock_guard lock(mutex);
    broker.clear();
    ++session;
    in_flight = 0;
  }
  client.reset();
  will.reset();
}

void FleetPublisher::Impl::drop_session(const std::string& cause, Ms now) {
  settle(now);
  const bool brief = now - proved_at < kSteadyConnection;
  end_session();
  brief_sessions = brief ? brief_sessions + 1 : 0;
  // One that ends soon may be a broker's restart; a second in a row is the broker's
  // habit. mosquitto, like most brokers, closes the older connection of a client id
  // when another connects with it; a session the broker broke otherwise (a message
  // sent to the vehicle, acknowledgements withheld) says its own cause.
  if (brief_sessions >= 2 && !kicked_told) {
    kicked_told = true;
    const std::string text =
        "the broker " + session_uri + " keeps closing the connection soon after taking it (" + cause + ")" +
        (cause == mqtt::kClosedByBroker ? ": another client may be using the id quarneld-" + config.vehicle_id : "");
    {
      std::lock_guard lock(mutex);
      last_error = text;
    }
    // The alarm's own line in the log says it.
    alarms.raise(kFleetAlarm,
                 text + "; trying again after a growing back-off, at most every " +
                     format_duration(config.reconnect_max),
                 clock.wall_ms());
  } else if (!kicked_told) {
    {
      std::lock_guard lock(mutex);
      last_error = cause;
    }
    log.write(Severity::kWarning, "fleet: lost the connection to " + session_uri + ": " + cause +
                                      "; messages wait in the store until a broker is reached");
  }
  logged.insert(cause);
  schedule_retry(now);
}

void FleetPublisher::Impl::give_up(const std::string& cause, Ms now) {
  end_session();
  first_broker = (session_broker + 1) % config.brokers.size();
  attempt_failed("cannot connect to " + session_uri + ": " + cause, now);
}

}  // namespace quarneld
