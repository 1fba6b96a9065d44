// The configuration file: durations, every key's reading, and the errors a bad file
// gets, each naming its key, its value and what is allowed.
#include "config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "private_file.hpp"

namespace quarneld {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Errors = std::vector<std::string>;

Errors errors_of(std::string_view text) { return parse_config(text, "test.toml").errors; }

TEST(Duration, ParsesANumberWithItsUnit) {
  struct Case {
    std::string_view text;
    std::optional<Ms> ms;
  };
  const Case cases[] = {
      {"250ms", 250ms},  {"0s", 0ms},        {"30s", 30s},    {"5min", 5min},
      {"2h", 2h},        {"007s", 7s},       {"1440min", 24h},
      {"", {}},          {"5", {}},          {"s", {}},       {"5 s", {}},
      {" 5s", {}},       {"5s ", {}},        {"-5s", {}},     {"+5s", {}},
      {"1.5s", {}},      {"5m", {}},         {"5sec", {}},    {"5S", {}},
      {"1h30min", {}},   {"5d", {}},         {"99999999999999999999ms", {}},
      {"9223372036854775807h", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_duration(c.text), c.ms) << '"' << c.text << '"';
  }
}

TEST(Duration, FormatsInTheLargestExactUnitAndReadsBack) {
  struct Case {
    Ms ms;
    std::string_view text;
  };
  const Case cases[] = {{0ms, "0s"},      {250ms, "250ms"}, {1500ms, "1500ms"}, {90s, "90s"},
                        {5min, "5min"},   {90min, "90min"}, {2h, "2h"},         {24h, "24h"},
                        {3601s, "3601s"}, {1ms, "1ms"}};
  for (const Case& c : cases) {
    EXPECT_EQ(format_duration(c.ms), c.text);
    EXPECT_EQ(parse_duration(format_duration(c.ms)), c.ms);
  }
}

TEST(Config, AnEmptyFileGivesThePlatformDefaults) {
  const ConfigResult r = parse_config("", "empty.toml");
  ASSERT_TRUE(r.config) << r.errors.front();
  Config expected = default_config();
  expected.source = "empty.toml";
  EXPECT_EQ(*r.config, expected);
#if !defined(_WIN32)
  EXPECT_EQ(expected.interface.endpoint, "/run/quarnel/quarneld.sock");
  EXPECT_EQ(expected.events.store, "/var/lib/quarneld/events.db");
  EXPECT_EQ(expected.shutdown.action, ShutdownAction::kLogind);
#else
  EXPECT_EQ(expected.interface.endpoint, R"(\\.\pipe\quarneld)");
  EXPECT_EQ(expected.shutdown.action, ShutdownAction::kWindows);
#endif
}

TEST(Config, TheExampleFileHoldsTheDefaults) {
  const ConfigResult r = load_config(QUARNELD_EXAMPLE_CONFIG);
  ASSERT_TRUE(r.config) << ::testing::PrintToString(r.errors);
  Config expected = default_config();
  expected.source = QUARNELD_EXAMPLE_CONFIG;
  EXPECT_EQ(*r.config, expected);
}

// The keys whose values are paths of the platform (TOML literal strings keep
// backslashes as they stand).
#if defined(_WIN32)
constexpr const char* kStoreLine = R"(store = 'C:\srv\q\events.db')";
constexpr const char* kEndpointLine = R"(pipe = '\\.\pipe\q')";
constexpr const char* kCommandLine = R"(command = ['C:\tools\poweroff-now.exe', "-f", ""])";
constexpr const char* kStore = "C:\\srv\\q\\events.db";
constexpr const char* kEndpoint = "\\\\.\\pipe\\q";
constexpr const char* kCommand = "C:\\tools\\poweroff-now.exe";
#else
constexpr const char* kStoreLine = R"(store = "/srv/q/events.db")";
constexpr const char* kEndpointLine = R"(socket = "/run/q/q.sock")";
constexpr const char* kCommandLine = R"(command = ["/usr/sbin/poweroff-now", "-f", ""])";
constexpr const char* kStore = "/srv/q/events.db";
constexpr const char* kEndpoint = "/run/q/q.sock";
constexpr const char* kCommand = "/usr/sbin/poweroff-now";
#endif

TEST(Config, ReadsEveryKey) {
  const ConfigResult r = parse_config(R"(
[board]
poll_interval = "50ms"
voltage_interval = "24h"
[ignition]
shutdown_delay = "0s"
startup_grace = "60min"
shutdown_duration = "30min"
manage_board_delay = false
[watchdog]
enabled = true
timeout = "4s"
clear_interval = "2s"
on_stop = "leave-running"
client_interval_max = "100ms"
[holds]
max = "1s"
[temperature]
enabled = false
shutdown_above = 125
hysteresis = 30
for = "0s"
[battery]
enabled = false
low_for = "24h"
ok_for = "60min"
[panic]
clear = false
[acceleration]
enabled = false
threshold = 15.9
quiet = "10min"
[events]
)" + std::string(kStoreLine) + R"(
max_events = 10000000
[interface]
)" + kEndpointLine + R"(
group = "vehicle"
[shutdown]
action = "command"
)" + kCommandLine + R"(
retry = "1h"
)",
                                      "all.toml");
  ASSERT_TRUE(r.config) << ::testing::PrintToString(r.errors);
  const Config& c = *r.config;
  EXPECT_EQ(c.source, "all.toml");
  EXPECT_EQ(c.board.poll_interval, 50ms);
  EXPECT_EQ(c.board.voltage_interval, 24h);
  EXPECT_EQ(c.ignition.shutdown_delay, 0ms);
  EXPECT_EQ(c.ignition.startup_grace, 60min);
  EXPECT_EQ(c.ignition.shutdown_duration, 30min);
  EXPECT_FALSE(c.ignition.manage_board_delay);
  EXPECT_TRUE(c.watchdog.enabled);
  EXPECT_EQ(c.watchdog.timeout_index, 2);
  EXPECT_EQ(c.watchdog.clear_interval, 2s);
  EXPECT_EQ(c.watchdog.on_stop, WatchdogOnStop::kLeaveRunning);
  EXPECT_EQ(c.watchdog.client_interval_max, 100ms);
  EXPECT_EQ(c.holds.max, 1s);
  EXPECT_FALSE(c.temperature.enabled);
  EXPECT_EQ(c.temperature.shutdown_above, 125);
  EXPECT_EQ(c.temperature.hysteresis, 30);
  EXPECT_EQ(c.temperature.for_time, 0ms);
  EXPECT_FALSE(c.battery.enabled);
  EXPECT_EQ(c.battery.low_for, 24h);
  EXPECT_EQ(c.battery.ok_for, 60min);
  EXPECT_FALSE(c.panic.clear);
  EXPECT_FALSE(c.acceleration.enabled);
  EXPECT_EQ(c.acceleration.threshold, 15.9);
  EXPECT_EQ(c.acceleration.quiet, 10min);
  EXPECT_EQ(c.events.store, kStore);
  EXPECT_EQ(c.events.max_events, 10000000);
  EXPECT_EQ(c.interface.endpoint, kEndpoint);
  EXPECT_EQ(c.interface.group, "vehicle");
  EXPECT_EQ(c.shutdown.action, ShutdownAction::kCommand);
  EXPECT_EQ(c.shutdown.command, (std::vector<std::string>{kCommand, "-f", ""}));
  EXPECT_EQ(c.shutdown.retry, 1h);
}

