// quarnelctl's service commands against a stand-in quarneld in the test process:
// the request each command line sends, what it prints, and its exit code.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "dynamic_library.hpp"
#include "kit.hpp"
#include "parser.hpp"
#include "process.hpp"

#if !defined(_WIN32)
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "local_interface.hpp"
#include "quarneld/operations.hpp"
#endif

namespace quarnel::test {
namespace {

// Runs quarnelctl inside the test process, with string streams in place of the terminal, and
// returns the same result type as run_process, so both kinds of run are checked alike.
ProcessResult run(quarnelctl::Kit& kit, const std::vector<std::string>& args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = quarnelctl::run(args, kit, out, err);
  return {code, out.str(), err.str()};
}

#if defined(_WIN32)

// The commands reach for quarneld's pipe; the stand-in service below uses a Unix
// socket, and the program's own tests (tests/service) drive them against the service.
TEST(ServiceCommands, ServiceNotRunningIsExitTwo) {
  quarnelctl::Kit kit{program_folder()};
  // A random suffix keeps the name from matching a pipe that happens to exist.
  const std::string pipe = R"(\\.\pipe\quarnelctl-test-absent-)" + std::to_string(std::random_device{}());
  const ProcessResult r = run(kit, {"service", "status", "--endpoint", pipe});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "quarnelctl: quarneld is not running (no pipe " + pipe + ")\n");
}

#else

using nlohmann::json;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
namespace fs = std::filesystem;

// quarneld as far as the commands see it: the answer for each op, and the watched
// clients, so that a check-in of a client it does not know is refused as the
// service refuses it.
class FakeService : public quarneld::RequestHandler {
 public:
  // Requests are answered in a fixed order: stored events if paging is on, then a canned answer
  // for the op, then the default behaviour. A canned answer returns before the client list is
  // touched, so a canned register adds no client.
  json handle(const json& request, const quarneld::Peer&) override {
    const std::lock_guard lock(mutex_);
    // Recorded before it is answered, so requests() and count() include requests that were
    // refused.
    requests_.push_back(request);
    const std::string op = request["op"];
    if (op == "events" && stored_events) return events_page(request);
    if (const auto canned = answers.find(op); canned != answers.end()) return canned->second;
    const std::string client = request.value("client", "");
    if (op == "register") clients_.insert(client);
    if (op == "unregister") clients_.erase(client);
    // The only refusal made without a canned answer: a check-in by a client that has not
    // registered, or was forgotten since. The keepalive tests use it to force a new registration.
    if (op == "checkin" && clients_.count(client) == 0) {
      return {{"ok", false}, {"error", "no watched client '" + client + "'"}};
    }
    return {{"ok", true}};
  }
  // Returns a copy made under the lock, since the server may still be adding requests while a test
  // looks at them.
  std::vector<json> requests() {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count(const std::string& op) {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const json& r) { return r["op"] == op; }));
  }
  // As a service that restarted knows: no clients.
  void forget_clients() {
    const std::lock_guard lock(mutex_);
    clients_.clear();
  }
  std::map<std::string, json> answers;  // set before the first request
  // Set: events are answered as the service pages them, from events with the sequence
  // numbers 2, 4, ... 2 * stored_events.
  long long stored_events = 0;

 private:
  // Called by handle() with the mutex already held, so it must not take the lock itself.
  json events_page(const json& request) const {
    const long long after = request.value("after", 0LL);
    // A request without a limit gets the default page and a larger one is cut to the page maximum,
    // which is what makes quarnelctl ask again.
    const auto limit = std::min(request.value("limit", static_cast<long long>(quarneld::protocol::kEventsDefault)),
                                static_cast<long long>(quarneld::protocol::kEventsMax));
    json list = json::array();
    // Starts at the first even number above after: both 4000 and 4001 give 4002. The gaps between
    // sequence numbers show up a client that counts events instead of using the last number it
    // got. std::cmp_less compares the unsigned size with the signed limit by value.
    for (long long seq = after / 2 * 2 + 2; seq <= 2 * stored_events && std::cmp_less(list.size(), limit); seq += 2) {
      list.push_back({{"seq", seq}, {"time_ms", 1781000000000}, {"kind", "ignition-on"}, {"detail", json::object()}});
    }
    return {{"ok", true}, {"events", list}, {"dropped", 0}};
  }

  // Guards the request list and the client set, which the server's side changes while the test
  // thread polls them. The two public members are set by tests without it, so they have to be in
  // place before a request can arrive.
  std::mutex mutex_;
  std::vector<json> requests_;
  std::set<std::string> clients_;
};

