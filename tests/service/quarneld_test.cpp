// quarneld as users run it: the program on the test's virtual board, asked through
// its socket (Windows: its pipe; the program runs in a console) and through
// quarnelctl, stopped and started again, with a stand-in for the system's shutdown.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include "dynamic_library.hpp"
#include "quarneld/local_client.hpp"
#include "private_file.hpp"
#if defined(QUARNELD_TEST_FLEET)
#include <sqlite3.h>

#include "config.hpp"
#include "mqtt_broker.hpp"
#include "quarneld/secret_file.hpp"
#endif
#include "process.hpp"
#include "unwritable.hpp"
#include "virtual_board.hpp"

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Waits until `done` holds, at most `limit`; says whether it did.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Runs SQL on a store with a connection of its own, as another program would.
void sql(const fs::path& file, const char* text) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(file.string().c_str(), &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

class Quarneld : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    tag_ = std::to_string(random()) + "-" + std::to_string(random());
    dir_ = fs::temp_directory_path() / ("quarneld-test-" + tag_);
    quarnel::test::make_private_folder(dir_);
    store_ = dir_ / "events.db";
    board.VBoard_SetIgnition(1);  // the vehicle is running when the service starts
  }

  void TearDown() override {
    service_.reset();
    EXPECT_EQ(board.violations(), std::vector<std::string>{});
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

#if defined(_WIN32)
  std::string endpoint() const { return R"(\\.\pipe\quarneld-test-)" + tag_; }
  static constexpr const char* kEndpointKey = "pipe";
  // Whether anything answers at the endpoint's name.
  bool endpoint_exists() const {
    return WaitNamedPipeA(endpoint().c_str(), 1) || GetLastError() != ERROR_FILE_NOT_FOUND;
  }
#else
  std::string endpoint() const { return (dir_ / "quarneld.sock").string(); }
  static constexpr const char* kEndpointKey = "socket";
  bool endpoint_exists() const { return fs::exists(endpoint()); }
#endif
  fs::path config_file() const { return dir_ / "quarneld.toml"; }
  fs::path record() const { return dir_ / "shutdowns.txt"; }

  // A configuration for a test: fast polls, no grace, millisecond delays, the
  // stand-in shutdown; `extra` adds or overrides tables.
  void write_config(const std::string& ignition = "shutdown_delay = \"400ms\"",
                    const std::string& extra = "") {
    const auto standin = program_folder() / program_file("shutdown_standin");
    std::ofstream out(config_file());
    out << "[board]\npoll_interval = \"50ms\"\nvoltage_interval = \"1s\"\n"
        << "[ignition]\nstartup_grace = \"0s\"\nshutdown_duration = \"1s\"\n" << ignition << "\n"
        << "[events]\nstore = " << json(store_).dump() << "\n"
        << "[interface]\n" << kEndpointKey << " = " << json(endpoint()).dump() << "\n"
        << "[shutdown]\naction = \"command\"\ncommand = [" << json(standin).dump() << ", "
        << json(record()).dump() << "]\n"
        << extra;
  }

  fs::path quarneld() const { return program_folder() / program_file("quarneld"); }

  // The program in the foreground: Windows runs it as a service unless told otherwise.
  std::vector<std::string> foreground(std::vector<std::string> args) const {
#if defined(_WIN32)
    args.insert(args.begin(), "--console");
#endif
    return args;
  }

  // Starts the service and waits until it answers.
  void start() {
    service_ = std::make_unique<Process>(quarneld(), foreground({"--config", config_file().string(), "--verbose"}));
    ASSERT_TRUE(eventually([&] { return answers(); })) << service_->finish(1s).err;
  }

  bool answers() {
    try {
      return ask({{"op", "status"}}).value("ok", false);
    } catch (const std::exception&) {
      return false;
    }
  }

  json ask(const json& request) { return quarneld::LocalClient(endpoint()).request(request); }

  // Has the service read its configuration again: SIGHUP on Linux, the interface's
  // reload request on Windows.
  void reload() {
#if defined(_WIN32)
    ASSERT_EQ(ask({{"op", "reload"}}).value("ok", false), true);
#else
    ASSERT_EQ(::kill(static_cast<pid_t>(service_->id()), SIGHUP), 0);
#endif
  }
  json status() { return ask({{"op", "status"}}).at("status"); }

  ProcessResult quarnelctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--endpoint", endpoint()});
    return run_process(program_folder() / program_file("quarnelctl"), args);
  }

  std::vector<std::string> shutdowns() const {
    std::ifstream in(record());
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> event_kinds() {
    std::vector<std::string> kinds;
    // The answer is kept: a range-for over a member of a temporary reads freed memory.
    const json answer = ask({{"op", "events"}, {"after", 0}, {"limit", 1000}});
    for (const auto& e : answer.at("events")) {
      kinds.push_back(e.at("kind").get<std::string>());
    }
    return kinds;
  }

  VirtualBoard board;
  std::unique_ptr<Process> service_;
  std::string tag_;
  fs::path dir_;
  fs::path store_;  // the configured event store
};