TEST(Config, WatchdogClearIntervalFollowsTheTimeout) {
  struct Case {
    std::string_view text;
    int index;
    Ms clear;
  };
  const Case cases[] = {
      {"", 6, 16s},                                     // 64 s, a quarter of it
      {"timeout = \"1s\"", 0, 250ms},                   // a quarter of a changed timeout
      {"timeout = \"256s\"", 8, 64s},
      {"timeout = \"8000ms\"", 3, 2s},                  // any spelling of 8 s
      {"timeout = \"1s\"\nclear_interval = \"500ms\"", 0, 500ms},  // half: the most
      {"timeout = \"1s\"\nclear_interval = \"100ms\"", 0, 100ms},
  };
  for (const Case& c : cases) {
    const ConfigResult r = parse_config("[watchdog]\n" + std::string(c.text), "w.toml");
    ASSERT_TRUE(r.config) << c.text << ": " << ::testing::PrintToString(r.errors);
    EXPECT_EQ(r.config->watchdog.timeout_index, c.index) << c.text;
    EXPECT_EQ(r.config->watchdog.clear_interval, c.clear) << c.text;
  }
}

// One wrong thing each; the whole message, so that key, value and range are named.
TEST(Config, EachBadValueIsNamedWithItsKeyValueAndRange) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"[ignition]\nshutdown_delay = \"25h\"",
       "[ignition] shutdown_delay = \"25h\": must be from 0s to 1440min (line 2)"},
      {"[ignition]\nshutdown_delay = 300",
       "[ignition] shutdown_delay = 300: must be a duration with its unit (ms, s, min, h) from 0s "
       "to 1440min, such as \"12h\" (line 2)"},
      {"[ignition]\nshutdown_delay = \"5 min\"",
       "[ignition] shutdown_delay = \"5 min\": must be a duration with its unit (ms, s, min, h) "
       "from 0s to 1440min, such as \"12h\" (line 2)"},
      {"[ignition]\nshutdown_duration = \"0s\"",
       "[ignition] shutdown_duration = \"0s\": must be from 1s to 30min (line 2)"},
      {"[ignition]\nmanage_board_delay = \"yes\"",
       "[ignition] manage_board_delay = \"yes\": must be true or false (line 2)"},
      {"[board]\npoll_interval = \"49ms\"",
       "[board] poll_interval = \"49ms\": must be from 50ms to 60s (line 2)"},
      {"[board]\nvoltage_interval = \"25h\"",
       "[board] voltage_interval = \"25h\": must be from 1s to 24h (line 2)"},
      {"[watchdog]\ntimeout = \"60s\"",
       "[watchdog] timeout = \"60s\": must be one of 1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s "
       "(line 2)"},
      {"[watchdog]\ntimeout = \"4s\"\nclear_interval = \"3s\"",
       "[watchdog] clear_interval = \"3s\": must be from 100ms to 2s, half of [watchdog] timeout "
       "= \"4s\" (line 3)"},
      {"[watchdog]\nclear_interval = \"33s\"",
       "[watchdog] clear_interval = \"33s\": must be from 100ms to 32s, half of [watchdog] timeout "
       "= \"64s\" (line 2)"},
      {"[watchdog]\nclear_interval = \"50ms\"",
       "[watchdog] clear_interval = \"50ms\": must be from 100ms to 32s, half of [watchdog] "
       "timeout = \"64s\" (line 2)"},
      {"[watchdog]\non_stop = \"stop\"",
       "[watchdog] on_stop = \"stop\": must be \"disable\" or \"leave-running\" (line 2)"},
      {"[watchdog]\nclient_interval_max = \"2d\"",
       "[watchdog] client_interval_max = \"2d\": must be a duration with its unit (ms, s, min, h) "
       "from 100ms to 24h, such as \"12h\" (line 2)"},
      {"[holds]\nmax = \"1441min\"", "[holds] max = \"1441min\": must be from 1s to 1440min (line 2)"},
      {"[temperature]\nshutdown_above = 126",
       "[temperature] shutdown_above = 126: must be from 30 to 125 degrees C (line 2)"},
      {"[temperature]\nshutdown_above = 85.5",
       "[temperature] shutdown_above = 85.5: must be a whole number from 30 to 125 degrees C "
       "(line 2)"},
      {"[temperature]\nhysteresis = 0",
       "[temperature] hysteresis = 0: must be from 1 to 30 degrees C (line 2)"},
      {"[temperature]\nfor = \"61min\"",
       "[temperature] for = \"61min\": must be from 0s to 60min (line 2)"},
      {"[battery]\nok_for = \"2h\"", "[battery] ok_for = \"2h\": must be from 0s to 60min (line 2)"},
      {"[panic]\nclear = 1", "[panic] clear = 1: must be true or false (line 2)"},
      {"[acceleration]\nthreshold = 0.05",
       "[acceleration] threshold = 0.05: must be from 0.1 to 15.9 (g) (line 2)"},
      {"[acceleration]\nthreshold = 16",
       "[acceleration] threshold = 16: must be from 0.1 to 15.9 (g) (line 2)"},
      {"[acceleration]\nthreshold = nan",
       "[acceleration] threshold = nan: must be from 0.1 to 15.9 (g) (line 2)"},
      {"[acceleration]\nthreshold = \"2g\"",
       "[acceleration] threshold = \"2g\": must be a number from 0.1 to 15.9 (g) (line 2)"},
      {"[events]\nmax_events = 99",
       "[events] max_events = 99: must be from 100 to 10000000 (line 2)"},
      {"[events]\nmax_events = 10000001",
       "[events] max_events = 10000001: must be from 100 to 10000000 (line 2)"},
      {"[events]\nstore = \"events.db\"",
       "[events] store = \"events.db\": must be an absolute path (line 2)"},
      {"[interface]\ngroup = 7", "[interface] group = 7: must be a string (line 2)"},
