// What the service reports of itself: the status quarnelctl shows and the fleet
// publishes from. Times ending in _ms are wall times (ms since 1970) unless they are
// durations (remaining_ms, interval_ms, ...). Its JSON: status_json.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarms.hpp"
#include "board.hpp"

namespace quarneld {

struct Status {
  struct PowerOffDelay {
    bool enabled = false;
    int index = 0;
    std::int64_t seconds = 0;
  };
  // The last good readings; none before the first.
  struct Board {
    std::optional<bool> ignition, battery_low;
    std::optional<int> voltage_mv, temperature_c;
    std::optional<Axes> acceleration_g;
    std::optional<bool> panic;
    std::optional<PowerOffDelay> power_off_delay;
  };
  // The first shutdown due, of all on their way.
  struct Countdown {
    std::string reason;
    std::int64_t delay_ms = 0;
    std::int64_t remaining_ms = 0;
    std::int64_t deadline_ms = 0;                // without holds
    std::optional<std::int64_t> held_until_ms;  // the ignition's countdown only
  };
  struct Client {
    std::string name;
    std::string user;  // who registered it
    std::int64_t interval_ms = 0;
    std::int64_t last_checkin_ms = 0;
    bool overdue = false;
  };
  struct Watchdog {
    bool enabled = false;
    int timeout_s = 0;
    std::int64_t clear_interval_ms = 0;
    bool clearing = false;
    std::uint64_t clear_failures = 0;  // clears that did not reach the board, ever
    std::vector<Client> clients;
  };
  struct Hold {
    std::string by;
    std::string user;  // who holds
    std::string reason;
    long pid = 0;
    std::int64_t until_ms = 0;
  };
  struct Conditions {
    bool over_temperature = false;
    bool battery_low = false;
  };
  struct LastShutdown {
    std::string reason;
    std::optional<std::string> text;  // a requested shutdown's words
    std::optional<std::int64_t> time_ms;
  };
  struct Events {
    std::int64_t last_seq = 0;
    std::uint64_t stored = 0;
    std::uint64_t dropped = 0;  // for the bound, ever
  };

  std::string state;  // running, grace, countdown, holding, shutting-down
  std::int64_t since_ms = 0;
  std::string config;  // the configuration file
  Board board;
  std::optional<Countdown> countdown;
  std::int64_t grace_remaining_ms = 0;
  Watchdog watchdog;
  std::vector<Hold> holds;
  Conditions conditions;
  std::optional<LastShutdown> last_shutdown;
  std::optional<Events> events;  // none while the store cannot be read
  std::vector<Alarm> alarms;
};

}  // namespace quarneld
