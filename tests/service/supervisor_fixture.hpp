// The supervisor in-process on the test's own virtual board, through the kit's real
// libraries: a manual clock drives every delay, a recording runner stands in for the
// shutdown, and the events land in a store of the test's own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dynamic_library.hpp"
#include "kit_board.hpp"
#include "status_json.hpp"
#include "supervisor.hpp"
#include "virtual_board.hpp"

namespace quarneld {

inline constexpr Ms kStep{100};  // the loop's pace in these tests: the poll interval
inline constexpr std::uint16_t kPowerDelayPort = 0xEE7;
inline constexpr std::uint8_t kOffEnable = 0x40;
// Who makes the tests' requests on the supervisor directly.
inline const Supervisor::Asker kOperator{"root", true, 1};

// Runs on the supervisor's action thread. The test reads what it recorded once the
// supervisor has taken the action's outcome in (the fixture's loop waits for that).
class RecordingShutdown final : public ShutdownRunner {
 public:
  ShutdownOutcome run(std::string_view reason, std::string& error, std::stop_token stop) override {
    reasons.emplace_back(reason);
    if (on_run) on_run();
    {
      // A held action is a command still running, until let go or the service stops.
      std::unique_lock lock(mutex_);
      ++runs_;
      changed_.notify_all();
      if (!changed_.wait(lock, stop, [this] { return !held_; })) return ShutdownOutcome::kLeftRunning;
    }
    if (failures > 0) {
      --failures;
      error = "stand-in failure";
      return ShutdownOutcome::kFailed;
    }
    return ShutdownOutcome::kStarted;
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  bool held() {
    std::lock_guard lock(mutex_);
    return held_;
  }
  void let_go() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // How many actions have run so far, after waiting (up to 10 s) for the `at_least`th
  // to begin: a held action's thread may not have reached it yet.
  int runs(int at_least = 0) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_ >= at_least; });
    return runs_;
  }

  std::vector<std::string> reasons;
  int failures = 0;
  std::function<void()> on_run;  // while the action runs

 private:
  std::mutex mutex_;
  std::condition_variable_any changed_;
  int runs_ = 0;
  bool held_ = false;
};

class SupervisorTest : public testing::Test {
 protected:
  using json = nlohmann::json;

  SupervisorTest() {
    using namespace std::chrono_literals;
    vboard.VBoard_SetSmbusClockHz(0);
    vboard.VBoard_SetIgnition(1);
    vboard.VBoard_SetTemperature(40);
    vboard.VBoard_SetAxes(0, 0, 256);  // 1 g down at the sensor's power-on format
    vboard.VBoard_SetRegister(kPowerDelayPort, kOffEnable | 4);  // 30 min: long enough

    dir = std::filesystem::temp_directory_path() /
          ("quarneld-supervisor-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir);
    config.source = dir / "quarneld.toml";
    config.board.poll_interval = kStep;
    config.board.voltage_interval = Ms{3600'000};
    config.ignition.shutdown_delay = 10s;
    config.ignition.startup_grace = 0s;
    config.ignition.shutdown_duration = 1s;
    config.holds.max = 60s;
    config.temperature.for_time = 5s;
    config.battery.low_for = 5s;
    config.battery.ok_for = 2s;
    config.acceleration.quiet = 5s;
    config.events.store = dir / "events.db";
    config.interface.group = "quarnel";
    config.shutdown.action = ShutdownAction::kCommand;
    config.shutdown.retry = 5s;
  }
  ~SupervisorTest() override {
    runner.let_go();
    supervisor.reset();
    store.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  }

  // A service start on the store of the test (a second one is a restart).
  Supervisor& start() {
    supervisor.reset();
    store.reset();
    store = std::make_unique<EventStore>(config.events.store, 1000);
    supervisor = std::make_unique<Supervisor>(config, board, *store, clock, runner, log);
    supervisor->start();
    settle();
    return *supervisor;
  }

  // The service loop's wake at the end of a shutdown action: the stand-in's action,
  // unless held, ends before the clock moves on.
  void settle() {
    if (!runner.held() && supervisor->wait_for_action(Ms{10'000})) supervisor->run_due();
  }

  // A start on a store of its own whose ignition shutdown's action is under way and
  // held (a command still running); `before`: the runner's actions before it. Call
  // it under ASSERT_NO_FATAL_FAILURE.
  void start_held_action(const char* store_file, int& before) {
    using namespace std::chrono_literals;
    config.events.store = dir / store_file;
    runner.hold();
    before = runner.runs();
    start();
    ignition_off();
    run_for(10s);
    ASSERT_EQ(runner.runs(before + 1), before + 1);
  }

  // The service loop for `d` of the manual clock, at the poll interval.
  void run_for(Ms d) {
    const Ms end = clock.steady() + d;
    for (;;) {
      supervisor->run_due();
      settle();
      if (clock.steady() >= end) break;
      clock.advance(std::min(kStep, end - clock.steady()));
    }
  }

  std::vector<std::string> kinds() const {
    std::vector<std::string> all;
    for (const auto& e : store->list(0, 100'000)) all.push_back(e.kind);
    return all;
  }
  long count(std::string_view kind) const {
    const auto all = kinds();
    return static_cast<long>(std::count(all.begin(), all.end(), kind));
  }
  json last_detail(std::string_view kind) const {
    json detail;
    for (const auto& e : store->list(0, 100'000)) {
      if (e.kind == kind) detail = json::parse(e.detail);
    }
    return detail;
  }
  // The status as the local interface answers it.
  json status() { return to_json(supervisor->status()); }

  // The ignition goes off (just after a poll) and the next poll sees it: returns when
  // it went off, which is when its countdown counts from.
  Ms ignition_off() {
    const Ms off = clock.steady();
    vboard.VBoard_SetIgnition(0);
    run_for(kStep);
    return off;
  }

  quarnel::test::VirtualBoard vboard;
  KitBoard board{quarnel::test::program_folder()};
  ManualClock clock;
  MemoryLog log;
  RecordingShutdown runner;
  std::filesystem::path dir;
  Config config;
  std::unique_ptr<EventStore> store;
  std::unique_ptr<Supervisor> supervisor;
};

}  // namespace quarneld
