// The supervisor's state machine, driven through its typed members (the fixture:
// supervisor_fixture.hpp).
#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board_times.hpp"
#include "port_driver.hpp"
#include "supervisor_fixture.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::uint16_t kMcuGpioPort = 0xED8;
constexpr std::uint8_t kPanicLatch = 0x80;

// ---- Ignition shutdown -----------------------------------------------------------------

TEST_F(SupervisorTest, IgnitionOffShutsDownOnceAfterTheDelay) {
  start();
  ignition_off();
  run_for(9800ms);
  EXPECT_TRUE(runner.reasons.empty());
  EXPECT_EQ(status()["state"], "countdown");
  EXPECT_EQ(status()["countdown"]["reason"], "ignition off");

  run_for(200ms);
  EXPECT_EQ(runner.reasons, std::vector<std::string>{"ignition off"});
  run_for(60s);
  EXPECT_EQ(runner.reasons.size(), 1u) << "one action per shutdown";
  EXPECT_EQ(status()["state"], "shutting-down");
  EXPECT_EQ(count("ignition-off"), 1);
  EXPECT_EQ(count("countdown-started"), 1);
  EXPECT_EQ(last_detail("shutdown"), (json{{"reason", "ignition off"}}));
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "shutdown: reason=ignition off"), lines.end());
}

TEST_F(SupervisorTest, IgnitionBackWithinTheDelayCancels) {
  start();
  ignition_off();
  run_for(5s);
  vboard.VBoard_SetIgnition(1);
  run_for(30s);
  EXPECT_TRUE(runner.reasons.empty());
  EXPECT_EQ(count("countdown-cancelled"), 1);
  EXPECT_TRUE(status()["countdown"].is_null());
  EXPECT_EQ(status()["state"], "running");
}

TEST_F(SupervisorTest, AFailedActionIsRecordedAndTriedAgainAfterTheRetryTime) {
  runner.failures = 1;
  start();
  ignition_off();
  run_for(9900ms);
  EXPECT_EQ(runner.reasons.size(), 1u);
  EXPECT_EQ(last_detail("shutdown-failed")["error"], "stand-in failure");
  EXPECT_EQ(status()["alarms"],
            (json{{{"name", "shutdown"},
                   {"message", "the shutdown action failed (stand-in failure); it is tried again every 5s while the "
                               "shutdown is due"},
                   {"since_ms", clock.wall_ms()}}}));
  run_for(4900ms);
  EXPECT_EQ(runner.reasons.size(), 1u);
  run_for(200ms);
  EXPECT_EQ(runner.reasons.size(), 2u);
  EXPECT_EQ(status()["alarms"], json::array()) << "over once an action works";
  run_for(30s);
  EXPECT_EQ(runner.reasons.size(), 2u);
}

// The ignition back while a failed action waits for its retry: no shutdown is due, so
// nothing is retried and the alarm is over.
TEST_F(SupervisorTest, AFailedActionsAlarmIsOverWhenNoShutdownIsDue) {
  runner.failures = 1;
  start();
  ignition_off();
  run_for(10s);
  ASSERT_EQ(status()["alarms"].size(), 1u);
  vboard.VBoard_SetIgnition(1);
  run_for(10s);
  EXPECT_EQ(status()["alarms"], json::array());
  EXPECT_EQ(runner.reasons.size(), 1u);
  EXPECT_EQ(status()["state"], "running");
}

// The action runs beside the loop. While it runs (held: a shutdown command taking
// 15 s), the watchdog is cleared at its interval, requests are answered and no second
// action starts; its outcome counts when it comes, a late failure as an early one:
// recorded and tried again after [shutdown] retry.
TEST_F(SupervisorTest, TheLoopGoesOnWhileTheActionRunsAndItsLateOutcomeCounts) {
  config.watchdog.enabled = true;
  config.watchdog.timeout_index = 1;  // 2 s
  config.watchdog.clear_interval = 500ms;
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the command fails late" : "the command exits 0 late");
    runner.failures = fails ? 1 : 0;
    int before = 0;
    ASSERT_NO_FATAL_FAILURE(start_held_action(fails ? "fails.db" : "starts.db", before));
    supervisor->register_client("app", 2s, kOperator);

    const std::uint32_t cleared = vboard.VBoard_WatchdogRestarts();
    for (int i = 0; i < 15; ++i) {
      run_for(1s);
      ASSERT_EQ(supervisor->check_in("app", kOperator).outcome, Supervisor::Outcome::kDone);
    }
    EXPECT_EQ(vboard.VBoard_WatchdogRestarts() - cleared, 30u);
    EXPECT_EQ(count("watchdog-miss"), 0);
    EXPECT_EQ(status()["state"], "shutting-down");
    EXPECT_EQ(runner.runs(), before + 1) << "no second action while one runs";
    EXPECT_EQ(count("shutdown"), 1);
    EXPECT_EQ(count("shutdown-failed"), 0);

    runner.let_go();
    run_for(kStep);
    if (!fails) {
      run_for(30s);
      EXPECT_EQ(count("shutdown-failed"), 0);
      EXPECT_EQ(runner.runs(), before + 1) << "one action per shutdown";
      EXPECT_EQ(status()["state"], "shutting-down");
      continue;
    }
    EXPECT_EQ(last_detail("shutdown-failed"), (json{{"reason", "ignition off"}, {"error", "stand-in failure"}}));
    run_for(4800ms);
    EXPECT_EQ(runner.runs(), before + 1);
    run_for(300ms);
    EXPECT_EQ(runner.runs(before + 2), before + 2) << "tried again after [shutdown] retry";
  }
}

