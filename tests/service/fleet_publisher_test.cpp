// The fleet publisher against a real broker: what a subscriber of the fleet sees, an
// outage and a restart of the service during it, failover, refused logins and
// certificates, and the outbox's bound.
#include "fleet_publisher.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <utility>

#include "fleet_messages.hpp"
#include "mqtt_broker.hpp"
#include "outbox.hpp"
#include "private_file.hpp"


namespace quarneld {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using mqtt::Broker;
using mqtt::Inbox;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// A subscriber of the whole prefix, keeping its session on a persistent broker.
class Subscriber {
 public:
  Subscriber(const std::string& broker_url, const std::string& prefix, const std::string& id) {
    mqtt::ClientOptions o = mqtt::options_for(broker_url);
    o.client_id = id;
    o.clean_session = false;
    client_ = std::make_unique<mqtt::Client>(o);
    inbox_.attach(*client_);
    client_->connect();
    client_->subscribe(prefix + "/#", 1);
  }
  // The messages of one kind ("presence", "state", "event", ...), parsed.
  std::vector<json> of(const std::string& kind, std::size_t at_least = 0) {
    std::vector<json> out;
    eventually([&] {
      out.clear();
      for (const mqtt::Message& m : inbox_.wait_for(0, 0ms)) {
        const json j = json::parse(m.payload, nullptr, false);
        if (j.is_object() && j.value("schema", "") == "quarnel.fleet." + kind + "/1") out.push_back(j);
      }
      return out.size() >= at_least;
    });
    return out;
  }
  // The events' store numbers in the order they came.
  std::vector<std::int64_t> event_numbers(std::size_t count) {
    std::vector<std::int64_t> out;
    for (const json& e : of("event", count)) out.push_back(e["event"]["seq"].get<std::int64_t>());
    return out;
  }
  // The messages of one kind in the vehicle's order (their sequence numbers).
  std::vector<json> in_vehicle_order(const std::string& kind, std::size_t at_least) {
    auto out = of(kind, at_least);
    std::stable_sort(out.begin(), out.end(), [](const json& a, const json& b) { return a["seq"] < b["seq"]; });
    return out;
  }
  void reconnect() { client_->connect(); }
  // A goodbye sent after the acknowledgements of what came: the broker has them all
  // before the session ends, and keeps nothing to deliver again.
  void disconnect() { client_->disconnect(); }

 private:
  Inbox inbox_;
  std::unique_ptr<mqtt::Client> client_;
};

class FleetPublisherTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(_WIN32)
    if (!mqtt::under_wine()) GTEST_SKIP() << "the test broker is a Linux program";
#endif
  }

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarneld-fleet-" + std::to_string(std::random_device{}()));
    quarnel::test::make_private_folder(dir_);
    store_ = std::make_unique<EventStore>(dir_ / "events.db", 1000);
    prefix_ = "test/" + std::to_string(std::random_device{}());
    fleet_.enabled = true;
    fleet_.vehicle_id = "bus-7";
    fleet_.prefix = prefix_;
    fleet_.username = mqtt::kUser;
    fleet_.password_file = dir_ / "password";
    write_secret(fleet_.password_file, mqtt::kPassword);
    fleet_.ca_file = mqtt::local_path(mqtt::unix_file("ca.pem"));
    fleet_.client_cert = mqtt::local_path(mqtt::unix_file("client.pem"));
    fleet_.client_key = mqtt::local_path(mqtt::unix_file("client.key"));
    fleet_.heartbeat = 10min;
    fleet_.acceleration = AccelerationReport::kOff;
    fleet_.reconnect_min = 100ms;
    fleet_.reconnect_max = 400ms;
    fleet_.replay_rate = 100'000;
  }
  void TearDown() override {
    publisher_.reset();
    store_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  static void write_secret(const fs::path& file, const std::string& text) {
    quarnel::test::write_private_file(file, text + "\n");
  }

  static BrokerAddress tls_at(const Broker& b) { return {true, "127.0.0.1", b.tls}; }

  void start() {
    publisher_ = std::make_unique<FleetPublisher>(
        fleet_, *store_, clock_, log_, alarms_,
        FleetSources{[this] {
                       std::lock_guard lock(mutex_);
                       return status_;
                     },
                     [this] {
                       std::lock_guard lock(mutex_);
                       return std::exchange(readings_, {});
                     }});
    publisher_->start();
  }
  void set_ignition(bool on) {
    {
      std::lock_guard lock(mutex_);
      status_.board.ignition = on;
    }
    publisher_->wake();
  }
  void record(int n, const char* kind = "panic") {
    for (int i = 0; i < n; ++i) store_->append(clock_.wall_ms(), kind, R"({"cleared":true})");
    if (publisher_) publisher_->wake();
  }
  std::string log_text() const {
    std::string all;
    for (const auto& line : log_.lines()) all += line + "\n";
    return all;
  }

  fs::path dir_;
  std::string prefix_;
  Config::Fleet fleet_;
  std::unique_ptr<EventStore> store_;
  SystemClock clock_;
  MemoryLog log_;
  Alarms alarms_{log_};
  std::mutex mutex_;
  Status status_ = [] {
    Status s;
    s.state = "running";
    s.board.ignition = true;
    s.board.voltage_mv = 12600;
    return s;
  }();
  std::vector<AxesReading> readings_;
  std::unique_ptr<FleetPublisher> publisher_;
};