#if !defined(_WIN32)
      {"[interface]\nsocket = \"quarneld.sock\"",
       "[interface] socket = \"quarneld.sock\": must be an absolute path of at most 107 bytes "
       "(line 2)"},
      {"[interface]\npipe = 'x'",
       "[interface] pipe = \"x\": is not used on this system; the local interface is [interface] "
       "socket (line 2)"},
      {"[shutdown]\naction = \"windows\"",
       "[shutdown] action = \"windows\": must be \"logind\" or \"command\" (line 2)"},
#endif
      {"[shutdown]\naction = \"command\"",
       "[shutdown] command is missing: action = \"command\" needs the program and its arguments, "
       "the program as an absolute path (line 1)"},
      {"[shutdown]\naction = \"command\"\ncommand = []",
       "[shutdown] command = []: action = \"command\" needs the program and its arguments, the "
       "program as an absolute path (line 3)"},
      {"[shutdown]\ncommand = [\"poweroff\", \"-f\"]",
       "[shutdown] command = [\"poweroff\", \"-f\"]: the first entry must be the program as an "
       "absolute path (line 2)"},
      {"[shutdown]\ncommand = \"/sbin/poweroff -f\"",
       "[shutdown] command = \"/sbin/poweroff -f\": must be a list of strings (line 2)"},
      {"[shutdown]\ncommand = [\"/sbin/poweroff\", 1]",
       "[shutdown] command = [\"/sbin/poweroff\", 1]: must be a list of strings (line 2)"},
      {"[shutdown]\nretry = \"0s\"", "[shutdown] retry = \"0s\": must be from 1s to 1h (line 2)"},
      {"[ignition]\nshutdown_dealy = \"5min\"",
       "unknown key [ignition] shutdown_dealy (did you mean shutdown_delay?) (line 2)"},
      {"[ignition]\ncolour = \"red\"", "unknown key [ignition] colour (line 2)"},
      {"[ignition.extra]\nx = 1", "unknown key [ignition] extra (line 1)"},
      {"[ignitoin]\nshutdown_delay = \"5min\"",
       "unknown table [ignitoin] (did you mean ignition?) (line 1)"},
      {"verbose = true", "unknown key verbose (line 1)"},
      {"ignition = 5", "ignition = 5: must be the table [ignition] (line 1)"},
      {"[[board]]\npoll_interval = \"1s\"",
       "board = [{...}]: must be the table [board] (line 1)"},
      {"[ignition]\nshutdown_delay = \"1080min\"",
       "[ignition] shutdown_delay = \"1080min\" and shutdown_duration = \"1min\": together must be at "
       "most 18h, the board's longest power-off delay (line 2)"},
      {"[ignition]\nshutdown_delay = \"1000min\"\n[holds]\nmax = \"80min\"",
       "[holds] max = \"80min\": must be at most 79min, so that with [ignition] shutdown_delay = "
       "\"1000min\" and shutdown_duration = \"1min\" a hold ends before the board's longest "
       "power-off delay (18h) (line 4)"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = parse_config(c.text, "bad.toml");
    EXPECT_FALSE(r.config) << c.text;
    EXPECT_EQ(r.errors, Errors{std::string(c.error)}) << c.text;
  }
}