class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // An unset TZ is kept apart from an empty one, so that TearDown can put back exactly what was
    // there. The zone is forced because the expected outputs hold times of day as text.
    saved_tz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    std::random_device random;
    // The process id and a random number keep test programs that run at the same time off each
    // other's sockets.
    folder_ = fs::temp_directory_path() /
              ("quarnelctl-service-" + std::to_string(::getpid()) + "-" + std::to_string(random()));
    fs::create_directories(folder_);
    server_ = std::make_unique<quarneld::LocalServer>(socket(), "", service);
  }
  void TearDown() override {
    // The server goes first, so that nothing is listening on the socket when its folder is
    // removed.
    server_.reset();
    // With an error code, remove_all reports a failure instead of throwing; a folder that cannot
    // be removed does not fail the test.
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

  std::string socket() const { return (folder_ / "quarneld.sock").string(); }
  ProcessResult ctl(std::vector<std::string> args) {
    // The endpoint goes in front of the command, so a test's own arguments stay as a user would
    // type them and never reach a real service's default endpoint.
    args.insert(args.begin(), {"--endpoint", socket()});
    return run(kit, args);
  }
  // A new stand-in on the same socket, as a restarted service.
  void restart(FakeService& next) {
    // The old server must be gone before the new one is made: a plain assignment would construct
    // the second on the same path while the first still held it.
    server_.reset();
    server_ = std::make_unique<quarneld::LocalServer>(socket(), "", next);
  }
  void stop_service() { server_.reset(); }

  // Declared before the server that refers to it, so it is destroyed after it.
  FakeService service;
  quarnelctl::Kit kit{program_folder()};

 private:
  fs::path folder_;
  std::unique_ptr<quarneld::LocalServer> server_;
  std::optional<std::string> saved_tz_;
};

// ---- What each command line asks and prints -------------------------------------------

const json kBusyStatus = json::parse(R"status({
  "state": "holding", "since_ms": 1781000000000, "config": "/etc/quarnel/quarneld.toml",
  "board": {"ignition": false, "battery_low": false, "voltage_mv": 12600, "temperature_c": 41,
            "acceleration_g": {"x": 0.0, "y": -0.02, "z": 1.01}, "panic": false,
            "power_off_delay": {"enabled": true, "index": 4, "seconds": 1800}},
  "countdown": {"reason": "ignition off", "delay_ms": 300000, "remaining_ms": 272400,
                "deadline_ms": 1781000272400, "held_until_ms": 1781000600000},
  "grace_remaining_ms": 0,
  "watchdog": {"enabled": true, "timeout_s": 64, "clear_interval_ms": 16000, "clearing": true, "clear_failures": 2,
               "clients": [{"name": "gps", "user": "alice (uid 1000)", "interval_ms": 30000, "last_checkin_ms": 1781000010000, "overdue": false},
                           {"name": "modem", "interval_ms": 10000, "last_checkin_ms": 1781000000000, "overdue": true}]},
  "holds": [{"by": "nav", "user": "root", "reason": "map update", "pid": 4242, "until_ms": 1781000600000}],
  "conditions": {"over_temperature": false, "battery_low": true},
  "last_shutdown": {"reason": "requested", "text": "maintenance", "time_ms": 1780990000000},
  "events": {"last_seq": 1234, "stored": 1000, "dropped": 234},
  "alarms": [{"name": "store", "message": "the event store was unreadable and is kept aside", "since_ms": 1781000000000}],
  "fleet": {"vehicle": "bus-0042", "connected": true, "broker": "mqtts://fleet.example.net:8883",
            "connected_since_ms": 1781000000000, "waiting": 3, "dropped": 0, "last_error": null}})status");