// Events 1..n, each once; those stored before the connection (1..stored) in their
// order, and so the later ones, which may overtake them: new messages are not held
// up behind the stored ones.
void expect_each_once_in_order(const std::vector<std::int64_t>& received, std::int64_t stored, std::int64_t n) {
  std::vector<std::int64_t> sorted = received;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::int64_t> all;
  for (std::int64_t i = 1; i <= n; ++i) all.push_back(i);
  EXPECT_EQ(sorted, all) << testing::PrintToString(received);
  std::vector<std::int64_t> before;
  std::vector<std::int64_t> after;
  for (const std::int64_t e : received) (e <= stored ? before : after).push_back(e);
  EXPECT_TRUE(std::is_sorted(before.begin(), before.end())) << testing::PrintToString(received);
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end())) << testing::PrintToString(received);
}

std::vector<std::int64_t> numbers(std::int64_t from, std::int64_t to) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

// Online at connect, the state retained, events in order, and a state on each change;
// every message numbered, the numbers rising.
TEST_F(FleetPublisherTest, ASubscriberSeesBirthRetainedStateAndEventsInOrder) {
  Broker broker;
  fleet_.brokers = {tls_at(broker)};
  Subscriber fleet(mqtt::url("mqtts", broker.tls), prefix_, "watcher-1");
  record(2);
  start();
  ASSERT_EQ(fleet.event_numbers(2).size(), 2u);
  record(3, "ignition-off");
  set_ignition(false);

  EXPECT_EQ(fleet.event_numbers(5), numbers(1, 5));
  const auto presence = fleet.of("presence", 1);
  ASSERT_FALSE(presence.empty());
  EXPECT_EQ(presence[0]["online"], true);
  EXPECT_EQ(presence[0]["vehicle"], "bus-7");
  const auto states = fleet.in_vehicle_order("state", 2);
  ASSERT_GE(states.size(), 2u);
  EXPECT_EQ(states.front()["state"]["ignition"], true);
  EXPECT_EQ(states.back()["state"]["ignition"], false);
  EXPECT_EQ(states.back()["state"]["voltage_v"], 12.6);

  // A subscriber that comes later gets the latest state and the presence, retained.
  Subscriber late(mqtt::url("mqtts", broker.tls), prefix_, "watcher-2");
  EXPECT_EQ(late.of("state", 1).at(0)["state"]["ignition"], false);
  EXPECT_EQ(late.of("presence", 1).at(0)["online"], true);
  EXPECT_TRUE(late.of("event").empty()) << "events are not retained";

  const json status = publisher_->status();
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["broker"], mqtt::url("mqtts", broker.tls));
  EXPECT_TRUE(eventually([&] { return publisher_->status()["waiting"] == 0; })) << publisher_->status();
  EXPECT_NE(log_text().find("fleet: connected to " + mqtt::url("mqtts", broker.tls)), std::string::npos) << log_text();
}