TEST(Config, EveryErrorOfTheFileIsReportedInTheFilesOrder) {
  const Errors errors = errors_of(R"([watchdog]
on_stop = "never"
[ignition]
shutdown_delay = "2d"
startup_grace = "5min"
shutdown_dealy = "5min"
[temperature]
shutdown_above = 20
)");
  EXPECT_EQ(errors, (Errors{
                        "[watchdog] on_stop = \"never\": must be \"disable\" or \"leave-running\" "
                        "(line 2)",
                        "[ignition] shutdown_delay = \"2d\": must be a duration with its unit (ms, "
                        "s, min, h) from 0s to 1440min, such as \"12h\" (line 4)",
                        "unknown key [ignition] shutdown_dealy (did you mean shutdown_delay?) "
                        "(line 6)",
                        "[temperature] shutdown_above = 20: must be from 30 to 125 degrees C "
                        "(line 8)",
                    }));
}

TEST(Config, SyntaxErrorsGiveTheLineAndColumn) {
  struct Case {
    std::string_view text;
    std::string_view where;
  };
  const Case cases[] = {
      {"[ignition]\nshutdown_delay = \"5min\"\nshutdown_delay = \"6min\"\n", "(line 3, column"},
      {"[ignition]\n[board]\n[ignition]\n", "(line 3, column 1)"},
      {"[ignition]\nshutdown_delay = \"5min\n", "(line 2, column"},
      {"[ignition\n", "(line 1, column"},
      {"[board]\npoll_interval = 1s\n", "(line 2, column"},
  };
  for (const Case& c : cases) {
    const Errors errors = errors_of(c.text);
    ASSERT_EQ(errors.size(), 1u) << c.text;
    EXPECT_EQ(errors[0].rfind("syntax error: ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.where), std::string::npos) << errors[0];
  }
}

// Absolute paths of this system in a test's text: "/etc/..." becomes "C:/etc/..." on
// Windows.
std::string on_this_system(std::string text) {
#if defined(_WIN32)
  for (std::size_t at = text.find("\"/etc/"); at != std::string::npos; at = text.find("\"/etc/", at + 3)) {
    text.insert(at + 1, "C:");
  }
  if (text.starts_with("/etc/")) text.insert(0, "C:");
#endif
  return text;
}

TEST(Config, ReadsTheFleetAndItsBrokers) {
  const ConfigResult r = parse_config(on_this_system(R"([fleet]
enabled = true
vehicle_id = "bus-0042"
prefix = "acme/vehicles"
brokers = ["mqtts://broker-a.example.net", "mqtts://10.1.2.3:9883", "mqtts://[fd00::17]:8884"]
ca_file = "/etc/quarnel/fleet-ca.pem"
client_cert = "/etc/quarnel/bus.crt"
client_key = "/etc/quarnel/bus.key"
username = "bus-0042"
password_file = "/etc/quarnel/fleet-password"
keepalive = "30s"
connect_timeout = "3s"
heartbeat = "1min"
acceleration = "raw"
acceleration_interval = "10s"
replay_rate = 5000
reconnect_min = "500ms"
reconnect_max = "2min"
store_max_messages = 1000
store_max_megabytes = 8
store_max_age = "48h"
)"),
                                      "fleet.toml");
  ASSERT_TRUE(r.config) << ::testing::PrintToString(r.errors);
  const Config::Fleet& f = r.config->fleet;
  EXPECT_TRUE(f.enabled);
  EXPECT_EQ(f.vehicle_id, "bus-0042");
  EXPECT_EQ(f.prefix, "acme/vehicles");
  EXPECT_EQ(f.brokers, (std::vector<BrokerAddress>{{true, "broker-a.example.net", 8883},
                                                   {true, "10.1.2.3", 9883},
                                                   {true, "fd00::17", 8884}}));
  // Plain MQTT to a local broker, without login.
  const ConfigResult local =
      parse_config("[fleet]\nbrokers = [\"mqtt://127.0.0.1\", \"mqtt://localhost:884\", \"mqtt://[::1]\"]", "local.toml");
  ASSERT_TRUE(local.config) << ::testing::PrintToString(local.errors);
  EXPECT_EQ(local.config->fleet.brokers,
            (std::vector<BrokerAddress>{{false, "127.0.0.1", 1883}, {false, "localhost", 884}, {false, "::1", 1883}}));
  // Each as the client and the log name it, which reads back to the same address.
  std::vector<BrokerAddress> all = f.brokers;
  all.insert(all.end(), local.config->fleet.brokers.begin(), local.config->fleet.brokers.end());
  for (const BrokerAddress& b : all) {
    BrokerAddress again;
    EXPECT_EQ(parse_broker(b.url(), again, "-"), std::nullopt) << b.url();
    EXPECT_EQ(again, b) << b.url();
  }
  EXPECT_EQ(f.brokers[2].url(), "mqtts://[fd00::17]:8884");
  EXPECT_EQ(local.config->fleet.brokers[2].url(), "mqtt://[::1]:1883");
  EXPECT_EQ(f.ca_file, fs::path(on_this_system("/etc/quarnel/fleet-ca.pem")));
  EXPECT_EQ(f.client_key, fs::path(on_this_system("/etc/quarnel/bus.key")));
  EXPECT_EQ(f.password_file, fs::path(on_this_system("/etc/quarnel/fleet-password")));
  EXPECT_EQ(f.username, "bus-0042");
  EXPECT_EQ(f.keepalive, 30s);
  EXPECT_EQ(f.connect_timeout, 3s);
  EXPECT_EQ(f.heartbeat, 1min);
  EXPECT_EQ(f.acceleration, AccelerationReport::kRaw);
  EXPECT_EQ(f.acceleration_interval, 10s);
  EXPECT_EQ(f.replay_rate, 5000);
  EXPECT_EQ(f.reconnect_min, 500ms);
  EXPECT_EQ(f.reconnect_max, 2min);
  EXPECT_EQ(f.store_max_messages, 1000);
  EXPECT_EQ(f.store_max_megabytes, 8);
  EXPECT_EQ(f.store_max_age, 48h);
}

TEST(Config, FleetMistakesAreNamed) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  const Case cases[] = {
      {"vehicle_id = \"bus/42\"", "[fleet] vehicle_id = \"bus/42\": must be 1 to 64 of the characters A-Z a-z 0-9 . _ - (line 2)"},
      {"prefix = \"acme//v\"", "[fleet] prefix = \"acme//v\": must be topic levels separated by /, each of the "
                                "characters A-Z a-z 0-9 . _ - (no wildcards, no empty level), at most 128 in all (line 2)"},
      {"prefix = \"acme/#\"", "[fleet] prefix = \"acme/#\": must be topic levels separated by /, each of the "
                               "characters A-Z a-z 0-9 . _ - (no wildcards, no empty level), at most 128 in all (line 2)"},
      {"brokers = []", "[fleet] brokers = []: must list 1 to 8 brokers, tried in turn (line 2)"},
      {"brokers = [\"https://b.example.net\"]",
       "[fleet] brokers = [\"https://b.example.net\"]: \"https://b.example.net\" must start with mqtts:// (TLS) or "
       "mqtt:// (plain, this machine only) (line 2)"},
      // The refusal shows the password masked, however it is written.
      {"brokers = [\"mqtts://bus:secret@b.example.net\"]",
       "[fleet] brokers = [\"mqtts://bus:***@b.example.net\"]: \"mqtts://bus:***@b.example.net\" must not "
       "carry a user name or password: use [fleet] username and password_file (line 2)"},
      {"brokers = [\"mqtt://127.0.0.1\", \"mqtts://bus:se/cr@t@b.example.net:8883\"]",
       "[fleet] brokers = [\"mqtt://127.0.0.1\", \"mqtts://bus:***@b.example.net:8883\"]: "
       "\"mqtts://bus:***@b.example.net:8883\" must not carry a user name or password: use [fleet] username and "
       "password_file (line 2)"},
      {"brokers = [\"mqtts://bus@b.example.net\"]",
       "[fleet] brokers = [\"mqtts://bus@b.example.net\"]: \"mqtts://bus@b.example.net\" must not carry a user "
       "name or password: use [fleet] username and password_file (line 2)"},
      {"brokers = [\"mqtts://bus:secret@b.example.net\", 7]",
       "[fleet] brokers = [\"mqtts://bus:***@b.example.net\", 7]: must be a list of strings (line 2)"},
      {"brokers = [\"mqtt://b.example.net\"]",
       "[fleet] brokers = [\"mqtt://b.example.net\"]: \"mqtt://b.example.net\" uses mqtt:// (no TLS) to another "
       "machine; use mqtts://, or mqtt:// only to 127.0.0.1, localhost or [::1] (line 2)"},
      {"brokers = [\"mqtts://b.example.net:0\"]",
       "[fleet] brokers = [\"mqtts://b.example.net:0\"]: \"mqtts://b.example.net:0\" has a port that is not 1 to "
       "65535 (line 2)"},
      {"brokers = [\"mqtts://b.example.net:\"]",
       "[fleet] brokers = [\"mqtts://b.example.net:\"]: \"mqtts://b.example.net:\" has a port that is not 1 to "
       "65535 (line 2)"},
      {"brokers = [\"mqtts://b.example.net/x\"]",
       "[fleet] brokers = [\"mqtts://b.example.net/x\"]: \"mqtts://b.example.net/x\" must be mqtts://host or "
       "mqtts://host:port (a host name or address, nothing after the port) (line 2)"},
      {"brokers = [\"mqtts://[fd00::1\"]",
       "[fleet] brokers = [\"mqtts://[fd00::1\"]: \"mqtts://[fd00::1\" has an IPv6 address without its closing ] "
       "(line 2)"},
      {"enabled = true\nbrokers = [\"mqtt://localhost\"]",
       "[fleet] vehicle_id is missing: the fleet tells its vehicles apart by it (line 2)"},
      {"enabled = true\nvehicle_id = \"v1\"",
       "[fleet] brokers is missing: the fleet needs at least one broker to publish to (line 2)"},
      {"brokers = [\"mqtts://b.example.net\"]",
       "[fleet] ca_file is missing: the certificates of mqtts:// brokers are checked against it (line 2)"},
      {"client_cert = \"/etc/c.pem\"",
       "[fleet] client_cert and client_key: give both (the certificate and its private key) or neither (line 2)"},
      // No secret over plain MQTT, to any broker of the list.
      {"brokers = [\"mqtts://b.example.net\", \"mqtt://127.0.0.1\"]\nca_file = \"/etc/ca.pem\"\nusername = \"bus\"\n"
       "password_file = \"/etc/p\"",
       "[fleet] password_file: mqtt://127.0.0.1:1883 is plain MQTT, which must carry no password: use mqtts://, or "
       "mqtt:// to a local broker that bridges to the fleet's and takes no login (line 5)"},
      {"brokers = [\"mqtt://localhost:884\"]\nclient_cert = \"/etc/c.pem\"\nclient_key = \"/etc/c.key\"",
       "[fleet] client_cert and client_key: mqtt://localhost:884 is plain MQTT, which must carry no client "
       "certificate: use mqtts://, or mqtt:// to a local broker that bridges to the fleet's and takes no login (line 3)"},
      {"password_file = \"/etc/p\"", "[fleet] username is missing: password_file is the password of a user (line 2)"},
      {"password_file = \"p.txt\"", "[fleet] password_file = \"p.txt\": must be an absolute path (line 2)"},
      {"reconnect_min = \"1min\"\nreconnect_max = \"30s\"",
       "[fleet] reconnect_max = \"30s\": must be at least reconnect_min = \"1min\" (line 3)"},
      {"replay_rate = 0", "[fleet] replay_rate = 0: must be from 1 to 100000 messages a second (line 2)"},
      {"store_max_megabytes = 5000", "[fleet] store_max_megabytes = 5000: must be from 1 to 4096 (line 2)"},
      {"acceleration = \"stream\"",
       "[fleet] acceleration = \"stream\": must be \"summary\", \"raw\" or \"off\" (line 2)"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = parse_config(on_this_system("[fleet]\n" + std::string(c.text)), "bad.toml");
    EXPECT_FALSE(r.config) << c.text;
    EXPECT_EQ(r.errors, Errors{on_this_system(std::string(c.error))}) << c.text;
  }
}

class ConfigFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    folder_ = fs::temp_directory_path() / ("quarneld-config-" + std::to_string(rd()));
    quarnel::test::make_private_folder(folder_);
  }
  void TearDown() override { fs::remove_all(folder_); }
  fs::path folder_;
};