// The counterpart of the busy status: board readings are null and must print as unknown, lists are
// empty and must print as none, and the missing countdown and last shutdown get words of their
// own. It has no alarms key at all, which must also read as none.
const json kQuietStatus = json::parse(R"({
  "state": "grace", "since_ms": 1781000000000, "config": "/etc/quarnel/quarneld.toml",
  "board": {"ignition": null, "battery_low": null, "voltage_mv": null, "temperature_c": null,
            "acceleration_g": null, "panic": null, "power_off_delay": null},
  "countdown": null, "grace_remaining_ms": 90000,
  "watchdog": {"enabled": true, "timeout_s": 8, "clear_interval_ms": 2000, "clearing": false, "clients": []},
  "holds": [], "conditions": {"over_temperature": false, "battery_low": false},
  "last_shutdown": null, "events": {"last_seq": 0, "stored": 0, "dropped": 0},
  "fleet": {"vehicle": "bus-0042", "connected": false, "broker": null, "connected_since_ms": null,
            "waiting": 120, "dropped": 7,
            "last_error": "cannot connect to mqtts://fleet.example.net:8883: the broker refused the login"}})");

// One event with an empty detail, one with plain values and one with nested objects. The sequence
// skips 8, so the printed numbers must come from the events and not from a count. The JSON library
// keeps object keys sorted, so delay_ms prints before reason.
const json kEvents = json::parse(R"([
  {"seq": 6, "time_ms": 1781000000000, "kind": "ignition-off", "detail": {}},
  {"seq": 7, "time_ms": 1781000000500, "kind": "countdown-started",
   "detail": {"reason": "ignition off", "delay_ms": 300000, "resumed": false}},
  {"seq": 9, "time_ms": 1781000010000, "kind": "board-delay-set",
   "detail": {"from": {"enabled": false, "index": 0, "seconds": 20}, "to": {"enabled": true, "index": 2, "seconds": 300}}}
])");

// One command line with the service's canned answer and the two things checked: the request sent
// and the text printed. The name becomes part of the test's name, so it has to be unique and made
// of letters and digits.
struct Line {
  const char* name;
  std::vector<std::string> args;
  json answer;   // the service's answer to the command's op
  json request;  // what the command asked
  std::string out;
};

// GoogleTest calls this to show a parameter; without it a failure would print the whole struct in
// a raw form.
void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }

// The table is built on the first call, from the JSON constants above. Expected texts carry the
// units the command prints, not those the service sends: 272400 ms remaining reads 272s, 12600 mV
// reads 12.60 V and a clear interval of 16000 ms reads 16s. A JSON run instead passes the
// service's object through unchanged, except for hold, which prints only until_ms.
const std::vector<Line>& service_lines() {
  const json ok = {{"ok", true}};
  static const std::vector<Line> kTable = {
      {"StatusBusy", {"service", "status"}, {{"ok", true}, {"status", kBusyStatus}}, {{"op", "status"}},
       "state: holding\n"
       "alarm: the event store was unreadable and is kept aside (since 2026-06-09 10:13:20)\n"
       "since: 2026-06-09 10:13:20\n"
       "config: /etc/quarnel/quarneld.toml\n"
       "ignition: off\n"
       "car_battery: ok\n"
       "voltage: 12.60 V\n"
       "temperature: 41 C\n"
       "acceleration: x 0.00 g, y -0.02 g, z 1.01 g\n"
       "panic: none\n"
       "board_power_off_delay: 30min, enabled\n"
       "countdown: shutdown in 272s (ignition off)\n"
       "held_until: 2026-06-09 10:23:20\n"
       "grace: over\n"
       "watchdog: enabled, timeout 64s, cleared every 16s, 2 clear(s) failed\n"
       "watch_client: gps of alice (uid 1000): every 30s, last check-in 2026-06-09 10:13:30\n"
       "watch_client: modem: every 10s, last check-in 2026-06-09 10:13:20, OVERDUE\n"
       "hold: nav of root (pid 4242) until 2026-06-09 10:23:20: map update\n"
       "conditions: car battery low\n"
       "last_shutdown: requested (maintenance) at 2026-06-09 07:26:40\n"
       "events: last 1234, 1000 stored, 234 dropped\n"
       "fleet: connected to mqtts://fleet.example.net:8883 as bus-0042, 3 waiting, 0 dropped\n"},
      {"StatusQuiet", {"service", "status"}, {{"ok", true}, {"status", kQuietStatus}}, {{"op", "status"}},
       "state: grace\n"
       "alarms: none\n"
       "since: 2026-06-09 10:13:20\n"
       "config: /etc/quarnel/quarneld.toml\n"
       "ignition: unknown\n"
       "car_battery: unknown\n"
       "voltage: unknown\n"
       "temperature: unknown\n"
       "acceleration: unknown\n"
       "panic: unknown\n"
       "board_power_off_delay: unknown\n"
       "countdown: no shutdown pending\n"
       "grace: 90s left\n"
       "watchdog: enabled, timeout 8s, cleared every 2s; clearing stopped: a watched client missed its check-in\n"
       "holds: none\n"
       "conditions: none\n"
       "last_shutdown: none recorded\n"
       "events: last 0, 0 stored, 0 dropped\n"
       "fleet: not connected (cannot connect to mqtts://fleet.example.net:8883: the broker refused the login), "
       "120 waiting, 7 dropped\n"},
      {"StatusJson", {"--json", "service", "status"}, {{"ok", true}, {"status", kQuietStatus}}, {{"op", "status"}},
       kQuietStatus.dump() + "\n"},
      {"Events", {"events", "--after", "5", "--limit", "3"}, {{"ok", true}, {"events", kEvents}, {"dropped", 0}},
       {{"op", "events"}, {"after", 5}, {"limit", 3}},
       "6 2026-06-09 10:13:20 ignition-off\n"
       "7 2026-06-09 10:13:20 countdown-started delay_ms=300000 reason=\"ignition off\" resumed=false\n"
       "9 2026-06-09 10:13:30 board-delay-set from={\"enabled\":false,\"index\":0,\"seconds\":20} "
       "to={\"enabled\":true,\"index\":2,\"seconds\":300}\n"},
      {"EventsJson", {"events", "--json"}, {{"ok", true}, {"events", kEvents}, {"dropped", 0}}, {{"op", "events"}},
       kEvents.dump() + "\n"},
      {"WatchRegister", {"watch", "register", "gps", "--interval", "30s"}, ok,
       {{"op", "register"}, {"client", "gps"}, {"interval_ms", 30000}}, ""},
      {"WatchCheckin", {"watch", "checkin", "gps"}, ok, {{"op", "checkin"}, {"client", "gps"}}, ""},
      {"WatchUnregister", {"watch", "unregister", "gps"}, ok, {{"op", "unregister"}, {"client", "gps"}}, ""},
      {"Hold", {"hold", "--for", "10min", "--reason", "map update", "--by", "nav"},
       {{"ok", true}, {"until_ms", 1781000600000}},
       {{"op", "hold"}, {"by", "nav"}, {"duration_ms", 600000}, {"reason", "map update"}},
       "until: 2026-06-09 10:23:20\n"},
      {"HoldJson", {"--json", "hold", "--by", "nav", "--for", "250ms"}, {{"ok", true}, {"until_ms", 1781000600000}},
       {{"op", "hold"}, {"by", "nav"}, {"duration_ms", 250}, {"reason", ""}}, "{\"until_ms\": 1781000600000}\n"},
      {"HoldRelease", {"hold", "release", "--by", "nav"}, ok, {{"op", "release"}, {"by", "nav"}}, ""},
      {"Shutdown", {"service", "shutdown", "--reason", "maintenance"}, ok,
       {{"op", "shutdown"}, {"reason", "maintenance"}}, ""},
      {"Reload", {"service", "reload"}, ok, {{"op", "reload"}}, ""},
  };
  return kTable;
}

class ServiceCommandLines : public ServiceCommands, public ::testing::WithParamInterface<Line> {};

TEST_P(ServiceCommandLines, AskWhatTheySayAndPrintTheAnswer) {
  const Line& l = GetParam();
  // Stored under the op the command is expected to ask. A command that asked another op would get
  // the plain ok and then fail the comparison of requests.
  service.answers[l.request["op"]] = l.answer;
  const ProcessResult r = ctl(l.args);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, l.out);
  // The whole list is compared, so an extra request or an extra field fails as much as a missing
  // one.
  EXPECT_EQ(service.requests(), std::vector<json>{l.request});
}

INSTANTIATE_TEST_SUITE_P(Quarnelctl, ServiceCommandLines, ::testing::ValuesIn(service_lines()),
                         [](const auto& p) { return std::string(p.param.name); });

