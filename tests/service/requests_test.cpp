// The local interface's requests on a real supervisor (supervisor_fixture.hpp): who
// may ask what, each request's checks and their answers, the reload through the
// service's own path, and the status's keys its readers depend on.
#include <cstddef>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "quarneld/protocol.hpp"
#include "quarneld/request_rules.hpp"
#include "requests.hpp"
#include "supervisor_fixture.hpp"

namespace quarneld {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const Peer kRoot{.name = "root", .pid = 1, .uid = 0, .privileged = true, .admin = true};
const Peer kUser{.name = "alice (uid 1000)", .pid = 4242, .uid = 1000, .privileged = false};
// Members of the interface's group: they may make requests, and end only their own.
const Peer kAlice{.name = "alice (uid 1000)", .pid = 4242, .uid = 1000, .privileged = true};
const Peer kBob{.name = "bob (uid 1001)", .pid = 4343, .uid = 1001, .privileged = true};
const std::string kNameRule = " must be 1 to 64 characters of UTF-8 text without control characters";

class SupervisorRequests : public SupervisorTest {
 protected:
  // The service's reload as the requests see it: counted, with the outcome set here.
  Requests requests() {
    return Requests(*supervisor, [this] {
      ++reloads;
      return reload_outcome;
    });
  }
  json ask(const json& request, const Peer& peer) { return requests().handle(request, peer); }

  std::ptrdiff_t refusal_lines() {
    const auto lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("refused "); });
  }

  int reloads = 0;
  std::string reload_outcome;
};

TEST_F(SupervisorRequests, UnprivilegedPeersGetStatusAndEventsOnly) {
  start();
  for (const json& request : {json{{"op", "register"}, {"client", "a"}, {"interval_ms", 1000}},
                              json{{"op", "checkin"}, {"client", "a"}},
                              json{{"op", "unregister"}, {"client", "a"}},
                              json{{"op", "hold"}, {"by", "a"}, {"duration_ms", 1000}, {"reason", "r"}},
                              json{{"op", "release"}, {"by", "a"}}, json{{"op", "shutdown"}},
                              json{{"op", "reload"}}}) {
    const std::string op = request["op"];
    EXPECT_EQ(ask(request, kUser), (json{{"ok", false}, {"error", op + " needs root or membership of group quarnel"}}));
  }
  EXPECT_EQ(reloads, 0);
  // Refusals are no events: counted, and said in the log once a minute per peer.
  EXPECT_EQ(count("request-refused"), 0);
  EXPECT_EQ(refusal_lines(), 0);
  run_for(60s);
  EXPECT_EQ(refusal_lines(), 1);
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "refused 7 requests from alice (uid 1000) in the last minute: "
                      "register, checkin, unregister, hold, release, shutdown, reload"),
            lines.end());
  EXPECT_TRUE(runner.reasons.empty());
  EXPECT_TRUE(status()["holds"].empty());

  EXPECT_EQ(ask({{"op", "status"}}, kUser)["status"]["state"], "running");
  ASSERT_EQ(ask({{"op", "hold"}, {"by", "root"}, {"duration_ms", 1000}}, kRoot)["ok"], true);
  const json events = ask({{"op", "events"}, {"after", 0}, {"limit", 2}}, kUser);
  ASSERT_EQ(events["ok"], true) << events;
  ASSERT_EQ(events["events"].size(), 2u);
  EXPECT_EQ(events["events"][0]["kind"], "service-started");
  EXPECT_TRUE(events["events"][0]["detail"].is_object());
}

// A flood of refused requests keeps the history: no event, one log line a minute, and
// past its burst the user is answered at once that it asks too fast, while another
// user is served as before.
TEST_F(SupervisorRequests, AFloodOfRefusedRequestsLeavesTheHistoryAndOtherUsersAlone) {
  start();
  Requests one = requests();
  ASSERT_EQ(one.handle({{"op", "hold"}, {"by", "root"}, {"duration_ms", 1000}, {"reason", "before"}}, kRoot)["ok"],
            true);
  const json flood{{"op", "hold"}, {"by", "a"}, {"duration_ms", 1000}, {"reason", "r"}};
  json last;
  for (int i = 0; i < 10'000; ++i) last = one.handle(flood, kUser);
  EXPECT_EQ(last, (json{{"ok", false},
                        {"error", "hold: quarneld takes at most 50 requests a second from one user; "
                                  "slow down and try again"}}));
  EXPECT_EQ(refusal_lines(), 0);

  const json events = one.handle({{"op", "events"}, {"after", 0}}, kRoot);
  ASSERT_EQ(events["ok"], true) << events;
  std::vector<std::string> kinds;
  for (const json& e : events["events"]) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"service-started", "hold"}));
  EXPECT_EQ(events["events"][1]["detail"]["reason"], "before");

  // The rate comes back with time: a tenth of a second is 5 requests.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(one.handle({{"op", "status"}}, kUser)["ok"], true);
  run_for(60s);
  const auto lines = log.lines();
  EXPECT_EQ(refusal_lines(), 1);
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "refused 10000 requests from alice (uid 1000) in the last minute: hold"),
            lines.end());
}