// The broker goes away while events happen and the service restarts meanwhile: once
// the broker is back every event arrives, once, in order, and the stored state is not
// left as the retained one over the newer. The watcher is back on the broker before
// the service starts again: a persistent session's queued messages and new ones that
// come while it reconnects may reach it out of order (mosquitto 2.0.11), which is
// the broker's doing, not the vehicle's.
TEST_F(FleetPublisherTest, AnOutageAndARestartDuringItLoseNothing) {
  Broker broker(true);
  fleet_.brokers = {tls_at(broker)};
  Subscriber fleet(mqtt::url("mqtts", broker.tls), prefix_, "watcher-outage");
  start();
  ASSERT_TRUE(eventually([&] { return publisher_->status()["connected"] == true; }));
  record(3);
  ASSERT_EQ(fleet.event_numbers(3).size(), 3u);
  // The broker's acknowledgements reached the publisher too: a message the watcher
  // got but the publisher saw no acknowledgement of is sent again after the outage,
  // as QoS 1 allows, and would show twice.
  ASSERT_TRUE(eventually([&] { return publisher_->status()["waiting"].get<int>() == 0; })) << publisher_->status();
  // So did the watcher's: the broker would otherwise hand it those messages again.
  fleet.disconnect();

  broker.stop();
  record(4);
  set_ignition(false);
  ASSERT_TRUE(eventually([&] { return publisher_->status()["waiting"].get<int>() >= 5; })) << publisher_->status();
  publisher_.reset();  // the computer restarts during the outage
  store_.reset();
  store_ = std::make_unique<EventStore>(dir_ / "events.db", 1000);
  status_.board.ignition = true;
  start();
  record(3);
  EXPECT_EQ(publisher_->status()["connected"], false);
  publisher_.reset();  // and once more, so it comes back only after the watcher

  broker.start();
  fleet.reconnect();
  start();
  fleet.event_numbers(10);
  std::this_thread::sleep_for(300ms);
  const auto received = fleet.event_numbers(10);
  expect_each_once_in_order(received, 3, 10);
  // After the three sent before the outage, the seven stored during it, oldest first.
  EXPECT_EQ(std::vector<std::int64_t>(received.begin(), received.begin() + 3), numbers(1, 3));
  EXPECT_TRUE(std::is_sorted(received.begin() + 3, received.end())) << testing::PrintToString(received);
  Subscriber late(mqtt::url("mqtts", broker.tls), prefix_, "watcher-after");
  EXPECT_EQ(late.of("state", 1).at(0)["state"]["ignition"], true) << "the retained state is the latest";
  const auto lost = log_text();
  EXPECT_NE(lost.find("lost the connection to"), std::string::npos) << lost;
}

// States stored during an outage are history: after the broker is back, a new state
// goes out at once and the stored ones after it, yet the new one stays retained, since
// only the newest state is retained whenever the others are acknowledged.
TEST_F(FleetPublisherTest, StatesReplayedAfterAnOutageNeverReplaceTheRetainedNewest) {
  Broker broker;
  fleet_.brokers = {tls_at(broker)};
  fleet_.replay_rate = 4;  // the stored ones come well after the new one
  const auto set_temperature = [&](int t) {
    {
      std::lock_guard lock(mutex_);
      status_.board.temperature_c = t;
    }
    if (publisher_) publisher_->wake();
  };
  broker.stop();
  set_temperature(30);
  start();
  for (const int t : {31, 32, 33}) {
    ASSERT_TRUE(eventually([&] { return publisher_->status()["waiting"].get<int>() >= t - 30; }));
    set_temperature(t);
  }
  ASSERT_TRUE(eventually([&] { return publisher_->status()["waiting"].get<int>() >= 4; })) << publisher_->status();
  broker.start();
  ASSERT_TRUE(eventually([&] { return publisher_->status()["connected"] == true; }));
  set_temperature(45);
  ASSERT_TRUE(eventually([&] { return publisher_->status()["waiting"] == 0; })) << publisher_->status();

  Subscriber fleet(mqtt::url("mqtts", broker.tls), prefix_, "watcher-retained");
  const auto retained = fleet.of("state", 1);
  ASSERT_EQ(retained.size(), 1u);
  EXPECT_EQ(retained[0]["state"]["temperature_c"], 45) << retained[0];
}