// The service gives at most a page of events a request: a larger --limit is asked for
// page after page, each after the last event the one before gave, until quarnelctl has
// as many or the service has no more.
TEST_F(ServiceCommands, EventsBeyondOnePageAreAskedForPageByPage) {
  // A default-made json is null, which the loop below reads as "after was not sent"; a limit of -1
  // means the same for the limit.
  const json no_after;  // the first request names no "after" unless the command line does
  // Each request asks for all that is still wanted, not for one page: 2500 gets 1000 events,
  // numbers 2 to 2000, then asks 1500 after 2000, then 500 after 4000. With 1200 stored, the
  // second page brings only 200 and ends it. With 2000 stored, both pages are full, so a third,
  // empty one is needed to learn that there are no more.
  const struct {
    const char* what;
    long long stored;
    std::vector<std::string> args;
    std::vector<std::pair<json, long long>> requests;  // "after" (null: not sent), "limit"
    long long first_seq, printed;
  } cases[] = {
      {"2500 of 3000: three pages", 3000, {"events", "--limit", "2500"}, {{no_after, 2500}, {2000, 1500}, {4000, 500}},
       2, 2500},
      {"5000 of 1200: the short page is the last", 1200, {"events", "--limit", "5000"}, {{no_after, 5000}, {2000, 4000}},
       2, 1200},
      {"5000 of 2000: an empty page ends it", 2000, {"events", "--limit", "5000"},
       {{no_after, 5000}, {2000, 4000}, {4000, 3000}}, 2, 2000},
      {"from --after", 5000, {"events", "--after", "4001", "--limit", "1500"}, {{4001, 1500}, {6000, 500}}, 4002, 1500},
      {"one page asked", 3000, {"events", "--limit", "1000"}, {{no_after, 1000}}, 2, 1000},
      {"no --limit: the service's default page", 3000, {"events"}, {{no_after, -1}}, 2,
       static_cast<long long>(quarneld::protocol::kEventsDefault)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeService own;
    own.stored_events = c.stored;
    restart(own);
    // Paging must not show in either form: as JSON the pages have to be joined into one array, or
    // the parse below would fail.
    for (const bool as_json : {false, true}) {
      std::vector<std::string> args = c.args;
      if (as_json) args.insert(args.begin(), "--json");
      const ProcessResult r = ctl(args);
      ASSERT_EQ(r.code, 0) << r.err;
      std::vector<long long> seqs;
      if (as_json) {
        for (const json& e : json::parse(r.out)) seqs.push_back(e["seq"]);
      } else {
        std::istringstream lines(r.out);
        // std::stoll stops at the first character that is not part of the number, so it takes the
        // sequence number that starts each line.
        for (std::string line; std::getline(lines, line);) seqs.push_back(std::stoll(line));
      }
      ASSERT_EQ(static_cast<long long>(seqs.size()), c.printed);
      // Steps of exactly 2 from the first number prove that no event is lost or repeated where two
      // pages meet.
      for (std::size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], c.first_seq + 2 * static_cast<long long>(i));
    }
    std::vector<json> expected;
    for (const auto& [after, limit] : c.requests) {
      json request = {{"op", "events"}};
      if (!after.is_null()) request["after"] = after;
      if (limit >= 0) request["limit"] = limit;
      expected.push_back(request);
    }
    const std::vector<json> asked = own.requests();
    // The same service saw both runs, so it holds each request twice; the first half, compared
    // below, belongs to the text run.
    ASSERT_EQ(asked.size(), 2 * expected.size());  // printed, then as JSON
    EXPECT_EQ(std::vector<json>(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
  }
}

// A hold and its release name the same holder by default: the user and the program
// that started quarnelctl (here the test's parent).
TEST_F(ServiceCommands, HoldAndReleaseNameTheCallerByDefault) {
  service.answers["hold"] = {{"ok", true}, {"until_ms", 1781000600000}};
  ASSERT_EQ(ctl({"hold", "--for", "5min"}).code, 0);
  ASSERT_EQ(ctl({"hold", "release"}).code, 0);
  const auto requests = service.requests();
  // Must hold before the two elements are read.
  ASSERT_EQ(requests.size(), 2u);
  const std::string by = requests[0]["by"];
  // ctl() runs quarnelctl in this very process, so the parent it sees is the parent of the test
  // program. The name is the user, a colon and that process id.
  EXPECT_TRUE(by.size() > 1 && by.ends_with(":" + std::to_string(::getppid()))) << by;
  // Had the two commands worked out different names, the release would not match the hold it is
  // meant to end.
  EXPECT_EQ(requests[1]["by"], by);
}

// Three ways an answer can fail: an explicit refusal, whose text is passed on as it is; an ok
// without the data the command needs; and an answer with no ok field. All give exit code 2 and
// leave standard output empty, so a script never reads half a result.
TEST_F(ServiceCommands, RefusalsAreExitTwoWithTheServicesWords) {
  service.answers["hold"] = {{"ok", false}, {"error", "hold needs root or membership of group quarnel"}};
  service.answers["status"] = {{"ok", true}};
  service.answers["reload"] = {{"error", "no ok"}};
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"hold", "--for", "5min"}, "quarnelctl: hold needs root or membership of group quarnel\n"},
      {{"service", "status"}, "quarnelctl: quarneld's answer holds no status\n"},
      {{"service", "reload"}, "quarnelctl: quarneld's answer says neither ok nor not\n"},
  };
  for (const auto& c : cases) {
    const ProcessResult r = ctl(c.args);
    EXPECT_EQ(r.code, 2) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

// Whatever text the service sends (a name or reason some older version let through, a
// stored event, its refusals) reaches the terminal with no control character: an
// escape sequence in a client's name cannot rewrite the reader's screen.
TEST_F(ServiceCommands, TextFromTheServiceIsPrintedEscaped) {
  json status = kQuietStatus;
  status["watchdog"]["clients"] = json::parse(R"([{"name": "gps\u001b]0;owned\u0007", "user": "eve\u009b2J",
                                                   "interval_ms": 30000, "overdue": false}])");
  status["holds"] = json::parse(R"([{"by": "nav\r", "user": "eve", "reason": "map\u202eupdate", "pid": 1}])");
  status["alarms"] = json::parse(R"([{"name": "x", "message": "bad\nline"}])");
  service.answers["status"] = {{"ok", true}, {"status", status}};
  // Control characters sit in the kind, in a key of the detail and in a value, since each is
  // printed by the same line and each has to be escaped.
  service.answers["events"] = json::parse(R"({"ok": true, "dropped": 0, "events": [{"seq": 1, "time_ms": 1781000000000,
      "kind": "shut\u001bdown", "detail": {"k\u001bey": 1, "text": "a\u001b[31mb"}}]})");
  // A refusal goes to standard error, a different path from the status and event output above.
  service.answers["checkin"] = json::parse(R"({"ok": false, "error": "checkin: no watched client is named 'x\u001b[2J'"})");

  const ProcessResult shown = ctl({"service", "status"});
  ASSERT_EQ(shown.code, 0) << shown.err;
  EXPECT_TRUE(contains(shown.out, "watch_client: gps\\x1B]0;owned\\x07 of eve\\xC2\\x9B2J: every 30s\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "hold: nav\\x0D of eve (pid 1): map\\xE2\\x80\\xAEupdate\n")) << shown.out;
  EXPECT_TRUE(contains(shown.out, "alarm: bad\\x0Aline\n")) << shown.out;
  const ProcessResult events = ctl({"events"});
  EXPECT_EQ(events.out, "1 2026-06-09 10:13:20 shut\\x1Bdown k\\x1Bey=1 text=a\\x1B[31mb\n");
  const ProcessResult refused = ctl({"watch", "checkin", "x"});
  EXPECT_EQ(refused.err, "quarnelctl: checkin: no watched client is named 'x\\x1B[2J'\n");
  for (const std::string& text : {shown.out, events.out, refused.err}) {
    // The newlines that quarnelctl itself prints are the only control characters allowed. The cast
    // matters where char is signed: a byte of 0x80 or more would be negative there and count as
    // below 0x20.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c == '\n' || static_cast<unsigned char>(c) >= 0x20; }))
        << text;
  }
}

// Command lines that say too little or too much never reach the service.
TEST_F(ServiceCommands, UsageErrorsAreExitOneAndAskNothing) {
  // Each err is a fragment to be found in the message, not the whole of it. The durations try each
  // limit: 0s is below the range, 25h and 2d are above it, and 10 has no unit at all.
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"hold"}, "missing arguments"},
      {{"hold", "--reason", "x"}, "--for is needed"},
      {{"hold", "--for", "10"}, "with its unit"},
      {{"hold", "--for", "2d"}, "from 1ms to 24h"},
      {{"hold", "--for", "25h"}, "from 1ms to 24h"},
      {{"hold", "--for", "5min", "--for", "6min"}, "--for is given twice"},
      {{"hold", "--until", "5min"}, "option must be one of --for, --reason, --by"},
      {{"hold", "release", "--by"}, "--by needs a value"},
      {{"watch", "register", "gps", "--interval", "0s"}, "from 1ms to 24h"},
      {{"watch", "register", "--interval", "5s", "gps"}, "the client's name comes first"},
      {{"watch", "checkin"}, "missing arguments"},
      {{"events", "--limit", "0"}, "from 1 to 1000000"},
      {{"events", "--after", "x"}, "--after must be a number"},
      {{"service", "frobnicate"}, "unknown command 'frobnicate'"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    const ProcessResult r = ctl(c.args);
    EXPECT_EQ(r.code, 1) << line;
    EXPECT_TRUE(contains(r.err, c.err)) << line << ": " << r.err;
  }
  // Checked once after all the cases: the service is running and reachable, so an empty list means
  // that every line was turned down before anything was sent.
  EXPECT_EQ(service.requests(), std::vector<json>{});
  // Goes past ctl(), which would put a complete --endpoint in front; here the option is the last
  // word and has no value.
  const ProcessResult r = run(kit, {"service", "status", "--endpoint"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "--endpoint needs the path")) << r.err;
}