// What a user does first: ignition off, the countdown in the status, the event in
// the list, the shutdown after the delay, and only one.
TEST_F(Quarneld, IgnitionOffCountsDownThenShutsDownExactlyOnce) {
  write_config("shutdown_delay = \"1500ms\"");
  start();
  board.VBoard_SetIgnition(0);

  ASSERT_TRUE(eventually([&] { return !status().at("countdown").is_null(); }));
  const auto shown = quarnelctl({"service", "status"});
  EXPECT_EQ(shown.code, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "shutdown in")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "ignition off")) << shown.out;
  const auto events = quarnelctl({"events"});
  EXPECT_TRUE(contains(events.out, "ignition-off")) << events.out;

  ASSERT_TRUE(eventually([&] { return !shutdowns().empty(); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(shutdowns(), std::vector<std::string>{"reason=ignition off"});
  EXPECT_EQ(status().at("state"), "shutting-down");
}

TEST_F(Quarneld, IgnitionBackWithinTheDelayCancelsTheShutdown) {
  write_config("shutdown_delay = \"2s\"");
  start();
  board.VBoard_SetIgnition(0);
  ASSERT_TRUE(eventually([&] { return !status().at("countdown").is_null(); }));
  board.VBoard_SetIgnition(1);
  ASSERT_TRUE(eventually([&] { return status().at("countdown").is_null(); }));
  std::this_thread::sleep_for(2500ms);
  EXPECT_TRUE(shutdowns().empty());
  const auto kinds = event_kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "countdown-cancelled"), kinds.end()) << json(kinds);
}

