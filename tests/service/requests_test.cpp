// The local interface's requests on a real supervisor (supervisor_fixture.hpp): who
// may ask what, each request's checks and their answers, the reload through the
// service's own path, and the status's keys its readers depend on.
#include <cstddef>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "quarneld/protocol.hpp"
#include "requests.hpp"
#include "supervisor_fixture.hpp"

namespace quarneld {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

const Peer kRoot{.name = "root", .pid = 1, .uid = 0, .privileged = true};
const Peer kUser{.name = "alice (uid 1000)", .pid = 4242, .uid = 1000, .privileged = false};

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
           {{{"op", "hold"}, {"duration_ms", 1000}}, "hold: \"by\" must name who holds"},
           {{{"op", "hold"}, {"by", "a"}, {"duration_ms", 1000}, {"reason", 5}}, "hold: \"reason\" must be text"},
           {{{"op", "register"}, {"client", "a"}, {"interval_ms", 50}},
            "register: \"interval_ms\" must be from 100 to 3600000 ([watchdog] client_interval_max)"},
           {{{"op", "register"}, {"interval_ms", 1000}}, "register: \"client\" must name the client"},
           {{{"op", "checkin"}, {"client", "nobody"}}, "checkin: no watched client is named 'nobody'"},
           {{{"op", "unregister"}, {"client", ""}}, "unregister: \"client\" must name the client"},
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
  supervisor->register_client("app", 1000ms);
  ignition_off();
  supervisor->hold("backup", 30s, "upload", 77);

  Requests r = requests();
  r.set_fleet_status([] { return json{{"connected", false}}; });
  const json answer = r.handle({{"op", "status"}}, kUser);
  ASSERT_EQ(answer["ok"], true) << answer;
  const json& s = answer["status"];
  for (const char* key : {
           "/state", "/since_ms", "/config", "/grace_remaining_ms", "/fleet",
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