// The presence: the offline message of a clean stop has the stop's time and a number
// of its own, not the one the last will holds; no number carries two messages, and
// every message the epoch of the store's numbers.
TEST_F(FleetPublisherTest, ACleanStopSaysOfflineWithItsOwnTimeAndNumber) {
  Broker broker;
  fleet_.brokers = {tls_at(broker)};
  Subscriber fleet(mqtt::url("mqtts", broker.tls), prefix_, "watcher-presence");
  start();
  ASSERT_EQ(fleet.of("presence", 1).size(), 1u);
  ASSERT_TRUE(eventually([&] { return publisher_->status()["waiting"] == 0; })) << publisher_->status();
  std::this_thread::sleep_for(50ms);
  const std::string stopped_at = fleet::utc_time(clock_.wall_ms());
  publisher_.reset();

  const auto presence = fleet.in_vehicle_order("presence", 2);
  ASSERT_EQ(presence.size(), 2u);
  EXPECT_EQ(presence[0]["online"], true);
  EXPECT_EQ(presence[1]["online"], false);
  EXPECT_GE(presence[1]["time"].get<std::string>(), stopped_at) << presence[1];
  char epoch[17];
  std::snprintf(epoch, sizeof epoch, "%016llx",
                static_cast<unsigned long long>(Outbox(store_->database(), {}).epoch()));
  std::set<std::int64_t> numbers;
  std::size_t all = 0;
  for (const char* kind : {"presence", "state", "event"}) {
    for (const json& m : fleet.of(kind)) {
      numbers.insert(m["seq"].get<std::int64_t>());
      EXPECT_EQ(m["epoch"], epoch) << m;
      ++all;
    }
  }
  EXPECT_EQ(numbers.size(), all) << "every message has a number of its own";
}

// Two brokers: when the first goes, the second takes over and nothing is lost.
TEST_F(FleetPublisherTest, FailsOverToTheNextBrokerWithNothingLost) {
  Broker first;
  Broker second;
  fleet_.brokers = {tls_at(first), tls_at(second)};
  Subscriber on_first(mqtt::url("mqtts", first.tls), prefix_, "watcher-first");
  Subscriber on_second(mqtt::url("mqtts", second.tls), prefix_, "watcher-second");
  start();
  record(3);
  ASSERT_EQ(on_first.event_numbers(3).size(), 3u);
  first.stop();
  record(3);
  ASSERT_TRUE(eventually([&] { return publisher_->status()["broker"] == mqtt::url("mqtts", second.tls); }))
      << publisher_->status();
  const auto after = on_second.event_numbers(3);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(std::vector<std::int64_t>(after.end() - 3, after.end()), numbers(4, 6));
}

