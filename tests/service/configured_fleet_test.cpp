// The fleet as the service runs it: brokers that never answer hold up neither the
// service's loop nor its stop, and a fleet that cannot be built is switched off with
// an alarm, not the service.
#include "configured_fleet.hpp"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <thread>

#include "mqtt_broker.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// A name whose look-up never answers in the time of a test.
std::vector<std::string> unanswered_name(const std::string&) {
  std::this_thread::sleep_for(20s);
  return {"127.0.0.1"};
}

class ConfiguredFleetTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("quarneld-configured-" + std::to_string(std::random_device{}()));
    fs::create_directories(dir_);
    store_ = std::make_unique<EventStore>(dir_ / "events.db", 1000);
    config_.enabled = true;
    config_.vehicle_id = "bus-7";
    config_.prefix = "test/" + std::to_string(std::random_device{}());
    config_.heartbeat = 10min;
    config_.acceleration = AccelerationReport::kOff;
    config_.connect_timeout = 10s;
    for (const auto& b : silent_) config_.brokers.push_back({false, "127.0.0.1", b.port()});
  }
  void TearDown() override {
    fleet_.reset();
    mqtt::resolve_override = nullptr;
    store_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void make_fleet() {
    fleet_ = std::make_unique<ConfiguredFleet>(
        *store_, clock_, log_, alarms_,
        FleetSources{[] { return Status{}; }, [] { return std::vector<AxesReading>{}; }},
        [this](std::function<json()> status) {
          std::lock_guard lock(mutex_);
          shown_ = static_cast<bool>(status);
        });
  }
  bool shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }
  std::vector<std::string> alarm_words() const {
    std::vector<std::string> out;
    for (const Alarm& a : alarms_.list()) out.push_back(a.name + ": " + a.message);
    return out;
  }
  void sql(const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "events.db").string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  }

  fs::path dir_;
  mqtt::SilentBroker silent_[3];
  Config::Fleet config_;
  std::unique_ptr<EventStore> store_;
  SystemClock clock_;
  MemoryLog log_;
  Alarms alarms_{log_};
  std::mutex mutex_;
  bool shown_ = false;
  std::unique_ptr<ConfiguredFleet> fleet_;
};

// Three brokers that take the connection and never answer (30 s of connect time-outs
// in a row), or a name server that never answers: the service's loop goes on at its
// pace through the start, a reload that replaces the publisher and the stop, and the
// stop is over within its bound.
TEST_F(ConfiguredFleetTest, BrokersThatNeverAnswerHoldUpNeitherTheLoopNorTheStop) {
  struct Case {
    const char* what;
    mqtt::Resolver resolver;
  };
  for (const Case& c : {Case{"silent brokers", nullptr}, Case{"a name server that never answers", &unanswered_name}}) {
    SCOPED_TRACE(c.what);
    mqtt::resolve_override = c.resolver;
    make_fleet();
    // The service's loop: a poll every 20 ms, the fleet woken each time.
    const auto loop_start = std::chrono::steady_clock::now();
    auto longest = 0ms;
    fleet_->apply(config_);
    while (std::chrono::steady_clock::now() - loop_start < 2s) {
      const auto before = std::chrono::steady_clock::now();
      fleet_->wake();
      if (before - loop_start > 500ms && before - loop_start < 520ms) {
        // A reload that changes [fleet] while the publisher is connecting.
        Config::Fleet changed = config_;
        changed.prefix += "/reloaded";
        fleet_->apply(changed);
      }
      longest = std::max(longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - before));
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(longest, 200ms);
    EXPECT_TRUE(fleet_->settled(kFleetStopWithin)) << "the replaced publisher did not stop in time";
    EXPECT_TRUE(shown());

    const auto stop_start = std::chrono::steady_clock::now();
    fleet_->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stop_start, kFleetStopWithin);
    EXPECT_FALSE(shown());
    fleet_.reset();
  }
}

// An outbox that cannot be opened (its table gone from the store) switches the fleet
// off with its alarm, not the service; a reload once the store is whole again starts
// it and clears the alarm.
TEST_F(ConfiguredFleetTest, AFleetThatCannotBeBuiltIsSwitchedOffWithAnAlarmUntilAReloadWorks) {
  sql("ALTER TABLE outbox RENAME TO outbox_aside");
  make_fleet();
  fleet_->apply(config_);
  ASSERT_TRUE(fleet_->settled(5s));
  const auto words = alarm_words();
  ASSERT_EQ(words.size(), 1u);
  EXPECT_NE(words[0].find("fleet: the fleet publisher cannot start ("), std::string::npos) << words[0];
  EXPECT_NE(words[0].find("outbox"), std::string::npos) << words[0];
  EXPECT_FALSE(shown());

  // The same configuration again: tried again, as a reload does.
  sql("ALTER TABLE outbox_aside RENAME TO outbox");
  fleet_->apply(config_);
  ASSERT_TRUE(fleet_->settled(5s));
  EXPECT_TRUE(alarm_words().empty());
  EXPECT_TRUE(shown());

  // Switched off by the configuration: no alarm, nothing shown.
  config_.enabled = false;
  fleet_->apply(config_);
  ASSERT_TRUE(fleet_->settled(kFleetStopWithin));
  EXPECT_FALSE(shown());
  EXPECT_TRUE(alarm_words().empty());
}

}  // namespace
}  // namespace quarneld
