// The fleet publisher's state and its parts, shared by its files: collecting and
// sending (fleet_publisher.cpp) and the broker connection (fleet_connection.cpp).
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "fleet_messages.hpp"
#include "fleet_publisher.hpp"
#include "outbox.hpp"
#include "quarneld/mqtt_client.hpp"

namespace quarneld {

namespace fleet_publishing {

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
static_assert(kGoodbyeWait + mqtt::kGoodbyeWithin + Ms{500} <= kFleetStopWithin,
              "a stop's waits, with time for the threads to end, fit in its bound");

}  // namespace fleet_publishing

using namespace fleet_publishing;

struct FleetPublisher::Impl {
  Impl(Config::Fleet c, EventStore& s, Clock& k, SystemLog& l, Alarms& a, FleetSources src)
      : config(std::move(c)),
        clock(k),
        log(l),
        alarms(a),
        sources(std::move(src)),
        outbox(s.database(),
               {config.store_max_messages, static_cast<std::int64_t>(config.store_max_megabytes) << 20,
                config.store_max_age.count()}),
        sender{config.vehicle_id, outbox.epoch()},
        topics(fleet::topics(config)),
        delay(config.reconnect_min) {}

  const Config::Fleet config;
  Clock& clock;
  SystemLog& log;
  Alarms& alarms;
  const FleetSources sources;
  Outbox outbox;
  const fleet::Sender sender;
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
  mqtt::Client* connecting = nullptr;  // the client inside connect(), for stop() to interrupt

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
  Ms proved_at{0};               // when this session proved its broker
  int brief_sessions = 0;        // proved sessions in a row that ended within kSteadyConnection
  bool kicked_told = false;      // the log and the alarm say the broker keeps closing them
  json last_state;
  Ms next_heartbeat{0};
  Ms next_summary{0};
  Ms next_expire{0};
  fleet::AccelerationPeaks peaks;
  std::mt19937 random{std::random_device{}()};
  std::string failing;  // the store's failure last logged

  // ---- Collecting: from the service into the outbox ----

  void collect(Ms now, std::int64_t wall);

  // ---- The connection ----

  std::string presence(std::int64_t seq, bool online);

  // Waits `delay` (the back-off) with jitter: between half and all of it, so that a
  // fleet that lost its broker at one moment does not come back at one moment.
  void schedule_retry(Ms now);

  // A failed attempt: the back-off grows, and each cause is logged once until a
  // session proves its broker.
  void attempt_failed(const std::string& error, Ms now);

  void try_connect(Ms now);

  // The broker acknowledged the online message (or another): the session is good.
  void session_proved(Ms now);

  // A session up for kSteadyConnection: the back-off starts again from reconnect_min,
  // and a broker that kept closing fresh connections no longer does.
  void settle(Ms now);

  // Ends the session. The will was the broker's to send: the next session makes its own.
  void end_session();

  // A proved session was lost: connect again after the back-off (from reconnect_min
  // when the session had settled). Sessions that keep ending soon after they began are
  // said once, with their likely cause.
  void drop_session(const std::string& cause, Ms now);

  // A broker that took the connection and then failed, or acknowledged nothing in
  // time: a failed attempt, and the next one starts with the next broker of the list.
  // Said as the client says a connection that failed before it was taken (the same
  // broker may fail either way, and is one cause in the log).
  void give_up(const std::string& cause, Ms now);

  // ---- Sending ----

  // seq 0: a message that is not in the outbox (presence).
  void send_now(const OutboxMessage& m);

  int window();

  // Returns whether more could be sent at once.
  bool send(Ms now);

  // ---- The thread ----

  Ms step();

  void run();

  // A clean stop says offline itself: the broker keeps the last will for a
  // connection that ends without a goodbye.
  void goodbye();
};

}  // namespace quarneld