TEST_F(ConfigFile, IsReadFromDiskAndAMissingOneIsNamed) {
  const fs::path file = folder_ / "quarneld.toml";
  std::ofstream(file) << "[holds]\nmax = \"10min\"\n";
  const ConfigResult good = load_config(file);
  ASSERT_TRUE(good.config) << ::testing::PrintToString(good.errors);
  EXPECT_EQ(good.config->holds.max, 10min);
  EXPECT_EQ(good.config->source, file);
  // An empty file is a valid one: every default.
  const fs::path empty = folder_ / "empty.toml";
  std::ofstream{empty};
  const ConfigResult defaults = load_config(empty);
  ASSERT_TRUE(defaults.config) << ::testing::PrintToString(defaults.errors);
  EXPECT_EQ(defaults.config->holds.max, default_config().holds.max);

  struct Case {
    fs::path file;
    std::string error;
  };
  const Case cases[] = {
      {folder_ / "missing.toml", "cannot read " + (folder_ / "missing.toml").string() +
                                     ": No such file or directory"},
      {folder_, "cannot read " + folder_.string() + ": it is a folder"},
  };
  for (const Case& c : cases) {
    const ConfigResult r = load_config(c.file);
    EXPECT_FALSE(r.config);
    EXPECT_EQ(r.errors, Errors{c.error});
  }
}