TEST_F(ServiceCommands, ServiceNotRunningIsExitTwo) {
  // The folder is still there, so this is the case of a path with nobody listening, and the
  // message has to name that path.
  stop_service();
  const ProcessResult r = ctl({"service", "status"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "quarnelctl: quarneld is not running (no socket at " + socket() + ")\n");
}

// The endpoint from the environment, in quarnelctl as a program of its own.
TEST_F(ServiceCommands, EndpointFromTheEnvironment) {
  service.answers["status"] = {{"ok", true}, {"status", kQuietStatus}};
  ::setenv("QUARNELD_ENDPOINT", socket().c_str(), 1);
  const ProcessResult r = run_process(program_folder() / program_file("quarnelctl"), {"--json", "service", "status"});
  ::unsetenv("QUARNELD_ENDPOINT");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kQuietStatus.dump() + "\n");
}

// ---- watch keepalive ---------------------------------------------------------------

template <class Condition>
bool eventually(Condition condition) {
  // Looks every 5 ms for at most 10 seconds, so a passing test goes on as soon as it can and a
  // failing one ends. It returns false on timeout rather than failing, which leaves the ASSERT to
  // the caller.
  for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// The stop handler in force for a signal.
void (*handler_of(int signal))(int) {
  // std::signal tells the handler in force only by replacing it, so the default is put in for a
  // moment and the old one set back. Call it only while no stop signal is on its way.
  const auto current = std::signal(signal, SIG_DFL);
  std::signal(signal, current);
  return current;
}

// Runs the whole life of a keepalive twice on one service, once for each stop signal: register,
// check in until the signal, unregister, exit 0, and hand the signal back to the handler it had
// before.
TEST_F(ServiceCommands, KeepaliveChecksInUntilStoppedThenUnregisters) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    const auto before = handler_of(signal);
    // Check-ins from the first round are still counted in the second, so the wait below is for
    // three more than there were.
    const std::size_t checkins = service.count("checkin");
    ProcessResult r;
    // The command blocks until it is stopped, so it runs on a thread of its own; its result may be
    // read only after the join.
    std::thread keepalive([&] { r = ctl({"watch", "keepalive", "gps", "--interval", "150ms"}); });
    // Check-ins show that the command is in its loop. A signal raised before its handler was in
    // place would end the whole test program.
    ASSERT_TRUE(eventually([&] { return service.count("checkin") >= checkins + 3; }));
    // raise() sends the signal to the calling thread, so the handler runs here while the keepalive
    // works on the other thread, and it must still wake and stop it.
    std::raise(signal);
    keepalive.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(handler_of(signal), before);
    const auto requests = service.requests();
    // Last in the list, so no check-in follows the unregister.
    EXPECT_EQ(requests.back(), (json{{"op", "unregister"}, {"client", "gps"}}));
  }
  const auto requests = service.requests();
  EXPECT_EQ(requests.front(), (json{{"op", "register"}, {"client", "gps"}, {"interval_ms", 150}}));
  // One registration for each round: while check-ins are accepted the keepalive must not register
  // again.
  EXPECT_EQ(service.count("register"), 2u);
}

