// The service's configuration: a TOML file, read and checked completely before any
// of it is used. Every duration is written with its unit ("250ms", "30s", "5min",
// "2h"), so tests can run any delay in milliseconds.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "durations.hpp"
#include "quarneld/broker_address.hpp"

namespace quarneld {

enum class WatchdogOnStop { kDisable, kLeaveRunning };
enum class ShutdownAction { kLogind, kCommand, kWindows };
enum class AccelerationReport { kSummary, kRaw, kOff };

struct Config {
  std::filesystem::path source;  // the file it came from, for messages

  struct Board {
    Ms poll_interval{1000};       // [board] poll_interval: 50ms .. 60s
    Ms voltage_interval{60000};   // [board] voltage_interval: 1s .. 24h (each measurement ~50 ms)
    bool operator==(const Board&) const = default;
  } board;

  struct Ignition {
    Ms shutdown_delay{5 * 60 * 1000};  // [ignition] shutdown_delay: 0 .. 1440min
    Ms startup_grace{2 * 60 * 1000};   // [ignition] startup_grace: 0 .. 60min, counted from boot
    Ms shutdown_duration{60 * 1000};   // [ignition] shutdown_duration: 1s .. 30min, how long the
                                       // system takes from the shutdown action to power off
    bool manage_board_delay = true;    // [ignition] manage_board_delay
    bool operator==(const Ignition&) const = default;
  } ignition;

  struct Watchdog {
    bool enabled = false;                             // [watchdog] enabled
    int timeout_index = 6;                            // [watchdog] timeout: one of 1s 2s 4s .. 256s
    Ms clear_interval{16000};                         // [watchdog] clear_interval: 100ms .. timeout/2
                                                      //   (default: timeout/4)
    WatchdogOnStop on_stop = WatchdogOnStop::kDisable;  // [watchdog] on_stop: "disable" | "leave-running"
    Ms client_interval_max{60 * 60 * 1000};           // [watchdog] client_interval_max: 100ms .. 24h
    bool operator==(const Watchdog&) const = default;
  } watchdog;

  struct Holds {
    Ms max{30 * 60 * 1000};  // [holds] max: 1s .. 1440min, longest hold one request may ask
    bool operator==(const Holds&) const = default;
  } holds;

  struct Temperature {
    bool enabled = true;      // [temperature] enabled
    int shutdown_above = 85;  // [temperature] shutdown_above: degrees C, 30 .. 125
    int hysteresis = 5;       // [temperature] hysteresis: degrees C, 1 .. 30
    Ms for_time{60 * 1000};   // [temperature] for: 0 .. 60min
    bool operator==(const Temperature&) const = default;
  } temperature;

  struct Battery {
    bool enabled = true;        // [battery] enabled
    Ms low_for{5 * 60 * 1000};  // [battery] low_for: 0 .. 24h
    Ms ok_for{30 * 1000};       // [battery] ok_for: 0 .. 60min, "OK" this long ends a low period
    bool operator==(const Battery&) const = default;
  } battery;

  struct Panic {
    bool clear = true;  // [panic] clear: clear the latch after recording the press
    bool operator==(const Panic&) const = default;
  } panic;

  struct Acceleration {
    bool enabled = true;      // [acceleration] enabled
    double threshold = 1.5;   // [acceleration] threshold: g, 0.1 .. 15.9, change on an axis from rest
    Ms quiet{5000};           // [acceleration] quiet: 0 .. 10min, no second event within it
    bool operator==(const Acceleration&) const = default;
  } acceleration;

  struct Events {
    std::filesystem::path store;  // [events] store (default: platform state folder)
    int max_events = 10000;       // [events] max_events: 100 .. 10000000
    bool operator==(const Events&) const = default;
  } events;

  struct Interface {
    std::string endpoint;  // [interface] socket (Linux path) or pipe (Windows \\.\pipe\name)
    std::string group;     // [interface] group: may register, hold and request besides root/admins
    bool operator==(const Interface&) const = default;
  } interface;

  struct Shutdown {
    ShutdownAction action;             // [shutdown] action: "logind" | "command" (Linux),
                                       //   "windows" | "command" (Windows)
    std::vector<std::string> command;  // [shutdown] command: argv list, first entry absolute
    Ms retry{60 * 1000};               // [shutdown] retry: 1s .. 1h, after a failed action
    bool operator==(const Shutdown&) const = default;
  } shutdown;

  struct Fleet {
    bool enabled = false;                 // [fleet] enabled
    std::string vehicle_id;               // [fleet] vehicle_id: 1..64 of A-Z a-z 0-9 . _ -
    std::string prefix = "quarnel/fleet"; // [fleet] prefix: topic levels of the same characters
    std::vector<BrokerAddress> brokers;   // [fleet] brokers: 1..8 "mqtts://host[:port]"
    std::filesystem::path ca_file;        // [fleet] ca_file: the CA the brokers' certificates chain to
    std::filesystem::path client_cert;    // [fleet] client_cert and client_key: both or neither
    std::filesystem::path client_key;     //   (the key readable by the service's user only)
    std::string username;                 // [fleet] username
    std::filesystem::path password_file;  // [fleet] password_file: readable by the service's user only
    Ms keepalive{60 * 1000};              // [fleet] keepalive: 5s .. 20min
    Ms connect_timeout{10 * 1000};        // [fleet] connect_timeout: 1s .. 5min, to connect and take the online message
    Ms heartbeat{5 * 60 * 1000};          // [fleet] heartbeat: 10s .. 24h, state at least this often
    AccelerationReport acceleration = AccelerationReport::kSummary;  // [fleet] acceleration
    Ms acceleration_interval{60 * 1000};  // [fleet] acceleration_interval: 1s .. 24h
    int replay_rate = 50;                 // [fleet] replay_rate: stored messages a second, 1 .. 100000
    Ms reconnect_min{1000};               // [fleet] reconnect_min: 100ms .. 10min
    Ms reconnect_max{5 * 60 * 1000};      // [fleet] reconnect_max: reconnect_min .. 1h
    int store_max_messages = 100'000;     // [fleet] store_max_messages: 100 .. 10000000
    int store_max_megabytes = 64;         // [fleet] store_max_megabytes: 1 .. 4096
    Ms store_max_age{7LL * 24 * 3600 * 1000};  // [fleet] store_max_age: 1min .. 8760h
    bool operator==(const Fleet&) const = default;
  } fleet;

  // Whether a reload changes anything (source included).
  bool operator==(const Config&) const = default;
};

// The defaults of this platform (endpoint, store, action).
Config default_config();

// Reads and checks the file. Either a config, or every error found, each naming its
// key, its value and what is allowed, e.g.
//   "[ignition] shutdown_delay = \"25h\": must be from 0s to 1440min"
struct ConfigResult {
  std::optional<Config> config;
  std::vector<std::string> errors;
};
// load_config also checks the files the configuration names (the fleet's
// certificates and secrets: present, and the secrets private to this user).
ConfigResult load_config(const std::filesystem::path& file);
ConfigResult parse_config(std::string_view text, const std::filesystem::path& source);

}  // namespace quarneld