void write_file(const fs::path& file, bool only_mine) { quarnel::test::write_private_file(file, "x\n", only_mine); }

// The files an enabled fleet names are there, and its secrets are private.
TEST_F(ConfigFile, TheFleetsFilesAreCheckedAndItsSecretsMustBePrivate) {
  const fs::path ca = folder_ / "ca.pem";
  const fs::path key = folder_ / "bus.key";
  const fs::path password = folder_ / "password";
  write_file(ca, false);
  write_file(key, true);
  write_file(password, true);
  const fs::path config = folder_ / "quarneld.toml";
  const auto write = [&](const fs::path& ca_file) {
    std::ofstream(config) << "[fleet]\nenabled = true\nvehicle_id = \"bus-1\"\n"
                          << "brokers = [\"mqtts://broker.example.net\"]\n"
                          << "ca_file = " << ::testing::PrintToString(ca_file.string()) << "\n"
                          << "client_cert = " << ::testing::PrintToString(ca.string()) << "\n"
                          << "client_key = " << ::testing::PrintToString(key.string()) << "\n"
                          << "username = \"bus-1\"\n"
                          << "password_file = " << ::testing::PrintToString(password.string()) << "\n";
  };
  write(ca);
  const ConfigResult good = load_config(config);
  EXPECT_TRUE(good.config) << ::testing::PrintToString(good.errors);

  write_file(key, false);
  write(folder_ / "missing.pem");
  const ConfigResult bad = load_config(config);
  EXPECT_FALSE(bad.config);
  ASSERT_EQ(bad.errors.size(), 2u) << ::testing::PrintToString(bad.errors);
#if defined(_WIN32)
  EXPECT_EQ(bad.errors[0].rfind("[fleet] ca_file = \"" + (folder_ / "missing.pem").string() + "\": ", 0), 0u)
      << bad.errors[0];
  EXPECT_EQ(bad.errors[1], "[fleet] client_key = \"" + key.string() +
                               "\": Everyone may read it: give read rights to SYSTEM, the Administrators "
                               "and the service's account only");
#else
  EXPECT_EQ(bad.errors[0], "[fleet] ca_file = \"" + (folder_ / "missing.pem").string() + "\": No such file or directory");
  EXPECT_EQ(bad.errors[1], "[fleet] client_key = \"" + key.string() +
                               "\": others may read or change it (mode 0644): chmod 600 it");
#endif
  // A fleet that is not enabled reads no files.
  std::ofstream(config) << on_this_system("[fleet]\nca_file = \"/etc/nowhere/ca.pem\"\n");
  EXPECT_TRUE(load_config(config).config);
}

}  // namespace
}  // namespace quarneld
