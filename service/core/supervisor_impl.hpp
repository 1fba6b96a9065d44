// The supervisor's state, shared by its parts: readings and conditions
// (supervisor_readings.cpp), the countdown, holds and shutdowns
// (supervisor_shutdown.cpp), the board's power-off delay, the watchdog and the
// records (supervisor_board.cpp), the status (supervisor_status.cpp) and the public
// members (supervisor.cpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "board_times.hpp"
#include "events.hpp"
#include "refusal_tally.hpp"
#include "supervisor.hpp"

namespace quarneld {

// How often a countdown in progress is saved, so a restart loses at most this much.
inline constexpr Ms kSaveEvery{30'000};
inline constexpr std::string_view kCountdownKey = "countdown";
inline constexpr std::string_view kLastShutdownKey = "last_shutdown";

inline Ms board_delay_time(int index) { return Ms{quarnel::times::kPowerOffDelaySeconds[index] * 1000LL}; }

// One reading of the board's values; a missing value failed, with the board's error.
struct Readings {
  template <class T>
  struct Value {
    std::optional<T> value;
    std::string error;
  };
  bool polled = false;
  bool measured = false;
  Ms polled_at{0};  // the steady time just before the poll's reads
  Value<bool> ignition, battery_low, panic;
  Value<int> temperature, voltage;
  Value<Motion> motion;
  bool axes_read = false;
  Value<Axes> axes;
  // The axes were read for a movement or while driving: the fleet's acceleration
  // report takes them. Readings for the status alone (at the start, with the voltage)
  // are the vehicle at rest and go nowhere else.
  bool for_fleet = false;
};

struct Supervisor::Impl {
  Impl(Config c, Board& b, EventStore& s, Clock& k, ShutdownRunner& r, SystemLog& l)
      : config(std::move(c)), board(b), store(s), clock(k), runner(r), log(l), alarms(l) {}

  // Locks: board_mutex (the board, and a run of the loop) before mutex (the state);
  // requests take mutex only, so a slow reading never holds them up.
  Config config;
  Board& board;
  EventStore& store;
  Clock& clock;
  ShutdownRunner& runner;
  SystemLog& log;
  Alarms alarms;
  RefusalTally refusals;
  std::mutex board_mutex;
  std::mutex mutex;
  std::function<void()> wake;

  // The last good readings, and which readings fail now (said once in the log).
  std::optional<bool> ignition, battery_low, panic;
  std::optional<int> temperature, voltage;
  std::optional<Axes> axes;
  std::optional<PowerOffDelay> board_delay;
  std::map<std::string, Ms> failing;  // since when (steady), while failing
  bool delay_agreed = false;
  std::string timing_warning;  // the last said, so that it is said once per change

  std::int64_t started_wall = 0;
  Ms grace_end{0};
  Ms next_poll{0}, next_voltage{0}, next_clear{0}, next_save{0};

  // The ignition countdown: spent_base of it had passed at steady_base.
  struct Countdown {
    std::int64_t started_wall;
    Ms spent_base;
    Ms steady_base;
  };
  std::optional<Countdown> countdown;
  // When the last poll that read the ignition on began; none while it has not been
  // read on since the start.
  std::optional<Ms> ignition_on_polled;

  // Conditions: since when the temperature is over its limit (until it falls below
  // the limit less the hysteresis), the battery low (until it reads OK for ok_for).
  std::optional<Ms> hot_since, low_since, ok_since;
  std::optional<Ms> last_acceleration;
  std::vector<AxesReading> readings;  // for the fleet, until it takes them
  static constexpr std::size_t kReadingsKept = 10000;
  static bool fleet_samples_axes(const Config& c) {
    return c.fleet.enabled && c.fleet.acceleration != AccelerationReport::kOff && c.acceleration.enabled;
  }

  bool watchdog_running = false;
  int watchdog_index = 0;
  // Clears that did not reach the board: ever, and in a row now.
  static constexpr Ms kClearRetry{1000};
  static constexpr std::string_view kWatchdogAlarm = "watchdog";
  static constexpr std::string_view kShutdownAlarm = "shutdown";  // a failed action, until one works
  std::uint64_t clear_failures = 0;
  std::uint64_t clears_failing = 0;
  bool missed = false;  // a watched client missed: the watchdog is not cleared again
  struct Client {
    std::string user;  // who registered it
    Ms interval;
    Ms last;
    std::int64_t last_wall;
    bool missed = false;
  };
  std::map<std::string, Client> clients;

  struct Hold {
    std::string user;  // who holds
    std::string reason;
    long pid;
    Ms start;
    Ms until;
  };
  std::map<std::string, Hold> holds;

  std::optional<std::string> requested;  // a shutdown request's text
  bool shut_down = false;                // the action has started the shutdown
  std::optional<Ms> retry_at;            // after a failed action
  Ms failed_at{0};                       // when the action last failed
  nlohmann::json last_shutdown = nullptr;

  // The shutdown action runs on a thread of its own (`action`), so the loop goes on
  // clearing the watchdog and answering requests meanwhile. `acting` from its start
  // until its outcome is taken in; the thread hands the outcome over under `mutex`
  // (`acted`, `action_ended`) and wakes the loop.
  struct Acted {
    std::string reason;
    ShutdownOutcome outcome;
    std::string error;
  };
  bool acting = false;
  std::optional<Acted> acted;
  std::condition_variable action_ended;

  // ---- Records (supervisor_board.cpp) ----------------------------------------------
  // `states`: changes of the saved state that must land with the event or not at all.
  void record(const EventKind& kind, const nlohmann::json& detail, std::initializer_list<StateChange> states = {});
  void set_state(std::string_view key, const nlohmann::json& value);
  void erase_state(std::string_view key);
  nlohmann::json saved_state(std::string_view key);
  std::int64_t wall_at(Ms now, Ms t) const { return clock.wall_ms() + (t - now).count(); }

  // ---- The board's power-off delay (supervisor_board.cpp) --------------------------
  static Ms needed_delay(const Config& c);
  static int index_for(const Config& c);
  static void check_agreeable(const Config& c);
  // Reads the board's setting and, when it does not outlast the delay and the
  // shutdown, sets the shortest one that does (a 500 ms commit, only when needed).
  // Called with board_mutex held; takes mutex for its records.
  void agree_board_delay(const Config& c);
  // When the board cuts the power after the ignition went off: its setting, or the
  // one this configuration would have set while it cannot be read.
  Ms power_cut_after() const;
  // Says in the log (once per change) what of the configuration the board's power cut
  // leaves no room for: a start-up grace, or a poll interval, longer than its
  // power-off delay less the shutdown's duration. Called with mutex held.
  void check_timing(const Config& c);

  // ---- Watchdog (supervisor_board.cpp) ---------------------------------------------
  void apply_watchdog(const Config& c, Ms now);
  // Called with board_mutex held.
  void clear_watchdog_if_due(Ms now);
  // The alarm "board-lock" while the board I/O library's calls keep being refused its
  // lock.
  static constexpr std::string_view kBoardLockAlarm = "board-lock";
  void check_board_lock();

  // ---- Readings and conditions (supervisor_readings.cpp) ---------------------------
  void note_failure(const std::string& what, bool good, const std::string& error);
  template <class T>
  Readings::Value<T> take(std::optional<T> value);
  // Called with board_mutex held and mutex not held.
  Readings read_board(bool poll, bool measure, bool acceleration);
  template <class T>
  void keep(const char* what, const Readings::Value<T>& v, std::optional<T>& last);
  // Called with both locks held.
  void apply(const Readings& r, Ms now);
  // `was`: the ignition as last read, none at the first reading; `polled_at`: when
  // the poll that read `on` began.
  void on_ignition(bool on, std::optional<bool> was, Ms polled_at, Ms now);
  // The earliest the ignition may have gone off, seen off by the poll at `now`.
  Ms off_since(Ms now) const;
  void on_panic(bool latched, bool was);
  void on_temperature(int celsius, Ms now);
  void on_battery(bool low, Ms now);
  void on_motion(const Motion& m, const std::optional<Axes>& after, Ms now);

  // ---- The countdown, holds and shutdowns (supervisor_shutdown.cpp) ----------------
  Ms spent(Ms now) const { return countdown->spent_base + (now - countdown->steady_base); }
  // The countdown of an ignition that went off at `since` (steady), seen at `now`.
  void start_countdown(Ms now, Ms since);
  void cancel_countdown();
  void save_countdown(Ms now);
  std::optional<Countdown> saved_countdown(Ms now);
  // With the ignition off, the last moment a shutdown can start and still be done
  // when the board cuts the power: the cut less the shutdown's duration (steady).
  Ms power_cut() const;
  // The start-up grace's end, or that last moment when it comes first.
  Ms grace_until() const;
  // The ignition shutdown's own time: the delay's end, or the power cut if earlier.
  Ms ignition_due(Ms now) const;
  // The latest hold, never past the power cut; none without holds.
  std::optional<Ms> held_until() const;
  Ms ignition_shutdown_at(Ms now) const;

  struct Pending {
    std::string_view reason;
    Ms delay;
    Ms at;
  };
  // Every shutdown on its way, the first due first.
  std::vector<Pending> pending(Ms now) const;
  Ms earliest_start(Ms at) const;
  void end_hold(const std::string& by, const Hold& h, Ms now);
  // Records the shutdown and starts its action.
  void shut_down_for(std::string_view why, Ms now);
  // The action's outcome, once it has one: the shutdown on its way, or a failure to
  // record and retry. Called with mutex held.
  void take_action_outcome(Ms now);
  // Waits up to `at_most` for the action, if one runs, to hand its outcome over: true
  // when an outcome waits to be taken in. Called with mutex not held.
  bool wait_for_action(Ms at_most);
  // Called with both locks held.
  void tick(Ms now);
  // When the loop runs later than it planned by more than kStallSlack (the process was
  // stopped, the machine suspended or starved), the time it lost is not counted
  // against the watched clients: they could not be heard meanwhile. Called with both
  // locks held, first in a run.
  static constexpr Ms kStallSlack{2000};
  std::optional<Ms> planned_run;
  void forgive_stall(Ms now);
  Ms next_due(Ms now) const;

  // ---- Status (supervisor_status.cpp) -----------------------------------------------
  std::string state(Ms now) const;
  Status status(Ms now) const;

  // Last, so it is joined before the state it hands its outcome to goes.
  std::jthread action;
};

}  // namespace quarneld