// An action still running when the service ends (a clean stop, which waits for it a
// moment and then leaves it running, or the power gone) is a shutdown on its way: the
// countdown is not saved meanwhile (40 s here, past its 30 s saving), and the next
// start counts afresh.
TEST_F(SupervisorTest, AnActionStillRunningAtTheEndLeavesNoCountdownToResume) {
  for (const bool clean_stop : {true, false}) {
    SCOPED_TRACE(clean_stop ? "a clean stop" : "the power gone");
    int before = 0;
    ASSERT_NO_FATAL_FAILURE(start_held_action(clean_stop ? "stop.db" : "cut.db", before));
    run_for(40s);
    if (clean_stop) {
      supervisor->stop();
      EXPECT_EQ(count("service-stopped"), 1);
      const auto lines = log.lines();
      EXPECT_NE(std::find(lines.begin(), lines.end(),
                          "the shutdown action still ran as the service stopped: left running"),
                lines.end());
    }
    supervisor.reset();
    runner.let_go();

    clock.set_since_boot(3s);  // the computer started again; the ignition is off since
    start();
    EXPECT_EQ(last_detail("countdown-started")["resumed"], false);
    EXPECT_EQ(status()["countdown"]["remaining_ms"], 7'000) << "counted afresh, from the boot";
    EXPECT_EQ(runner.runs(), before + 1);
  }
}

// A countdown survives a restart. The ignition has been off four seconds at the
// restart: saved by a clean stop, or (when killed) known from the wall clock alone,
// which is not believed when it went back (then what was saved at the countdown's
// start counts: the poll interval before the poll that saw the ignition off). The
// ignition on at the start cancels it.
struct RestartCase {
  const char* name;
  bool clean_stop;
  std::int64_t wall_step_ms;  // besides the four seconds, while the service was down
  bool ignition_on_at_restart;
  std::int64_t remaining_ms;  // -1: cancelled
};

class CountdownRestart : public SupervisorTest, public testing::WithParamInterface<RestartCase> {};

TEST_P(CountdownRestart, ResumesFromTheTimeSpent) {
  const RestartCase& c = GetParam();
  start();
  ignition_off();
  run_for(4s - kStep);
  if (c.clean_stop) supervisor->stop();
  clock.set_wall_ms(clock.wall_ms() + c.wall_step_ms);
  if (c.ignition_on_at_restart) vboard.VBoard_SetIgnition(1);

  start();
  if (c.remaining_ms < 0) {
    EXPECT_TRUE(status()["countdown"].is_null());
    EXPECT_EQ(count("countdown-cancelled"), 1);
    run_for(30s);
    EXPECT_TRUE(runner.reasons.empty());
    return;
  }
  EXPECT_EQ(last_detail("countdown-started")["resumed"], true);
  if (c.remaining_ms == 0) {
    EXPECT_EQ(runner.reasons, std::vector<std::string>{"ignition off"}) << "due at once";
    return;
  }
  EXPECT_EQ(status()["countdown"]["remaining_ms"], c.remaining_ms);
  run_for(Ms{c.remaining_ms - 100});
  EXPECT_TRUE(runner.reasons.empty());
  run_for(200ms);
  EXPECT_EQ(runner.reasons, std::vector<std::string>{"ignition off"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CountdownRestart,
    testing::Values(RestartCase{"CleanStop", true, 0, false, 6000},
                    RestartCase{"KilledWallClockCounts", false, 0, false, 6000},
                    RestartCase{"KilledLongerDownThanTheDelay", false, 60'000, false, 0},
                    RestartCase{"WallClockWentBackSavedTimeCounts", true, -3'600'000, false, 6000},
                    RestartCase{"KilledWallClockWentBackStartsOver", false, -3'600'000, false, 9'900},
                    RestartCase{"IgnitionOnAtStartCancels", true, 0, true, -1}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// The power goes while the action runs (a command that powers off hard, the board's
// cut), before any clean stop: the store as it is on the disk at that moment is what
// the next start finds. With the ignition still off (a computer woken while parked)
// that start counts afresh instead of resuming the countdown and shutting down again
// at once. A failed action leaves the countdown to be resumed: its shutdown did not
// happen.
TEST_F(SupervisorTest, APowerCutDuringTheActionLeavesNoCountdownToResume) {
  for (const bool action_fails : {false, true}) {
    SCOPED_TRACE(action_fails ? "the action fails" : "the action works");
    const fs::path cut = dir / (action_fails ? "cut-failed" : "cut");
    runner.reasons.clear();
    runner.failures = action_fails ? 1 : 0;
    runner.on_run = [&] {
      // After the action has failed: the power goes at the next poll.
      if (!action_fails) fs::copy(dir / "db", cut);
    };
    config.events.store = dir / "db" / "events.db";
    vboard.VBoard_SetIgnition(1);
    start();
    ignition_off();
    run_for(10s);
    ASSERT_EQ(runner.reasons, std::vector<std::string>{"ignition off"});
    if (action_fails) fs::copy(dir / "db", cut);
    supervisor.reset();  // no clean stop: the power is gone
    store.reset();

    runner.on_run = nullptr;
    runner.reasons.clear();
    config.events.store = cut / "events.db";
    clock.set_since_boot(3s);  // the computer started again; the ignition is off since
    start();
    const json started = last_detail("countdown-started");
    EXPECT_EQ(started["resumed"], action_fails);
    if (action_fails) {
      EXPECT_EQ(runner.reasons, std::vector<std::string>{"ignition off"}) << "resumed: due at once";
    } else {
      EXPECT_EQ(status()["countdown"]["remaining_ms"], 7'000) << "counted from the boot";
      run_for(6900ms);
      EXPECT_TRUE(runner.reasons.empty()) << "not shut down again at once";
      EXPECT_EQ(status()["last_shutdown"]["reason"], "ignition off");
    }
    supervisor.reset();
    store.reset();
  }
}

TEST_F(SupervisorTest, TheLastShutdownsReasonIsShownAfterTheNextStart) {
  start();
  vboard.VBoard_SetTemperature(100);
  run_for(5100ms);
  ASSERT_EQ(runner.reasons, std::vector<std::string>{"over-temperature"});
  supervisor->stop();
  vboard.VBoard_SetTemperature(40);

  start();
  EXPECT_EQ(status()["last_shutdown"]["reason"], "over-temperature");
  EXPECT_EQ(last_detail("service-started")["last_shutdown"]["reason"], "over-temperature");
}

TEST_F(SupervisorTest, NoShutdownStartsDuringTheStartUpGrace) {
  config.ignition.startup_grace = 30s;
  config.ignition.shutdown_delay = 1s;
  clock.set_since_boot(5s);
  vboard.VBoard_SetIgnition(0);
  start();
  run_for(2s);
  EXPECT_EQ(status()["state"], "grace");
  EXPECT_EQ(status()["grace_remaining_ms"], 23'000);
  run_for(22'900ms);
  EXPECT_TRUE(runner.reasons.empty());
  run_for(200ms);
  EXPECT_EQ(runner.reasons, std::vector<std::string>{"ignition off"});
}

// ---- The shutdown before the board's power cut --------------------------------------------

// Whatever the timing, the shutdown starts at least its duration before the board cuts
// the power, its power-off delay after the ignition really went off. The ignition goes
// off just after a poll (the latest the service can see it), or before the start: at
// the boot or while the computer started. A hold is asked for when the ignition is seen
// off.
struct TimingCase {
  const char* name;
  Ms grace;
  std::uint8_t board_index;  // the board's power-off delay: 0 20 s, 1 60 s, 2 5 min
  Ms delay, duration, poll;
  Ms booted;  // since the boot, at the start
  Ms off;     // when the ignition went off, from the start; negative: before it
  Ms hold;    // 0: none
  Ms starts;  // the shutdown starts this long after the ignition went off
  const char* warned;  // the key the log warns of (the board's delay leaves it no room)
};

class Timing : public SupervisorTest, public testing::WithParamInterface<TimingCase> {};

TEST_P(Timing, TheShutdownStartsItsDurationBeforeTheBoardsCut) {
  const TimingCase& c = GetParam();
  vboard.VBoard_SetRegister(kPowerDelayPort, kOffEnable | c.board_index);
  config.ignition.startup_grace = c.grace;
  config.ignition.shutdown_delay = c.delay;
  config.ignition.shutdown_duration = c.duration;
  config.board.poll_interval = c.poll;
  clock.set_since_boot(c.booted);
  std::optional<Ms> started;
  runner.on_run = [&] { started = clock.steady(); };
  if (c.off < 0ms) vboard.VBoard_SetIgnition(0);
  start();
  if (c.off >= 0ms) {
    run_for(c.off);
    vboard.VBoard_SetIgnition(0);
    run_for(c.poll);  // the next poll sees it
    if (c.hold > 0ms) supervisor->hold("backup", c.hold, "upload", {"root", true, 77});
  }
  const int delay_bits = vboard.VBoard_GetRegister(kPowerDelayPort);
  ASSERT_NE(delay_bits & kOffEnable, 0);
  const Ms cut = c.off + Ms{quarnel::times::kPowerOffDelaySeconds[delay_bits & 7] * 1000LL};
  run_for(cut - clock.steady());

  ASSERT_TRUE(started.has_value()) << "no shutdown before the power cut";
  EXPECT_LE(*started, cut - c.duration);
  EXPECT_EQ(*started - c.off, c.starts);
  std::vector<std::string> warnings;
  for (const auto& line : log.lines()) {
    if (line.find("is longer than the board's power-off delay") != std::string::npos) warnings.push_back(line);
  }
  if (c.warned == nullptr) {
    EXPECT_EQ(warnings, std::vector<std::string>{});
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(c.warned), std::string::npos) << warnings[0];
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Timing,
    testing::Values(
        // Off 20 s after the boot with the default grace of 2 min: the board cuts at
        // 80 s, the grace would end at 120 s.
        TimingCase{"TheGraceYieldsToTheCut", 120s, 1, 30s, 10s, 1s, 5s, 15s, 0s, 50s, "startup_grace"},
        TimingCase{"TheGraceEndsBeforeTheCut", 120s, 2, 30s, 60s, 1s, 5s, -5s, 0s, 120s, nullptr},
        TimingCase{"AfterTheGraceTheDelayCounts", 30s, 2, 60s, 60s, 1s, 5s, 10s, 0s, 60s, nullptr},
        // Seen a minute late: counted from the poll before, the shutdown is on time.
        TimingCase{"ALongPollCountsFromThePollBefore", 0s, 2, 200s, 60s, 60s, 24h, 60s, 0s, 200s, nullptr},
        TimingCase{"OffAtTheStartCountsFromTheBoot", 0s, 1, 30s, 10s, 1s, 40s, -40s, 0s, 40s, nullptr},
        TimingCase{"OffWhileTheComputerStartedCountsFromTheBoot", 0s, 1, 30s, 10s, 1s, 30s, -20s, 0s, 20s,
                   nullptr},
        TimingCase{"OffSinceTheBootInTheGrace", 120s, 1, 30s, 10s, 1s, 10s, -10s, 0s, 50s, "startup_grace"},
        TimingCase{"AHoldWithinTheCutIsKept", 0s, 1, 20s, 10s, 1s, 24h, 10s, 30s, 31s, nullptr},
        TimingCase{"AHoldEndsAtTheCutCountedFromThePollBefore", 0s, 1, 20s, 10s, 10s, 24h, 10s, 60s, 50s,
                   nullptr},
        // The board's 20 s less the shutdown's 10 s is shorter than a poll.
        TimingCase{"APollLongerThanTheCutLeavesIsWarned", 0s, 0, 0s, 10s, 60s, 2s, -2s, 0s, 2s,
                   "poll_interval"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A failed action's retry yields to the power cut as the grace does: tried once more at
// the last moment before it, then at its own pace, not at every turn of the loop.
TEST_F(SupervisorTest, ARetryYieldsToThePowerCutOnce) {
  vboard.VBoard_SetRegister(kPowerDelayPort, kOffEnable | 1);  // 60 s
  config.ignition.shutdown_delay = 30s;
  config.ignition.shutdown_duration = 10s;
  config.shutdown.retry = 60s;
  runner.failures = 2;
  start();
  const Ms off = ignition_off();
  run_for(off + 30s - clock.steady());
  EXPECT_EQ(runner.reasons.size(), 1u);
  run_for(off + 50s - kStep - clock.steady());
  EXPECT_EQ(runner.reasons.size(), 1u);
  run_for(kStep);
  EXPECT_EQ(runner.reasons.size(), 2u) << "at the cut less the shutdown's duration, before the retry time";
  run_for(60s - kStep);
  EXPECT_EQ(runner.reasons.size(), 2u);
  run_for(kStep);
  EXPECT_EQ(runner.reasons.size(), 3u);
}

// ---- The board's power-off delay ----------------------------------------------------------

struct DelayCase {
  const char* name;
  std::uint8_t register_value;
  Ms shutdown_delay;
  bool manage;
  std::uint32_t commits;
  std::uint8_t after;  // the register's power-off bits afterwards
};

class BoardDelay : public SupervisorTest, public testing::WithParamInterface<DelayCase> {};

TEST_P(BoardDelay, IsCorrectedOnlyWhenTooShort) {
  const DelayCase& c = GetParam();
  vboard.VBoard_SetRegister(kPowerDelayPort, c.register_value);
  config.ignition.shutdown_delay = c.shutdown_delay;
  config.ignition.manage_board_delay = c.manage;
  start();
  EXPECT_EQ(vboard.VBoard_CommitCount(), c.commits);
  EXPECT_EQ(vboard.VBoard_GetRegister(kPowerDelayPort) & 0x47, c.after);
  EXPECT_EQ(count("board-delay-set"), static_cast<long>(c.commits));
  EXPECT_EQ(status()["board"]["power_off_delay"]["index"], c.after & 7);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BoardDelay,
    testing::Values(
        // 10 s + 1 s of shutdown: 20 s (index 0) is the shortest that outlasts them.
        DelayCase{"DisabledIsEnabled", 0x00, 10s, true, 1, kOffEnable | 0},
        DelayCase{"LongerIsKept", kOffEnable | 4, 10s, true, 0, kOffEnable | 4},
        DelayCase{"ExactlyLongEnoughIsKept", kOffEnable | 0, 19s, true, 0, kOffEnable | 0},
        // 5 min + 1 min: 10 min (index 3).
        DelayCase{"ShorterIsRaisedToTheShortestLongEnough", kOffEnable | 1, Ms{5 * 60'000}, true, 1,
                  kOffEnable | 3},
        DelayCase{"NotManagedIsLeft", kOffEnable | 0, Ms{5 * 60'000}, false, 0, kOffEnable | 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST_F(SupervisorTest, AConfigurationNoBoardDelayOutlastsIsRefusedAndTheBoardLeftAlone) {
  config.ignition.shutdown_delay = Ms{1440 * 60'000};
  EXPECT_THROW(start(), ConfigRefused);
  EXPECT_EQ(vboard.VBoard_CommitCount(), 0u);

  config.ignition.shutdown_delay = 10s;
  start();
  Config longer = config;
  longer.ignition.shutdown_delay = Ms{18 * 3600'000};
  try {
    supervisor->reload(longer);
    ADD_FAILURE() << "a delay of 18 h and a shutdown of 1 s outlast every board setting";
  } catch (const ConfigRefused& e) {
    EXPECT_NE(std::string(e.what()).find("[ignition] shutdown_delay"), std::string::npos) << e.what();
  }
  EXPECT_EQ(vboard.VBoard_CommitCount(), 0u);
  vboard.VBoard_SetIgnition(0);
  run_for(kStep);
  EXPECT_EQ(status()["countdown"]["delay_ms"], 10'000) << "the running configuration stays";

  longer.ignition.shutdown_delay = Ms{2 * 3600'000};
  supervisor->reload(longer);
  EXPECT_EQ(vboard.VBoard_CommitCount(), 1u);
  EXPECT_EQ(vboard.VBoard_GetRegister(kPowerDelayPort) & 0x47, kOffEnable | 6);
}

TEST(BoardDelayIndex, IsTheShortestSettingThatLastsAsLongAsNeeded) {
  EXPECT_EQ(Supervisor::board_delay_index_for(0ms), 0);
  EXPECT_EQ(Supervisor::board_delay_index_for(20s), 0);
  EXPECT_EQ(Supervisor::board_delay_index_for(20001ms), 1);
  EXPECT_EQ(Supervisor::board_delay_index_for(Ms{6 * 3600'000 + 1}), 7);
  EXPECT_EQ(Supervisor::board_delay_index_for(Ms{18 * 3600'000}), 7);
  EXPECT_EQ(Supervisor::board_delay_index_for(Ms{18 * 3600'000 + 1}), -1);
}

// ---- Watchdog ---------------------------------------------------------------------------

TEST_F(SupervisorTest, TheWatchdogIsClearedAtItsIntervalUntilAClientMisses) {
  config.watchdog.enabled = true;
  config.watchdog.timeout_index = 1;  // 2 s
  config.watchdog.clear_interval = 500ms;
  start();
  ASSERT_NE(vboard.VBoard_GetRegister(0xEE5) & 0x10, 0);
  const std::uint32_t at_start = vboard.VBoard_WatchdogRestarts();
  run_for(2s);
  EXPECT_EQ(vboard.VBoard_WatchdogRestarts() - at_start, 4u);

  supervisor->register_client("app", 1000ms, kOperator);
  for (int i = 0; i < 3; ++i) {
    run_for(900ms);
    ASSERT_EQ(supervisor->check_in("app", kOperator).outcome, Supervisor::Outcome::kDone);
  }
  // The board's own clock a second on: cleared meanwhile, it has not run out.
  vboard.VBoard_SetClockOffsetNs(1'000'000'000);
  EXPECT_EQ(vboard.VBoard_WatchdogExpired(), 0);
  EXPECT_EQ(count("watchdog-miss"), 0);

  run_for(1200ms);
  EXPECT_EQ(count("watchdog-miss"), 1);
  EXPECT_EQ(last_detail("watchdog-miss")["client"], "app");
  const std::uint32_t at_miss = vboard.VBoard_WatchdogRestarts();
  run_for(10s);
  EXPECT_EQ(vboard.VBoard_WatchdogRestarts(), at_miss) << "no clear after a miss";
  EXPECT_EQ(count("watchdog-miss"), 1);
  EXPECT_EQ(status()["watchdog"]["clearing"], false);
  EXPECT_EQ(status()["watchdog"]["clients"][0]["overdue"], true);
  // A check-in after the miss does not bring the clearing back.
  supervisor->check_in("app", kOperator);
  run_for(2s);
  EXPECT_EQ(vboard.VBoard_WatchdogRestarts(), at_miss);
  vboard.VBoard_SetClockOffsetNs(4'000'000'000);
  EXPECT_EQ(vboard.VBoard_WatchdogExpired(), 1) << "the board resets the computer";

  supervisor->stop();
  EXPECT_NE(vboard.VBoard_GetRegister(0xEE5) & 0x10, 0) << "left running after a miss";
}

// A clear that does not reach the board is said once with its cause and counted; when
// the next fails too, an alarm says the board will reset the computer; the first clear
// that reaches the board again ends it. The cause here: another program keeping the
// board I/O library's lock (refused at once, where the real lock would make each clear
// wait its 6 s first).
TEST_F(SupervisorTest, FailedWatchdogClearsAreLoggedCountedAndRaiseAnAlarmUntilOneReachesTheBoard) {
  const std::string cause =
      "QUARNEL_IO: watchdog clear: another program kept QUARNEL_IO's lock (or the shared bus) past its 6 s wait";
  config.watchdog.enabled = true;
  config.watchdog.timeout_index = 4;  // 16 s
  config.watchdog.clear_interval = 4s;
  config.board.poll_interval = 10s;  // the clears alone touch the board
  start();
  run_for(4s);
  log.clear();
  const std::uint32_t before = vboard.VBoard_WatchdogRestarts();
  quarnel::lock_refusal = [] { return true; };
  run_for(5s);  // the clear due in 4 s fails, and its retry a second later
  quarnel::lock_refusal = nullptr;
  EXPECT_EQ(vboard.VBoard_WatchdogRestarts(), before);
  const json w = status()["watchdog"];
  EXPECT_EQ(w["clear_failures"], 2);
  EXPECT_EQ(w["clearing"], true) << "no client missed: the service goes on trying";
  ASSERT_EQ(status()["alarms"].size(), 1u);
  EXPECT_EQ(status()["alarms"][0]["name"], "watchdog");
  EXPECT_EQ(status()["alarms"][0]["message"], "the watchdog's clears keep failing (" + cause +
                                                  "); the board resets the computer 16 s after the last clear "
                                                  "that reached it");
  auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "a watchdog clear failed (" + cause + "); trying again"), 1);

  run_for(1s);
  EXPECT_EQ(vboard.VBoard_WatchdogRestarts(), before + 1) << "tried again within a second";
  EXPECT_EQ(status()["alarms"], json::array());
  EXPECT_EQ(status()["watchdog"]["clear_failures"], 2) << "counted for good";
  lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "the watchdog's clears reach the board again, after 2 failed"),
            lines.end());
}

// A service held up (stopped, suspended, starved) does not blame its watched clients
// for the time it could not hear them; once it runs again, their intervals count.
TEST_F(SupervisorTest, AClientsIntervalDoesNotCountTheTimeTheServiceWasHeldUp) {
  config.watchdog.enabled = true;
  config.watchdog.timeout_index = 8;  // 256 s
  start();
  supervisor->register_client("app", 1000ms, kOperator);
  run_for(500ms);
  clock.advance(30s);  // no run of the loop meanwhile
  run_for(kStep);
  EXPECT_EQ(count("watchdog-miss"), 0);
  EXPECT_EQ(status()["watchdog"]["clients"][0]["overdue"], false);
  const auto lines = log.lines();
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) {
                           return l.starts_with("the service itself was held up for 29900ms") &&
                                  l.ends_with(": the watched clients' intervals do not count that time");
                         }),
            lines.end())
      << testing::PrintToString(lines);
  run_for(1500ms);
  EXPECT_EQ(count("watchdog-miss"), 1) << "a client silent after the stall still misses";
}

TEST_F(SupervisorTest, ACleanStopDisablesTheWatchdogOrLeavesItAsConfigured) {
  config.watchdog.enabled = true;
  start();
  supervisor->stop();
  EXPECT_EQ(vboard.VBoard_GetRegister(0xEE5) & 0x10, 0);

  config.watchdog.on_stop = WatchdogOnStop::kLeaveRunning;
  start();
  supervisor->stop();
  EXPECT_NE(vboard.VBoard_GetRegister(0xEE5) & 0x10, 0);
}

// ---- Holds ------------------------------------------------------------------------------

// The board cuts the power 20 s after the ignition goes off (index 0); the shutdown
// takes 1 s, so no hold reaches past 19 s.
struct HoldCase {
  const char* name;
  Ms hold_at;  // after the ignition went off; negative: before
  std::int64_t duration_ms;
  Ms release_at;  // 0: not released
  Ms shutdown_at;
};

class Holds : public SupervisorTest, public testing::WithParamInterface<HoldCase> {};

TEST_P(Holds, DelayTheIgnitionShutdownButNeverPastThePowerCut) {
  const HoldCase& c = GetParam();
  vboard.VBoard_SetRegister(kPowerDelayPort, kOffEnable | 0);
  start();
  const auto hold = [&] {
    const std::int64_t until = supervisor->hold("backup", Ms{c.duration_ms}, "upload", {"root", true, 77}).until_ms;
    if (c.hold_at >= 0ms) {
      EXPECT_LE(until - clock.wall_ms(), (19s - c.hold_at).count());
    }
  };
  if (c.hold_at < 0ms) hold();
  const Ms off = ignition_off();
  if (c.hold_at >= 0ms) {
    run_for(off + c.hold_at - clock.steady());
    hold();
  }
  if (c.release_at > 0ms) {
    run_for(c.release_at - c.hold_at);
    EXPECT_TRUE(runner.reasons.empty());
    EXPECT_EQ(status()["state"], "holding");
    ASSERT_EQ(supervisor->release("backup", kOperator).outcome, Supervisor::Outcome::kDone);
  } else {
    run_for(off + c.shutdown_at - kStep - clock.steady());
    EXPECT_TRUE(runner.reasons.empty());
  }
  run_for(2 * kStep);
  EXPECT_EQ(runner.reasons, std::vector<std::string>{"ignition off"});
  EXPECT_EQ(count("hold"), 2) << "granted and ended";
  EXPECT_EQ(last_detail("hold")["ended"], true);
  EXPECT_EQ(last_detail("hold")["pid"], 77);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Holds,
    testing::Values(HoldCase{"ShortHoldOutlastsTheDelay", 8s, 4000, 0ms, 12s},
                    HoldCase{"ShortHoldWithinTheDelayChangesNothing", 2s, 3000, 0ms, 10s},
                    HoldCase{"LongHoldEndsAtThePowerCut", 2s, 60'000, 0ms, 19s},
                    HoldCase{"HoldFromBeforeTheIgnitionWentOffEndsAtThePowerCut", -1ms, 60'000, 0ms, 19s},
                    HoldCase{"ReleaseEndsIt", 5s, 30'000, 13s, 13s}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Conditions -------------------------------------------------------------------------

// Readings a poll apart; a reading that flickers across the limit without passing
// the hysteresis does not end the condition, nor records it again.
TEST_F(SupervisorTest, OverTemperatureWithHysteresis) {
  start();
  for (int celsius : {90, 83, 90, 82, 90}) {
    vboard.VBoard_SetTemperature(static_cast<std::uint8_t>(celsius));
    run_for(kStep);
  }
  EXPECT_EQ(count("over-temperature"), 1);
  EXPECT_EQ(count("temperature-ok"), 0);
  EXPECT_EQ(last_detail("over-temperature"), (json{{"temperature_c", 90}, {"limit_c", 85}}));
  EXPECT_EQ(status()["conditions"]["over_temperature"], true);

  vboard.VBoard_SetTemperature(80);
  run_for(kStep);
  EXPECT_EQ(count("temperature-ok"), 1);
  run_for(10s);
  EXPECT_TRUE(runner.reasons.empty());

  vboard.VBoard_SetTemperature(86);
  run_for(4900ms);
  EXPECT_TRUE(runner.reasons.empty());
  vboard.VBoard_SetTemperature(81);  // under the limit, not under the hysteresis
  run_for(200ms);
  EXPECT_EQ(runner.reasons, std::vector<std::string>{"over-temperature"});
}

TEST_F(SupervisorTest, LowBatteryWithHysteresis) {
  start();
  // Low, then OK for less than ok_for, twice: one low period.
  for (int low : {1, 0, 1, 0, 1}) {
    vboard.VBoard_SetCarBatteryLow(low);
    run_for(500ms);
  }
  EXPECT_EQ(count("battery-low"), 1);
  EXPECT_EQ(count("battery-ok"), 0);
  vboard.VBoard_SetCarBatteryLow(0);
  run_for(2s);
  EXPECT_EQ(count("battery-ok"), 0) << "OK for 1.9 s";
  run_for(kStep);
  EXPECT_EQ(count("battery-ok"), 1);
  EXPECT_EQ(status()["conditions"]["battery_low"], false);
  EXPECT_TRUE(runner.reasons.empty());

  vboard.VBoard_SetCarBatteryLow(1);
  run_for(4900ms);
  EXPECT_TRUE(runner.reasons.empty());
  run_for(200ms);
  EXPECT_EQ(runner.reasons, std::vector<std::string>{"low car battery"});
  EXPECT_EQ(count("battery-low"), 2);
}

// ---- Panic and acceleration --------------------------------------------------------------

TEST_F(SupervisorTest, OnePanicEventPerPress) {
  start();
  vboard.VBoard_TriggerPanic();
  run_for(1s);
  EXPECT_EQ(count("panic"), 1);
  EXPECT_EQ(vboard.VBoard_GetRegister(kMcuGpioPort) & kPanicLatch, 0) << "cleared";
  vboard.VBoard_TriggerPanic();
  run_for(1s);
  EXPECT_EQ(count("panic"), 2);
  EXPECT_EQ(last_detail("panic"), (json{{"cleared", true}}));
}

TEST_F(SupervisorTest, APanicLatchLeftSetIsOnePress) {
  config.panic.clear = false;
  start();
  vboard.VBoard_TriggerPanic();
  run_for(2s);
  EXPECT_EQ(count("panic"), 1);
  EXPECT_NE(vboard.VBoard_GetRegister(kMcuGpioPort) & kPanicLatch, 0);
  EXPECT_EQ(status()["board"]["panic"], true);
}

// The sensor's activity detection: a change of more than the threshold on an axis
// from rest, caught even when it is over before the next poll; what it ends in is the
// new rest; one event in the quiet time.
TEST_F(SupervisorTest, AccelerationOverTheThresholdOnceInItsQuietTime) {
  start();
  run_for(1s);
  EXPECT_EQ(count("acceleration"), 0);
  vboard.VBoard_SetAxes(0, 256, 256);  // tilted by 1 g on y: under 1.5 g
  run_for(1s);
  EXPECT_EQ(count("acceleration"), 0);
  vboard.VBoard_SetAxes(0, 256, 704);  // 1.75 g more on z, and it stays (the car was lifted)
  run_for(kStep);
  ASSERT_EQ(count("acceleration"), 1);
  EXPECT_EQ(last_detail("acceleration"),
            (json{{"axes", {"z"}}, {"threshold_g", 1.5}, {"after_g", {{"x", 0.0}, {"y", 1.0}, {"z", 2.75}}}}));
  run_for(2s);
  EXPECT_EQ(count("acceleration"), 1) << "where it stays is the new rest";

  vboard.VBoard_SetAxes(-450, 256, 704);  // a jolt between two polls, in the quiet time
  vboard.VBoard_SetAxes(0, 256, 704);
  run_for(2s);
  EXPECT_EQ(count("acceleration"), 1);
  run_for(1s);  // the quiet time is over
  vboard.VBoard_SetAxes(-450, 256, 704);
  vboard.VBoard_SetAxes(0, 256, 704);
  run_for(kStep);
  ASSERT_EQ(count("acceleration"), 2);
  EXPECT_EQ(last_detail("acceleration")["axes"], json::array({"x"}));
  EXPECT_EQ(last_detail("acceleration")["after_g"]["x"], 0.0);
}

// Another program that changes the sensor's set-up (or a sensor reset) is noticed when
// the axes are read next, and the detection is set up again.
TEST_F(SupervisorTest, ActivityDetectionIsSetUpAgainWhenChanged) {
  config.board.voltage_interval = 1s;
  start();
  run_for(kStep);
  EXPECT_EQ(vboard.VBoard_GetAccelRegister(0x24), 24) << "1.5 g in steps of 1/16 g";
  EXPECT_EQ(vboard.VBoard_GetAccelRegister(0x27) & 0xF0, 0xF0);
  EXPECT_EQ(vboard.VBoard_GetAccelRegister(0x2E) & 0x10, 0x10);

  vboard.VBoard_SetAccelRegister(0x2E, 0x00);  // as another program or a sensor reset leaves it
  run_for(2s);
  EXPECT_EQ(vboard.VBoard_GetAccelRegister(0x2E) & 0x10, 0x10);
  vboard.VBoard_SetAxes(0, 0, 704);
  run_for(kStep);
  EXPECT_EQ(count("acceleration"), 1);
}

// For the fleet's acceleration report the axes are read at every poll while the
// ignition is on; parked, only a movement reads them.
TEST_F(SupervisorTest, TheFleetGetsAReadingAPollWhileDriving) {
  config.fleet.enabled = true;
  config.fleet.acceleration = AccelerationReport::kSummary;
  start();
  supervisor->take_axes_readings();
  run_for(10 * kStep);
  const auto driving = supervisor->take_axes_readings();
  EXPECT_GE(driving.size(), 9u);
  EXPECT_LE(driving.size(), 11u);
  ASSERT_FALSE(driving.empty());
  EXPECT_DOUBLE_EQ(driving.back().z, 1.0);

  vboard.VBoard_SetIgnition(0);
  run_for(kStep);
  supervisor->take_axes_readings();
  run_for(10 * kStep);
  EXPECT_TRUE(supervisor->take_axes_readings().empty()) << "parked and still";
  vboard.VBoard_SetAxes(0, 0, 704);
  run_for(kStep);
  EXPECT_EQ(supervisor->take_axes_readings().size(), 1u) << "parked, moved";

  config.fleet.acceleration = AccelerationReport::kOff;
  supervisor->reload(config);
  vboard.VBoard_SetIgnition(1);
  run_for(10 * kStep);
  EXPECT_TRUE(supervisor->take_axes_readings().empty()) << "the fleet reports no acceleration";
}

// A parked vehicle gives the fleet nothing: the axes read for the status at the start
// and with each voltage measurement are the vehicle at rest, not a movement. Only a
// movement does.
TEST_F(SupervisorTest, AParkedVehicleGivesTheFleetNoReadingsUntilItIsMoved) {
  config.fleet.enabled = true;
  config.fleet.acceleration = AccelerationReport::kSummary;
  config.board.voltage_interval = 500ms;
  vboard.VBoard_SetIgnition(0);
  start();
  run_for(3s);
  EXPECT_TRUE(supervisor->take_axes_readings().empty()) << "parked and still, through 6 voltage measurements";
  EXPECT_DOUBLE_EQ(status()["board"]["acceleration_g"]["z"].get<double>(), 1.0) << "the status has the axes";
  vboard.VBoard_SetAxes(0, 0, 704);
  run_for(kStep);
  EXPECT_EQ(supervisor->take_axes_readings().size(), 1u) << "parked, moved";
}

// The axes in g at the data format the sensor reports, the sensor switched to
// measuring on the first reading.
struct FormatCase {
  std::uint8_t format;
  std::int16_t z;
  double g;
};

class AccelerometerFormat : public SupervisorTest, public testing::WithParamInterface<FormatCase> {};

TEST_P(AccelerometerFormat, CountsAreConvertedToG) {
  vboard.VBoard_SetAccelRegister(0x31, GetParam().format);
  vboard.VBoard_SetAxes(0, 0, GetParam().z);
  const auto axes = board.acceleration();
  ASSERT_TRUE(axes) << board.last_error();
  EXPECT_DOUBLE_EQ(axes->z, GetParam().g);
  EXPECT_EQ(vboard.VBoard_GetAccelRegister(0x2D), 0x08);
}

INSTANTIATE_TEST_SUITE_P(Cases, AccelerometerFormat,
                         testing::Values(FormatCase{0x00, 256, 1.0},      // 10 bits, 2 g
                                         FormatCase{0x03, 256, 8.0},      // 10 bits, 16 g
                                         FormatCase{0x0B, 256, 1.0},      // full resolution, 16 g
                                         FormatCase{0x0B, -4096, -16.0},  // full resolution, 16 g
                                         FormatCase{0x04, 16384, 1.0},    // 10 bits left-justified
                                         FormatCase{0x0D, 16384, 2.0}));  // full, 4 g, left

// ---- Requests ---------------------------------------------------------------------------

// The requester's own words go with the fixed reason: in the event and in the last
// shutdown shown after the next start.
TEST_F(SupervisorTest, ARequestedShutdownHappensOnceWithItsText) {
  start();
  EXPECT_EQ(supervisor->request_shutdown("maintenance", "root"), std::nullopt) << "no start-up grace left";
  run_for(1s);
  EXPECT_EQ(runner.reasons, std::vector<std::string>{"requested"});
  EXPECT_EQ(last_detail("shutdown"), (json{{"reason", "requested"}, {"text", "maintenance"}}));
  supervisor->stop();
  start();
  EXPECT_EQ(status()["last_shutdown"]["reason"], "requested");
  EXPECT_EQ(status()["last_shutdown"]["text"], "maintenance");
}

}  // namespace

// An alarm is in the status until it is over, said in the log once however often its
// part raises it, and said again only when its words change.
TEST_F(SupervisorTest, AnAlarmShowsInTheStatusUntilItIsOverAndIsLoggedOncePerChange) {
  start();
  EXPECT_EQ(status()["alarms"], json::array());
  clock.set_wall_ms(1'790'000'000'000);
  Alarms& alarms = supervisor->alarms();
  log.clear();
  EXPECT_TRUE(alarms.raise("store", "the store is kept in memory", clock.wall_ms()));
  EXPECT_FALSE(alarms.raise("store", "the store is kept in memory", clock.wall_ms() + 5000));
  EXPECT_TRUE(alarms.raise("fleet", "the fleet is off", clock.wall_ms()));
  EXPECT_EQ(status()["alarms"],
            json::parse(R"([{"name": "store", "message": "the store is kept in memory", "since_ms": 1790000000000},
                            {"name": "fleet", "message": "the fleet is off", "since_ms": 1790000000000}])"));
  EXPECT_TRUE(alarms.clear("store"));
  EXPECT_FALSE(alarms.clear("store"));
  EXPECT_EQ(status()["alarms"].size(), 1u);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"alarm (store): the store is kept in memory",
                                                   "alarm (fleet): the fleet is off", "alarm (store) over"}));
}

}  // namespace quarneld