// A first broker that takes the connection and then closes it, sends what is not MQTT,
// or falls silent: the vehicle gives up on it within connect_timeout, goes on to the
// good broker next in the list, and logs the cause once. Until a broker acknowledges
// the online message it gets nothing else.
TEST_F(FleetPublisherTest, ABrokerThatTakesTheConnectionAndFailsIsGivenUpOn) {
  using After = mqtt::FailingBroker::After;
  Broker good;
  fleet_.connect_timeout = 1s;
  fleet_.keepalive = 5s;
  for (const After after : {After::kClose, After::kGarbage, After::kSilence}) {
    SCOPED_TRACE(static_cast<int>(after));
    mqtt::FailingBroker bad(after);
    fleet_.brokers = {{false, "127.0.0.1", bad.port()}, tls_at(good)};
    log_.clear();
    record(3);
    start();
    EXPECT_TRUE(eventually([&] { return log_text().find("connected to") != std::string::npos; }, 10s))
        << publisher_->status() << log_text();
    EXPECT_EQ(publisher_->status()["broker"], mqtt::url("mqtts", good.tls));
    EXPECT_EQ(bad.sessions(), 1);
    if (after == After::kSilence) {
      EXPECT_EQ(bad.published(), 1) << "the online message only";
    }
    const std::string text = log_text();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
    EXPECT_NE(text.find("cannot connect to " + mqtt::url("mqtt", bad.port()) + ": the broker "), std::string::npos)
        << text;
    EXPECT_NE(text.find("connected to " + mqtt::url("mqtts", good.tls) + " after 1 failed attempt"), std::string::npos)
        << text;
    publisher_.reset();
  }
}

// A lone broker that keeps taking the connection and closing it: tried again after
// the growing back-off, not at once, and logged once.
TEST_F(FleetPublisherTest, ABrokerThatKeepsFailingAfterTheConnectionGetsTheBackOff) {
  mqtt::FailingBroker bad(mqtt::FailingBroker::After::kClose);
  fleet_.brokers = {{false, "127.0.0.1", bad.port()}};
  fleet_.reconnect_min = 100ms;
  fleet_.reconnect_max = 1s;
  start();
  std::this_thread::sleep_for(2500ms);
  // Waits of 50..100 ms, 100..200, 200..400, 400..800, then 500..1000 ms: at most 8.
  const std::string text = log_text();
  EXPECT_GE(bad.sessions(), 3) << text;
  EXPECT_LE(bad.sessions(), 8) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // Each session is connected for a moment before the broker closes it: between them
  // the publisher says it is not connected.
  EXPECT_TRUE(eventually([&] { return publisher_->status()["connected"] == false; }, 2s));
}