// A service killed in mid-countdown (a crash, a reboot) resumes with the time already
// spent; the last shutdown's reason is shown after the next start.
TEST_F(Quarneld, ARestartResumesTheCountdownAndTheNextStartShowsTheReason) {
  write_config("shutdown_delay = \"20s\"");
  start();
  board.VBoard_SetIgnition(0);
  ASSERT_TRUE(eventually([&] { return !status().at("countdown").is_null(); }));
  std::this_thread::sleep_for(1500ms);
  service_->kill();

  start();
  const json countdown = status().at("countdown");
  ASSERT_FALSE(countdown.is_null());
  EXPECT_LE(countdown.at("remaining_ms").get<std::int64_t>(), 18'600);
  EXPECT_GT(countdown.at("remaining_ms").get<std::int64_t>(), 10'000);

  // Shorten the delay so the resumed countdown ends now, then start once more.
  write_config("shutdown_delay = \"1s\"");
  reload();
  ASSERT_TRUE(eventually([&] { return !shutdowns().empty(); }));
#if defined(_WIN32)
  // A console program has no stop a test can send; its clean stop is the service's
  // (quarneld_service_win32_test.cpp).
  service_->kill();
#else
  ASSERT_EQ(::kill(static_cast<pid_t>(service_->id()), SIGTERM), 0);
  EXPECT_EQ(service_->finish(10s).code, 0);
#endif

  board.VBoard_SetIgnition(1);
  start();
  const json last = status().at("last_shutdown");
  ASSERT_FALSE(last.is_null());
  EXPECT_EQ(last.at("reason"), "ignition off");
}

// A store the service cannot use never keeps it from its work: it starts, the status
// shows the alarm, the first event says what became of the store, and ignition off
// still shuts the computer down. The damaged outbox is the fleet's own test.
TEST_F(Quarneld, AStoreThatCannotBeUsedNeverStopsTheService) {
  using Guard = std::unique_ptr<Unwritable>;
  struct Case {
    const char* name;
    // Makes the case around the store `file` in `folder`; returns what to undo.
    std::function<Guard(const fs::path& folder, const fs::path& file)> make;
    bool moved;  // kept aside and replaced; else in memory
  };
  const Case cases[] = {
      {"garbage", [](const fs::path&, const fs::path& file) {
         std::ofstream(file) << std::string(4096, 'g');
         return Guard();
       }, true},
      {"newer schema", [](const fs::path&, const fs::path& file) {
         sql(file, "PRAGMA user_version=99");
         return Guard();
       }, true},
      // Root writes through any mode: the immutable attribute stops it (unwritable.hpp).
      {"read-only file", [](const fs::path&, const fs::path& file) {
         std::ofstream(file).close();
         return std::make_unique<Unwritable>(file);
       }, false},
      {"read-only folder", [](const fs::path& folder, const fs::path&) {
         return std::make_unique<Unwritable>(folder);
       }, false},
      // A folder where SQLite makes the WAL file; the store is in rollback mode, so the
      // file alone is whole and SQLite must make the WAL file to switch.
      {"WAL refused", [](const fs::path&, const fs::path& file) {
         sql(file, "PRAGMA journal_mode=DELETE; CREATE TABLE t(x)");
         fs::create_directory(fs::path(file) += "-wal");
         return Guard();
       }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = dir_ / c.name;
    fs::create_directories(folder);
    store_ = folder / "events.db";
    const Guard guard = c.make(folder, store_);
    if (guard && !guard->refused().empty()) {
      std::cout << "[ SKIPPED  ] " << c.name << ": " << guard->refused() << "\n";
      continue;
    }
    write_config();
    board.VBoard_SetIgnition(1);
    fs::remove(record());
    start();
    if (HasFatalFailure()) return;

    const json alarms = status().at("alarms");
    ASSERT_EQ(alarms.size(), 1u) << alarms;
    EXPECT_EQ(alarms[0].at("name"), "store");
    const std::string message = alarms[0].at("message");
    EXPECT_TRUE(contains(message, c.moved ? "kept aside" : "in memory only")) << message;
    const auto shown = quarnelctl({"service", "status"});
    EXPECT_TRUE(contains(shown.out, message)) << shown.out;
    const auto kinds = event_kinds();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.front(), "store-replaced");
    if (c.moved) {
      bool aside = false;
      for (const auto& entry : fs::directory_iterator(folder)) {
        aside = aside || entry.path().filename().string().rfind("events.db.bad-", 0) == 0;
      }
      EXPECT_TRUE(aside) << "no file kept aside in " << folder;
    }

    board.VBoard_SetIgnition(0);
    EXPECT_TRUE(eventually([&] { return !shutdowns().empty(); }));
    EXPECT_EQ(shutdowns(), std::vector<std::string>{"reason=ignition off"});
    service_->kill();
  }
}

// A store that fails while the service runs costs the records, which the log tells,
// never the loop: ignition off still shuts down.
TEST_F(Quarneld, AStoreThatFailsWhileRunningCostsOnlyTheRecords) {
  write_config();
  start();
  sql(store_, "DROP TABLE events");
  board.VBoard_SetIgnition(0);
  ASSERT_TRUE(eventually([&] { return !shutdowns().empty(); }));
  EXPECT_EQ(shutdowns(), std::vector<std::string>{"reason=ignition off"});
  EXPECT_EQ(status().at("state"), "shutting-down");
  EXPECT_TRUE(contains(service_->errors_so_far(), "event not stored")) << service_->errors_so_far();
}

TEST_F(Quarneld, AMalformedConfigurationIsRefusedWithItsKeyNamed) {
  write_config("shutdown_delay = \"25h\"", "[watchdog]\ntimeout = \"3s\"\n");
  for (const auto& args : {foreground({"--config", config_file().string()}),
                           std::vector<std::string>{"--check", "--config", config_file().string()}}) {
    const auto r = run_process(quarneld(), args, 20s);
    EXPECT_EQ(r.code, 78);
    EXPECT_TRUE(contains(r.err, "[ignition] shutdown_delay")) << r.err;
    EXPECT_TRUE(contains(r.err, "25h")) << r.err;
    EXPECT_TRUE(contains(r.err, "[watchdog] timeout")) << r.err;
  }
  EXPECT_FALSE(endpoint_exists());
}

// Something in the endpoint's place when the service starts (Windows: a pipe of its
// name that another program made, here this test; Linux: a file that is no socket)
// costs the interface alone: the board loop runs and shuts down, the alarm says why
// (naming the pipe's process on Windows), and the service takes the endpoint within
// its retry once it is free, the alarm then over.
TEST_F(Quarneld, AnEndpointInUseAtTheStartCostsOnlyTheInterfaceUntilItIsFree) {
  write_config();
#if defined(_WIN32)
  HANDLE squatter = CreateNamedPipeA(endpoint().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, PIPE_UNLIMITED_INSTANCES,
                                     4096, 4096, 0, nullptr);
  ASSERT_NE(squatter, INVALID_HANDLE_VALUE);
  const auto leave = [&] { CloseHandle(squatter); };
  const std::string named = "is served by another process: process " + std::to_string(GetCurrentProcessId()) + " (";
#else
  std::ofstream(endpoint()) << "not a socket\n";
  const auto leave = [&] { fs::remove(endpoint()); };
  const std::string named = endpoint() + " is there and is not a socket";
#endif
  service_ = std::make_unique<Process>(quarneld(), foreground({"--config", config_file().string(), "--verbose"}));
  board.VBoard_SetIgnition(0);
  ASSERT_TRUE(eventually([&] { return !shutdowns().empty(); })) << service_->errors_so_far();
  EXPECT_EQ(shutdowns(), std::vector<std::string>{"reason=ignition off"});
  const std::string during = service_->errors_so_far();
  EXPECT_TRUE(contains(during, "alarm (interface): the local interface cannot be made")) << during;
  EXPECT_TRUE(contains(during, named)) << during;
  EXPECT_TRUE(contains(during, "trying again every 5 s")) << during;

  leave();
  ASSERT_TRUE(eventually([&] { return answers(); }, 8s)) << service_->errors_so_far();
  EXPECT_EQ(status().at("alarms"), json::array()) << status();
  EXPECT_EQ(status().at("state"), "shutting-down");
  EXPECT_TRUE(contains(service_->errors_so_far(), "alarm (interface) over")) << service_->errors_so_far();
}

#if !defined(_WIN32)
// A live socket in the service's own folder is another quarneld: two loops must never
// drive one board, so the second ends and the first goes on.
TEST_F(Quarneld, ASecondServiceOnALiveSocketEnds) {
  write_config();
  start();
  const auto second = run_process(quarneld(), {"--config", config_file().string()}, 20s);
  EXPECT_EQ(second.code, 1);
  EXPECT_TRUE(contains(second.err, "another quarneld is running on " + endpoint())) << second.err;
  EXPECT_TRUE(answers());
}

// A socket's folder that every user may write in (as /tmp) is refused by the check and
// at start, as a refused configuration: another user could have put a socket there
// first.
TEST_F(Quarneld, ASocketFolderSharedByEveryUserIsRefused) {
  write_config();
  fs::permissions(dir_, fs::perms(01777));
  const auto checked = run_process(quarneld(), {"--check", "--config", config_file().string()}, 20s);
  const auto started = run_process(quarneld(), {"--config", config_file().string()}, 20s);
  for (const auto& r : {checked, started}) {
    EXPECT_EQ(r.code, 78);
    EXPECT_TRUE(contains(r.err, "the socket's folder " + dir_.string() + " is shared by every user")) << r.err;
    EXPECT_TRUE(contains(r.err, "give a folder of the service's own")) << r.err;
    EXPECT_TRUE(contains(r.err, "[interface] socket: ")) << r.err;
  }
  EXPECT_FALSE(endpoint_exists());
  fs::permissions(dir_, fs::perms(0755));
}
#endif

// A reload with a bad file keeps the running configuration; a good one takes effect.
TEST_F(Quarneld, ReloadAppliesAGoodFileAndKeepsTheRunningOneOnABadFile) {
  write_config("shutdown_delay = \"30s\"");
  start();
  board.VBoard_SetIgnition(0);
  ASSERT_TRUE(eventually([&] { return !status().at("countdown").is_null(); }));

  write_config("shutdown_delay = \"nonsense\"");
  const auto refused = quarnelctl({"service", "reload"});
  EXPECT_NE(refused.code, 0);
  EXPECT_TRUE(contains(refused.err, "refused")) << refused.err;
  EXPECT_EQ(status().at("countdown").at("delay_ms"), 30'000);

  write_config("shutdown_delay = \"10s\"");
  const auto applied = quarnelctl({"service", "reload"});
  EXPECT_EQ(applied.code, 0) << applied.err;
  EXPECT_EQ(status().at("countdown").at("delay_ms"), 10'000);
}

#if !defined(_WIN32)
// Under systemd: ready when it listens, pings while its loop runs, says when it stops;
// a clean stop disables the board's watchdog as configured and removes the socket.
TEST_F(Quarneld, TellsSystemdAndStopsCleanly) {
  const fs::path notify = dir_ / "notify.sock";
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", notify.c_str());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval wait{0, 200'000};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);

  write_config("shutdown_delay = \"1min\"", "[watchdog]\nenabled = true\ntimeout = \"4s\"\n");
  ::setenv("NOTIFY_SOCKET", notify.c_str(), 1);
  ::setenv("WATCHDOG_USEC", "200000", 1);
  start();
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("WATCHDOG_USEC");

  std::string received;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    char buffer[512];
    const auto n = ::recv(listener, buffer, sizeof buffer, 0);
    if (n > 0) received.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
  }
  EXPECT_TRUE(contains(received, "READY=1")) << received;
  std::size_t pings = 0;
  for (auto at = received.find("WATCHDOG=1"); at != std::string::npos; at = received.find("WATCHDOG=1", at + 1)) {
    ++pings;
  }
  EXPECT_GE(pings, 3u) << received;
  EXPECT_NE(board.VBoard_GetRegister(0xEE5) & 0x10, 0) << "the board's watchdog runs";

  ASSERT_EQ(::kill(static_cast<pid_t>(service_->id()), SIGTERM), 0);
  EXPECT_EQ(service_->finish(10s).code, 0);
  char buffer[512];
  std::string after;
  for (ssize_t n; (n = ::recv(listener, buffer, sizeof buffer, 0)) > 0;) {
    after.append(buffer, static_cast<std::size_t>(n)).push_back('\n');
  }
  EXPECT_TRUE(contains(after, "STOPPING=1")) << after;
  ::close(listener);
  EXPECT_EQ(board.VBoard_GetRegister(0xEE5) & 0x10, 0) << "a clean stop disables the watchdog";
  EXPECT_FALSE(endpoint_exists());
}
#endif

#if defined(QUARNELD_TEST_FLEET)
// With the fleet on, the service says online and publishes its state and events; when
// it is killed the broker publishes its last will: offline.
TEST_F(Quarneld, TheFleetSeesItOnlineAndItsLastWillWhenKilled) {
#if defined(_WIN32)
  if (!quarneld::mqtt::under_wine()) GTEST_SKIP() << "the test broker is a Linux program";
#endif
  quarneld::mqtt::Broker broker;
  const std::string prefix = "test/" + tag_;
  const std::string url = quarneld::mqtt::url("mqtts", broker.tls);
  const quarneld::mqtt::ClientOptions tls = quarneld::mqtt::options_for(url);
  write_private_file(dir_ / "password", std::string(quarneld::mqtt::kPassword) + "\n");
  write_config("shutdown_delay = \"30s\"",
               "[fleet]\nenabled = true\nvehicle_id = \"bus-1\"\nprefix = " + json(prefix).dump() +
                   "\nbrokers = [" + json(url).dump() + "]\nca_file = " + json(tls.ca_file).dump() +
                   "\nclient_cert = " + json(tls.cert_file).dump() + "\nclient_key = " + json(tls.key_file).dump() +
                   "\nusername = " + json(quarneld::mqtt::kUser).dump() +
                   "\npassword_file = " + json(dir_ / "password").dump() + "\n");

  quarneld::mqtt::Inbox inbox;
  quarneld::mqtt::Client fleet(tls);
  inbox.attach(fleet);
  fleet.connect();
  fleet.subscribe(prefix + "/#", 1);
  const auto seen = [&](const std::string& topic, const std::string& part) {
    return eventually(
        [&] {
          for (const auto& m : inbox.wait_for(0, 0ms)) {
            if (m.topic == prefix + "/bus-1/" + topic && contains(m.payload, part)) return true;
          }
          return false;
        },
        20s);
  };
  start();
  EXPECT_TRUE(seen("presence", "\"online\":true"));
  EXPECT_TRUE(seen("events", "\"kind\":\"service-started\""));
  EXPECT_TRUE(seen("state", "\"ignition\":true"));
  board.VBoard_SetIgnition(0);
  EXPECT_TRUE(seen("events", "\"kind\":\"ignition-off\""));
  EXPECT_TRUE(seen("state", "\"shutdown_pending\":\"ignition off\""));
  const auto status = quarnelctl({"service", "status"});
  EXPECT_TRUE(contains(status.out, "fleet: connected to " + url + " as bus-1")) << status.out;

  // The operator's view: the retained presence and state at once, a line per vehicle.
  const std::vector<std::string> watch = {"fleet", "watch", "--broker", url, "--prefix", prefix,
                                          "--ca-file", tls.ca_file, "--cert", tls.cert_file, "--key", tls.key_file,
                                          "--username", quarneld::mqtt::kUser,
                                          "--password-file", (dir_ / "password").string(), "--for", "2s"};
  const auto watched = quarnelctl(watch);
  EXPECT_EQ(watched.code, 0) << watched.err;
  EXPECT_TRUE(contains(watched.out, "bus-1: online, ignition off, ")) << watched.out;
  std::vector<std::string> as_json = watch;
  as_json.insert(as_json.begin(), "--json");
  const auto stream = quarnelctl(as_json);
  EXPECT_TRUE(contains(stream.out, "\"schema\":\"quarnel.fleet.state/1\"")) << stream.out;

  service_->kill();
  EXPECT_TRUE(seen("presence", "\"online\":false"));
}

// A fleet that cannot start (its outbox table gone from the store before a reload)
// is switched off with its alarm while the service goes on; a reload once the store is
// whole again starts it and clears the alarm.
TEST_F(Quarneld, AFleetThatCannotStartIsSwitchedOffWithAnAlarmAndTheServiceGoesOn) {
  const auto store_sql = [&](const char* text) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir_ / "events.db").string().c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, text, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  const auto alarms = [&] { return status().at("alarms"); };
  write_config("shutdown_delay = \"30s\"");
  start();
  store_sql("ALTER TABLE outbox RENAME TO outbox_aside");
  const int nobody = quarneld::mqtt::free_ports(1)[0];
  write_config("shutdown_delay = \"30s\"", "[fleet]\nenabled = true\nvehicle_id = \"bus-1\"\nbrokers = [" +
                                               json(quarneld::mqtt::url("mqtt", nobody)).dump() + "]\n");
  reload();
  ASSERT_TRUE(eventually([&] { return !alarms().empty(); })) << status();
  const json alarm = alarms().at(0);
  EXPECT_EQ(alarm.at("name"), "fleet");
  EXPECT_TRUE(contains(alarm.at("message").get<std::string>(), "outbox")) << alarm;
  EXPECT_TRUE(status().at("fleet").is_null());
  const auto shown = quarnelctl({"service", "status"});
  EXPECT_TRUE(contains(shown.out, "the fleet publisher cannot start")) << shown.out;

  store_sql("ALTER TABLE outbox_aside RENAME TO outbox");
  reload();
  EXPECT_TRUE(eventually([&] { return alarms().empty() && !status().at("fleet").is_null(); })) << status();
  EXPECT_TRUE(answers());
}

// The operator's watch reads its password file as the service reads its own: the
// whole file without its final line breaks, so a second line is part of the password
// (and this one then wrong).
TEST_F(Quarneld, FleetWatchReadsThePasswordFileAsTheServiceDoes) {
#if defined(_WIN32)
  if (!quarneld::mqtt::under_wine()) GTEST_SKIP() << "the test broker is a Linux program";
#endif
  quarneld::mqtt::Broker broker;
  const quarneld::mqtt::ClientOptions tls = quarneld::mqtt::options_for(quarneld::mqtt::url("mqtts", broker.tls));
  const auto watch = [&](const std::string& file) {
    return quarnelctl({"fleet", "watch", "--broker", quarneld::mqtt::url("mqtts", broker.tls), "--ca-file", tls.ca_file,
                       "--cert", tls.cert_file, "--key", tls.key_file, "--username", quarneld::mqtt::kUser,
                       "--password-file", (dir_ / file).string(), "--for", "1s"});
  };
  const std::string password = quarneld::mqtt::kPassword;
  const struct {
    std::string content;
    int code;
  } cases[] = {{password + "\r\n\n", 0}, {password, 0}, {password + "\nsecond line", 2}};
  for (const auto& c : cases) {
    write_private_file(dir_ / "password", c.content);
    EXPECT_EQ(quarneld::read_secret(dir_ / "password") == password, c.code == 0);
    const auto r = watch("password");
    EXPECT_EQ(r.code, c.code) << r.err;
  }
  const auto missing = watch("no-such-file");
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(contains(missing.err, "--password-file: cannot read ")) << missing.err;
}

// No secret goes over plain MQTT, where a user of this machine may hold the port: the
// service's configuration and the operator's watch refuse it alike.
TEST_F(Quarneld, APasswordOverPlainMqttIsRefused) {
  write_private_file(dir_ / "password", "secret\n");
  write_config("", "[fleet]\nenabled = true\nvehicle_id = \"bus-1\"\nbrokers = [\"mqtt://localhost\"]\n"
                   "username = \"bus-1\"\npassword_file = " + json(dir_ / "password").dump() + "\n");
  const std::string why = "mqtt://localhost:1883 is plain MQTT, which must carry no password: use mqtts://";
  const auto checked = run_process(quarneld(), {"--check", "--config", config_file().string()}, 20s);
  EXPECT_EQ(checked.code, 78);
  EXPECT_TRUE(contains(checked.err, "[fleet] password_file: " + why)) << checked.err;
  const auto watched = quarnelctl({"fleet", "watch", "--broker", "mqtt://localhost", "--username", "bus-1",
                                   "--password-file", (dir_ / "password").string(), "--for", "1s"});
  EXPECT_EQ(watched.code, 1);
  EXPECT_TRUE(contains(watched.err, "--password-file: " + why)) << watched.err;
}

// The operator's watch takes no password in the broker's URL, and shows none.
TEST_F(Quarneld, FleetWatchRefusesABrokerUrlWithAPasswordAndShowsNoneOfIt) {
  const auto r = quarnelctl({"fleet", "watch", "--broker", "mqtts://operator:hunter2@127.0.0.1:8883"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "--broker must not carry a user name or password")) << r.err;
  EXPECT_FALSE(contains(r.err + r.out, "hunter2")) << r.err << r.out;
}

// The operator's watch reads a broker's address as the service's configuration does,
// and refuses what it refuses in the same words.
TEST_F(Quarneld, FleetWatchTakesTheBrokerAddressesTheConfigurationTakes) {
  for (const char* broker : {"https://b.example.net", "mqtt://b.example.net", "mqtts://b.example.net:0",
                             "mqtts://b.example.net/x", "mqtts://[fd00::1"}) {
    quarneld::BrokerAddress address;
    const auto why = quarneld::parse_broker(broker, address, "--username and --password-file");
    ASSERT_TRUE(why) << broker;
    const auto config = quarneld::parse_config(std::string("[fleet]\nbrokers = [\"") + broker + "\"]\n", "t.toml");
    ASSERT_FALSE(config.errors.empty()) << broker;
    EXPECT_TRUE(contains(config.errors.front(), *why)) << config.errors.front();
    const auto r = quarnelctl({"fleet", "watch", "--broker", broker});
    EXPECT_EQ(r.code, 1) << broker;
    EXPECT_TRUE(r.err.starts_with("quarnelctl: fleet watch: --broker " + *why + " (see 'quarnelctl fleet watch --help')"))
        << r.err;
  }
}
#endif

}  // namespace
}  // namespace quarnel::test