// The service goes away and comes back (knowing no clients): the keepalive says so,
// waits, and registers with the new one.
TEST_F(ServiceCommands, KeepaliveOutlivesAServiceRestart) {
  ProcessResult r;
  std::thread keepalive([&] { r = ctl({"watch", "keepalive", "gps", "--interval", "150ms"}); });
  ASSERT_TRUE(eventually([&] { return service.count("checkin") >= 1; }));
  stop_service();
  // Long enough for several tries at 50 ms each, a third of the 150 ms interval, so the check that
  // the message appears only once means something.
  std::this_thread::sleep_for(300ms);  // a few check-ins' time without a service
  // Starts with no clients and an empty request list, so everything it records was sent after the
  // restart.
  FakeService restarted;
  restart(restarted);
  // Refused check-ins count as well; the check of the first request below is what shows that the
  // registration came before them.
  ASSERT_TRUE(eventually([&] { return restarted.count("checkin") >= 2; }));
  std::raise(SIGINT);
  keepalive.join();
  EXPECT_EQ(r.code, 0) << r.err;
  // Told once, when the connection went; not for every try after.
  EXPECT_TRUE(contains(r.err, "quarnelctl: watch keepalive: gps: quarneld closed the connection without answering; "
                              "trying again every 50ms\n")) << r.err;
  // The first and the last place of the words are the same, so they appear exactly once.
  EXPECT_EQ(r.err.find("trying again"), r.err.rfind("trying again")) << r.err;
  EXPECT_TRUE(contains(r.err, "registered anew")) << r.err;
  const auto requests = restarted.requests();
  EXPECT_EQ(requests.front()["op"], "register");
  // The unregister at the stop has to go to the new service, the one that now knows the client.
  EXPECT_EQ(requests.back()["op"], "unregister");
}