// A broker that sends the vehicle a message (it subscribes to nothing) loses the
// session at the first one, each time, and is tried again after the back-off; the log
// says why once.
TEST_F(FleetPublisherTest, ABrokerThatSendsTheVehicleAMessageLosesTheSession) {
  mqtt::FailingBroker hostile(mqtt::FailingBroker::After::kPublish);
  fleet_.brokers = {{false, "127.0.0.1", hostile.port()}};
  fleet_.username.clear();
  fleet_.password_file.clear();
  fleet_.client_cert.clear();
  fleet_.client_key.clear();
  record(3);
  start();
  EXPECT_TRUE(eventually([&] { return hostile.sessions() >= 3; }, 10s)) << log_text();
  const std::string text = log_text();
  EXPECT_NE(text.find("cannot connect to " + mqtt::url("mqtt", hostile.port()) +
                      ": the broker sent a message (QoS 2) to this client, which subscribes to nothing"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// Two vehicles configured with one id: the broker closes one's connection when the
// other connects. Each keeps its growing back-off (a connection resets it only once it
// has stayed up a minute), so they take turns at a slowing pace, not at once forever,
// and the log says the likely cause once, as do the status and the alarm.
TEST_F(FleetPublisherTest, TwoVehiclesWithOneIdBackOffAndTheLogSaysWhyOnce) {
  Broker broker;
  fleet_.brokers = {tls_at(broker)};
  fleet_.reconnect_min = 100ms;
  fleet_.reconnect_max = 1600ms;
  Subscriber fleet(mqtt::url("mqtts", broker.tls), prefix_, "watcher-twins");
  EventStore other_store(dir_ / "other.db", 1000);
  MemoryLog other_log;
  Alarms other_alarms(other_log);
  FleetPublisher other(fleet_, other_store, clock_, other_log, other_alarms,
                       FleetSources{[this] {
                                      std::lock_guard lock(mutex_);
                                      return status_;
                                    },
                                    [] { return std::vector<AxesReading>{}; }});
  start();
  other.start();
  std::this_thread::sleep_for(6s);

  // Reconnecting after 50..100 ms each time, the two would connect some 80 times; with
  // waits that double to 1.6 s, each connects at most 8 times.
  const auto presence = fleet.of("presence");
  const auto online = std::count_if(presence.begin(), presence.end(), [](const json& p) { return p["online"] == true; });
  EXPECT_GE(online, 4);
  EXPECT_LE(online, 16);
  const std::string cause = "another client may be using the id quarneld-bus-7";
  int told = 0;
  for (const MemoryLog* log : {&log_, &other_log}) {
    std::string text;
    for (const auto& line : log->lines()) text += line + "\n";
    std::size_t times = 0;
    for (auto at = text.find(cause); at != std::string::npos; at = text.find(cause, at + 1)) ++times;
    EXPECT_LE(times, 1u) << text;
    EXPECT_LE(std::count(text.begin(), text.end(), '\n'), 6) << text;
    told += static_cast<int>(times);
  }
  EXPECT_GE(told, 1);
  bool alarmed = false;
  for (const Alarms* alarms : {&alarms_, &other_alarms}) {
    for (const Alarm& a : alarms->list()) alarmed |= a.name == kFleetAlarm && a.message.find(cause) != std::string::npos;
  }
  EXPECT_TRUE(alarmed);
  const json status = publisher_->status();
  const json other_status = other.status();
  EXPECT_TRUE((status["last_error"].is_string() && status["last_error"].get<std::string>().find(cause) != std::string::npos) ||
              (other_status["last_error"].is_string() &&
               other_status["last_error"].get<std::string>().find(cause) != std::string::npos))
      << status << other_status;
  other.stop();
  publisher_.reset();
  EXPECT_TRUE(alarms_.list().empty()) << "a stopped publisher leaves no alarm";
  EXPECT_TRUE(other_alarms.list().empty());
}

// Up to 500 messages are in flight, unacknowledged: a broker that acknowledges the
// online message and then nothing receives 500 more, and no more.
TEST_F(FleetPublisherTest, AtMost500MessagesAreInFlight) {
  mqtt::FailingBroker slow(mqtt::FailingBroker::After::kSilence, 1);
  fleet_.brokers = {{false, "127.0.0.1", slow.port()}};
  record(700);
  start();
  EXPECT_TRUE(eventually([&] { return slow.published() >= 501; })) << slow.published();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(slow.published(), 501);
}

// Acceleration goes out as the peaks of each axis over an interval (the largest
// reading by size, with its sign), or each reading when configured so.
TEST_F(FleetPublisherTest, AccelerationGoesOutAsPeaksPerIntervalOrEachReading) {
  Broker broker;
  fleet_.brokers = {tls_at(broker)};
  fleet_.acceleration = AccelerationReport::kSummary;
  fleet_.acceleration_interval = 300ms;
  Subscriber fleet(mqtt::url("mqtts", broker.tls), prefix_, "watcher-acceleration");
  {
    std::lock_guard lock(mutex_);
    readings_ = {{1000, 0.1, -0.5, 1.0}, {2000, -0.9, 0.2, 1.1}, {3000, 0.3, 0.4, 2.5}};
  }
  start();
  const auto summaries = fleet.of("acceleration", 1);
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0]["peak_g"], (json{{"x", -0.9}, {"y", -0.5}, {"z", 2.5}}));
  EXPECT_EQ(summaries[0]["samples"], 3);
  EXPECT_EQ(summaries[0]["from"], "1970-01-01T00:00:01.000Z");
  EXPECT_EQ(summaries[0]["time"], "1970-01-01T00:00:03.000Z");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(fleet.of("acceleration").size(), 1u) << "no readings, no summary";

  publisher_.reset();
  fleet_.acceleration = AccelerationReport::kRaw;
  {
    std::lock_guard lock(mutex_);
    readings_ = {{4000, 0.0, 0.0, 1.0}, {5000, 0.5, 0.0, 1.0}};
  }
  start();
  const auto raw = fleet.of("acceleration", 3);
  ASSERT_EQ(raw.size(), 3u);
  EXPECT_EQ(raw[2]["g"], (json{{"x", 0.5}, {"y", 0.0}, {"z", 1.0}}));
}

// A refused login and a broker certificate from a CA nobody trusts: a clear reason in
// the status and one log line per cause, however often it is tried; never the
// password.
TEST_F(FleetPublisherTest, RefusedLoginsAndCertificatesAreLoggedOncePerCause) {
  Broker broker;
  fleet_.brokers = {tls_at(broker)};
  write_secret(fleet_.password_file, "not-the-password");
  start();
  ASSERT_TRUE(eventually([&] { return !publisher_->status()["last_error"].is_null(); }));
  std::this_thread::sleep_for(1500ms);  // several attempts
  const std::string refused = publisher_->status()["last_error"];
  EXPECT_NE(refused.find("refused the login (bad user name or password)"), std::string::npos) << refused;
  std::string text = log_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  EXPECT_EQ(text.find("not-the-password"), std::string::npos);

  publisher_.reset();
  log_.clear();
  write_secret(fleet_.password_file, mqtt::kPassword);
  fleet_.ca_file = mqtt::local_path(mqtt::unix_file("other-ca.pem"));
  start();
  ASSERT_TRUE(eventually([&] { return !publisher_->status()["last_error"].is_null(); }));
  std::this_thread::sleep_for(1500ms);
  const std::string untrusted = publisher_->status()["last_error"];
  EXPECT_NE(untrusted.find("certificate"), std::string::npos) << untrusted;
  text = log_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  // Each session is connected for a moment before the broker closes it: between them
  // the publisher says it is not connected.
  EXPECT_TRUE(eventually([&] { return publisher_->status()["connected"] == false; }, 2s));
}

// While no broker can be reached the outbox keeps the newest messages within its bound;
// the state that goes out once one is reached says how many were dropped.
// The secrets are checked again at each connection, on the files then read: a
// password file others may read is not sent, and the status says why.
TEST_F(FleetPublisherTest, ASecretOthersMayReadIsNotUsedAndTheStatusSaysWhy) {
  Broker broker;
  fleet_.brokers = {tls_at(broker)};
  quarnel::test::write_private_file(fleet_.password_file, std::string(mqtt::kPassword) + "\n", false);
  start();
  ASSERT_TRUE(eventually([&] { return !publisher_->status()["last_error"].is_null(); }));
  const std::string error = publisher_->status()["last_error"];
  EXPECT_EQ(error.rfind("cannot read " + fleet_.password_file.string() + ": ", 0), 0u) << error;
  EXPECT_NE(error.find("may read"), std::string::npos) << error;
  EXPECT_EQ(log_text().find(mqtt::kPassword), std::string::npos);
}

TEST_F(FleetPublisherTest, AFullOutboxDropsTheOldestAndTheStateSaysHowMany) {
  Broker broker(true);
  fleet_.brokers = {tls_at(broker)};
  fleet_.store_max_messages = 5;
  Subscriber fleet(mqtt::url("mqtts", broker.tls), prefix_, "watcher-full");
  broker.stop();
  start();
  record(10);
  ASSERT_TRUE(eventually([&] { return publisher_->status()["dropped"].get<int>() >= 6; })) << publisher_->status();
  set_ignition(false);  // a state made now reports the drops
  broker.start();
  fleet.reconnect();
  const auto states = fleet.in_vehicle_order("state", 1);
  ASSERT_FALSE(states.empty()) << log_text() << publisher_->status();
  EXPECT_GE(states.back()["outbox"]["dropped"].get<int>(), 6) << states.back();
  const auto events = fleet.event_numbers(1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), 10) << "the newest stay";
  EXPECT_LT(events.size(), 5u);
}

}  // namespace
}  // namespace quarneld