TEST_F(SupervisorRequests, RequestsWithBadArgumentsAreAnsweredWithTheRange) {
  start();
  for (const auto& [request, error] : std::vector<std::pair<json, std::string>>{
           {{{"op", "hold"}, {"by", "a"}, {"duration_ms", 61'000}},
            "hold: \"duration_ms\" must be from 1 to 60000 ([holds] max)"},
           {{{"op", "hold"}, {"duration_ms", 1000}}, "hold: \"by\"" + kNameRule},
           {{{"op", "hold"}, {"by", "a"}, {"duration_ms", 1000}, {"reason", 5}}, "hold: \"reason\" must be text"},
           {{{"op", "register"}, {"client", "a"}, {"interval_ms", 50}},
            "register: \"interval_ms\" must be from 100 to 3600000 ([watchdog] client_interval_max)"},
           {{{"op", "register"}, {"interval_ms", 1000}}, "register: \"client\"" + kNameRule},
           {{{"op", "checkin"}, {"client", "nobody"}}, "checkin: no watched client is named 'nobody'"},
           {{{"op", "unregister"}, {"client", ""}}, "unregister: \"client\"" + kNameRule},
           {{{"op", "release"}, {"by", "nobody"}}, "release: no hold by 'nobody'"},
           {{{"op", "shutdown"}, {"reason", true}}, "shutdown: \"reason\" must be text"},
           {{{"op", "events"}, {"after", -1}}, "events: \"after\" must be a sequence number, 0 or more"},
           {{{"op", "events"}, {"limit", 0}}, "events: \"limit\" must be 1 or more"},
           {{{"op", "frobnicate"}}, "unknown operation 'frobnicate'"}}) {
    EXPECT_EQ(ask(request, kRoot), (json{{"ok", false}, {"error", error}})) << request;
  }
  EXPECT_TRUE(status()["holds"].empty());
  EXPECT_TRUE(status()["watchdog"]["clients"].empty());
}

// Names are 1 to 64 characters and reasons at most 256, UTF-8 without control
// characters: what goes into the log and onto operators' terminals is one line of
// plain text. A refusal names the field and its rule.
TEST_F(SupervisorRequests, NamesAndReasonsAreCheckedAgainstTheirRules) {
  start();
  const auto hold = [](const std::string& by, const std::string& why) {
    return json{{"op", "hold"}, {"by", by}, {"duration_ms", 1000}, {"reason", why}};
  };
  const auto client = [](const std::string& name) {
    return json{{"op", "register"}, {"client", name}, {"interval_ms", 1000}};
  };
  const std::string bad_reason = "hold: \"reason\" must be UTF-8 text without control characters";
  std::string utf8_64;
  for (int i = 0; i < 64; ++i) utf8_64 += "\u00e9";  // é: two bytes, one character
  for (const auto& [request, error] : std::vector<std::pair<json, std::string>>{
           {client("nav-1"), ""},
           {client(std::string(64, 'n')), ""},
           {client(utf8_64), ""},
           {hold("J\u00fcrgen Smith:4242", std::string(256, 'r')), ""},
           {client(""), "register: \"client\"" + kNameRule},
           {client(std::string(65, 'n')), "register: \"client\"" + kNameRule},
           {client(utf8_64 + "n"), "register: \"client\"" + kNameRule},
           {client("nav\n1"), "register: \"client\"" + kNameRule},
           {client("\x1b]0;owned\x07nav"), "register: \"client\"" + kNameRule},
           {client("\xff\xfe"), "register: \"client\"" + kNameRule},
           {json::parse(R"({"op":"checkin","client":"nav\u0000x"})"), "checkin: \"client\"" + kNameRule},
           {json::parse(R"({"op":"release","by":"\u009b2J"})"), "release: \"by\"" + kNameRule},
           {hold("\x1b[2J", "r"), "hold: \"by\"" + kNameRule},
           {hold("backup", std::string(257, 'r')), "hold: \"reason\" must be at most 256 characters"},
           {hold("backup", "upload\tmaps"), bad_reason},
           {hold("backup", "upload \u202emaps"), bad_reason},
           {json::parse(R"({"op":"hold","by":"b","duration_ms":1000,"reason":"a\u0000b"})"), bad_reason},
           {json{{"op", "shutdown"}, {"reason", "now\x1b[2J"}},
            "shutdown: \"reason\" must be UTF-8 text without control characters"}}) {
    const json answer = ask(request, kRoot);
    if (error.empty()) {
      EXPECT_EQ(answer["ok"], true) << request << " " << answer;
    } else {
      EXPECT_EQ(answer, (json{{"ok", false}, {"error", error}})) << request;
    }
  }
  EXPECT_EQ(status()["watchdog"]["clients"].size(), 3u);
  EXPECT_EQ(status()["holds"].size(), 1u);
  EXPECT_TRUE(runner.reasons.empty());
}

// One user's clients and holds are capped; re-registering or renewing one's own
// counts once, and another user is not held up by the first's.
TEST_F(SupervisorRequests, EachUserHasAtMost16ClientsAnd16Holds) {
  start();
  const auto client = [](int i) {
    return json{{"op", "register"}, {"client", "app-" + std::to_string(i)}, {"interval_ms", 1000}};
  };
  const auto hold = [](int i) { return json{{"op", "hold"}, {"by", "h-" + std::to_string(i)}, {"duration_ms", 1000}}; };
  for (int i = 0; i < 16; ++i) {
    ASSERT_EQ(ask(client(i), kAlice)["ok"], true) << i;
    ASSERT_EQ(ask(hold(i), kAlice)["ok"], true) << i;
  }
  EXPECT_EQ(ask(client(16), kAlice),
            (json{{"ok", false}, {"error", "register: one user may have at most 16 watched clients; end one of them first"}}));
  EXPECT_EQ(ask(hold(16), kAlice),
            (json{{"ok", false}, {"error", "hold: one user may have at most 16 holds; end one of them first"}}));
  EXPECT_EQ(ask(client(3), kAlice)["ok"], true) << "re-registering counts once";
  EXPECT_EQ(ask(hold(3), kAlice)["ok"], true) << "renewing counts once";
  EXPECT_EQ(ask(client(16), kBob)["ok"], true);
  EXPECT_EQ(ask(hold(16), kBob)["ok"], true);

  ASSERT_EQ(ask({{"op", "unregister"}, {"client", "app-0"}}, kAlice)["ok"], true);
  ASSERT_EQ(ask({{"op", "release"}, {"by", "h-0"}}, kAlice)["ok"], true);
  EXPECT_EQ(ask(client(17), kAlice)["ok"], true) << "room again after ending one";
  EXPECT_EQ(ask(hold(17), kAlice)["ok"], true);
  EXPECT_EQ(status()["watchdog"]["clients"].size(), 17u);
  EXPECT_EQ(status()["holds"].size(), 17u);
}

// A client or a hold is its maker's: another member of the group can neither take
// its name nor keep it alive or end it; root ends any, and keeps no one else's alive.
TEST_F(SupervisorRequests, ClientsAndHoldsAreTheirMakersAndOnlyRootEndsAnyones) {
  start();
  ASSERT_EQ(ask({{"op", "register"}, {"client", "nav"}, {"interval_ms", 1000}}, kAlice)["ok"], true);
  ASSERT_EQ(ask({{"op", "hold"}, {"by", "backup"}, {"duration_ms", 30'000}, {"reason", "upload"}}, kAlice)["ok"], true);
  const std::string client_taken = ": the watched client 'nav' is held by alice (uid 1000)";
  const std::string hold_taken = ": the hold 'backup' is held by alice (uid 1000)";
  for (const auto& [request, peer, error] : std::vector<std::tuple<json, Peer, std::string>>{
           {{{"op", "register"}, {"client", "nav"}, {"interval_ms", 5000}}, kBob, "register" + client_taken},
           {{{"op", "checkin"}, {"client", "nav"}}, kBob, "checkin" + client_taken},
           {{{"op", "unregister"}, {"client", "nav"}}, kBob, "unregister" + client_taken},
           {{{"op", "hold"}, {"by", "backup"}, {"duration_ms", 60'000}}, kBob, "hold" + hold_taken},
           {{{"op", "release"}, {"by", "backup"}}, kBob, "release" + hold_taken},
           {{{"op", "register"}, {"client", "nav"}, {"interval_ms", 5000}}, kRoot, "register" + client_taken},
           {{{"op", "checkin"}, {"client", "nav"}}, kRoot, "checkin" + client_taken},
           {{{"op", "hold"}, {"by", "backup"}, {"duration_ms", 60'000}}, kRoot, "hold" + hold_taken}}) {
    EXPECT_EQ(ask(request, peer), (json{{"ok", false}, {"error", error}})) << request << " from " << peer.name;
  }
  const json s = status();
  ASSERT_EQ(s["watchdog"]["clients"].size(), 1u);
  EXPECT_EQ(s["watchdog"]["clients"][0]["user"], "alice (uid 1000)");
  EXPECT_EQ(s["watchdog"]["clients"][0]["interval_ms"], 1000);
  ASSERT_EQ(s["holds"].size(), 1u);
  EXPECT_EQ(s["holds"][0]["user"], "alice (uid 1000)");
  EXPECT_EQ(s["holds"][0]["pid"], 4242);
  EXPECT_EQ(last_detail("hold")["user"], "alice (uid 1000)");

  EXPECT_EQ(ask({{"op", "checkin"}, {"client", "nav"}}, kAlice)["ok"], true);
  EXPECT_EQ(ask({{"op", "unregister"}, {"client", "nav"}}, kRoot)["ok"], true);
  EXPECT_EQ(ask({{"op", "release"}, {"by", "backup"}}, kRoot)["ok"], true);
  EXPECT_TRUE(status()["watchdog"]["clients"].empty());
  EXPECT_TRUE(status()["holds"].empty());
  EXPECT_EQ(ask({{"op", "register"}, {"client", "nav"}, {"interval_ms", 1000}}, kBob)["ok"], true) << "free again";
}

// The log gets names and reasons escaped, whatever the supervisor is given: a
// control character never reaches a log line.
TEST_F(SupervisorRequests, TheLogShowsNamesAndReasonsEscaped) {
  start();
  const Supervisor::Asker odd{"mallory\x1b[2J", true, 9};
  supervisor->register_client("nav\nforged line", 1000ms, odd);
  supervisor->hold(std::string("by\0cut", 6), 1000ms, "why\xc2\x9b", odd);
  supervisor->request_shutdown("now\r", "mallory\x1b[2J");
  const auto lines = log.lines();
  for (const std::string& line : lines) {
    EXPECT_EQ(line, rules::escaped(line)) << "a control character in the log";
  }
  const auto has = [&](const std::string& part) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  };
  EXPECT_TRUE(has("watched client nav\\x0Aforged line registered by mallory\\x1B[2J")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("by=by\\x00cut")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("reason=why\\xC2\\x9B")) << testing::PrintToString(lines);
  EXPECT_TRUE(has("shutdown requested by mallory\\x1B[2J: now\\x0D")) << testing::PrintToString(lines);
}

TEST(RequestRules, EscapedKeepsTextAndHexesControlCharactersAndWhatIsNoUtf8) {
  for (const auto& [text, shown] : std::vector<std::pair<std::string, std::string>>{
           {"nav-1 J\u00fcrgen \\ \"q\"", "nav-1 J\u00fcrgen \\ \"q\""},
           {"\x1b[2J", "\\x1B[2J"},
           {std::string("a\0b", 3), "a\\x00b"},
           {"\x7f\t\n", "\\x7F\\x09\\x0A"},
           {"\xc2\x9b" "2J", "\\xC2\\x9B2J"},                  // C1: the one-byte CSI
           {"a\xe2\x80\xae" "b", "a\\xE2\\x80\\xAEb"},          // a right-to-left override
           {"\xff\xc0\xaf", "\\xFF\\xC0\\xAF"},              // no UTF-8; an overlong '/'
           {"\xed\xa0\x80", "\\xED\\xA0\\x80"},              // a surrogate
           {"end\xe2\x82", "end\\xE2\\x82"},                    // cut short
           {"\xf0\x9f\x9a\x97", "\xf0\x9f\x9a\x97"}}) {       // a four-byte character
    EXPECT_EQ(rules::escaped(text), shown) << testing::PrintToString(text);
  }
}

// A reload is the service's own (it rereads the file and owns the endpoint): the
// request answers with its outcome.
TEST_F(SupervisorRequests, AReloadGoesToTheServicesReloadAndAnswersItsOutcome) {
  start();
  EXPECT_EQ(ask({{"op", "reload"}}, kRoot), (json{{"ok", true}}));
  reload_outcome = "configuration refused: shorten them";
  EXPECT_EQ(ask({{"op", "reload"}}, kRoot), (json{{"ok", false}, {"error", "configuration refused: shorten them"}}));
  EXPECT_EQ(reloads, 2);
}

// Clients wait for each operation's answer as long as the table of operations says;
// the service answers a reload within that.
TEST(OperationTimeouts, ComeFromTheTableOfOperations) {
  for (const auto& [request, seconds] : std::vector<std::pair<json, long>>{
           {{{"op", "status"}}, 5}, {{{"op", "reload"}}, 40}, {{{"op", "frobnicate"}}, 5}, {json::array(), 5}}) {
    EXPECT_EQ(protocol::answer_timeout(request).count(), seconds) << request;
  }
  EXPECT_LT(protocol::kReloadWithin, protocol::answer_timeout({{"op", "reload"}}));
}

// A client learns the protocol's version from the status, whoever asks and whether
// the fleet is on or off.
TEST_F(SupervisorRequests, TheStatusTellsTheProtocolsVersion) {
  start();
  EXPECT_EQ(ask({{"op", "status"}}, kUser)["status"]["protocol"], protocol::kVersion);
  Requests r = requests();
  r.set_fleet_status([] { return json{{"connected", false}}; });
  const json s = r.handle({{"op", "status"}}, kRoot)["status"];
  EXPECT_EQ(s["protocol"], protocol::kVersion);
  EXPECT_EQ(s["fleet"], (json{{"connected", false}}));
}

// Every key quarnelctl's status and the fleet's state read, with a value, in a
// status where each has one: a restart after a requested shutdown, a watched client,
// a hold during the ignition's countdown, the fleet on.
TEST_F(SupervisorRequests, TheStatusCarriesEveryKeyItsReadersUse) {
  config.watchdog.enabled = true;
  start();
  supervisor->request_shutdown("maintenance", "root");
  run_for(kStep);
  supervisor->stop();
  start();
  supervisor->register_client("app", 1000ms, kOperator);
  ignition_off();
  supervisor->hold("backup", 30s, "upload", {"root", true, 77});

  Requests r = requests();
  r.set_fleet_status([] { return json{{"connected", false}}; });
  const json answer = r.handle({{"op", "status"}}, kUser);
  ASSERT_EQ(answer["ok"], true) << answer;
  const json& s = answer["status"];
  for (const char* key : {
           "/state", "/since_ms", "/config", "/grace_remaining_ms", "/fleet", "/protocol",
           "/board/ignition", "/board/battery_low", "/board/voltage_mv", "/board/temperature_c",
           "/board/acceleration_g/x", "/board/acceleration_g/y", "/board/acceleration_g/z", "/board/panic",
           "/board/power_off_delay/seconds", "/board/power_off_delay/enabled",
           "/countdown/reason", "/countdown/remaining_ms", "/countdown/held_until_ms",
           "/watchdog/enabled", "/watchdog/timeout_s", "/watchdog/clear_interval_ms", "/watchdog/clearing",
           "/watchdog/clients/0/name", "/watchdog/clients/0/interval_ms", "/watchdog/clients/0/last_checkin_ms",
           "/watchdog/clients/0/overdue",
           "/holds/0/by", "/holds/0/pid", "/holds/0/until_ms", "/holds/0/reason",
           "/conditions/over_temperature", "/conditions/battery_low",
           "/last_shutdown/reason", "/last_shutdown/text", "/last_shutdown/time_ms",
           "/events/last_seq", "/events/stored", "/events/dropped"}) {
    const json::json_pointer pointer(key);
    EXPECT_TRUE(s.contains(pointer) && !s[pointer].is_null()) << key << " in " << s.dump(2);
  }
}

}  // namespace
}  // namespace quarneld