// A service that forgot the client refuses its check-in: the keepalive registers
// again on the same connection.
TEST_F(ServiceCommands, KeepaliveRegistersAgainWhenACheckinIsRefused) {
  ProcessResult r;
  std::thread keepalive([&] { r = ctl({"watch", "keepalive", "gps", "--interval", "150ms"}); });
  ASSERT_TRUE(eventually([&] { return service.count("checkin") >= 1; }));
  // Only the client list is emptied; the server and its connections stay up, so what the keepalive
  // meets is a refusal and not a lost connection.
  service.forget_clients();
  // The first registration is the one made at the start, so the second is the answer to the
  // refusal.
  ASSERT_TRUE(eventually([&] { return service.count("register") >= 2; }));
  // Counted after the second registration, so one more check-in shows that the keepalive went back
  // to its normal round.
  const std::size_t checkins = service.count("checkin");
  ASSERT_TRUE(eventually([&] { return service.count("checkin") >= checkins + 1; }));
  std::raise(SIGINT);
  keepalive.join();
  EXPECT_EQ(r.code, 0) << r.err;
  // Unlike a lost connection, a refused check-in that is put right by registering again is not
  // reported.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(service.requests().back(), (json{{"op", "unregister"}, {"client", "gps"}}));
}

TEST_F(ServiceCommands, KeepaliveRefusedAtTheStartIsExitTwo) {
  service.answers["register"] = {{"ok", false}, {"error", "register needs root or membership of group quarnel"}};
  // Called on this thread with no signal to stop it: a refusal of the first registration has to
  // end the command by itself. If it were retried like a lost service, the test would hang here.
  const ProcessResult r = ctl({"watch", "keepalive", "gps", "--interval", "1s"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "quarnelctl: register needs root or membership of group quarnel\n");
  // Without a registration there is nothing to keep alive, so no check-in may be sent.
  EXPECT_EQ(service.count("checkin"), 0u);
}

#endif

}  // namespace
}  // namespace quarnel::test
