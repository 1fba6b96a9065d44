// The service's client library as programs link it, against the real quarneld on
// the test's virtual board (its own configuration and endpoint), killed and started
// again where a test needs the service to restart.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "QUARNEL_Service.h"
#include "dynamic_library.hpp"
#include "private_file.hpp"
#include "process.hpp"
#include "quarneld/local_client.hpp"
#include "virtual_board.hpp"

extern "C" int holds_seen_from_c(Service_Handle* service);  // header_in_c.c

namespace quarnel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

long long wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

struct HandleCloser {
  void operator()(Service_Handle* h) const { Service_Close(h); }
};
using Handle = std::unique_ptr<Service_Handle, HandleCloser>;

class ServiceLibrary : public testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    tag_ = std::to_string(random()) + "-" + std::to_string(random());
    dir_ = fs::temp_directory_path() / ("quarnel-service-test-" + tag_);
    make_private_folder(dir_);
    board.VBoard_SetIgnition(1);
  }

  void TearDown() override {
    service_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

#if defined(_WIN32)
  std::string endpoint() const { return R"(\\.\pipe\quarnel-service-test-)" + tag_; }
  static constexpr const char* kEndpointKey = "pipe";
#else
  std::string endpoint() const { return (dir_ / "quarneld.sock").string(); }
  static constexpr const char* kEndpointKey = "socket";
#endif

  // Starts the service (its ignition countdown `delay`) and waits until it answers.
  void start(const std::string& delay = "30s") {
    const fs::path config = dir_ / "quarneld.toml";
    {
      std::ofstream out(config);
      out << "[board]\npoll_interval = \"50ms\"\nvoltage_interval = \"1s\"\n"
          << "[ignition]\nstartup_grace = \"0s\"\nshutdown_duration = \"1s\"\nshutdown_delay = \"" << delay << "\"\n"
          << "[events]\nstore = " << json((dir_ / "events.db").string()).dump() << "\n"
          << "[interface]\n" << kEndpointKey << " = " << json(endpoint()).dump() << "\n"
          << "[shutdown]\naction = \"command\"\ncommand = ["
          << json((program_folder() / program_file("shutdown_standin")).string()).dump() << ", "
          << json((dir_ / "shutdowns.txt").string()).dump() << "]\n";
    }
    std::vector<std::string> args{"--config", config.string()};
#if defined(_WIN32)
    args.insert(args.begin(), "--console");
#endif
    service_ = std::make_unique<Process>(program_folder() / program_file("quarneld"), args);
    ASSERT_TRUE(eventually([&] {
      try {
        return raw({{"op", "status"}}).value("ok", false);
      } catch (const std::exception&) {
        return false;
      }
    })) << service_->finish(1s).err;
  }

  // The service asked without the library, as another program would.
  json raw(const json& request) { return quarneld::LocalClient(endpoint()).request(request); }
  json status() { return raw({{"op", "status"}}).at("status"); }

  Handle open() {
    Service_Handle* h = nullptr;
    EXPECT_EQ(Service_Open(endpoint().c_str(), &h), SERVICE_OK) << Service_LastError();
    return Handle(h);
  }

  // A text call of the library (status or events) into a buffer of the right size.
  static json text_of(const std::function<Service_Result(char*, size_t*)>& call) {
    size_t size = 0;
    EXPECT_EQ(call(nullptr, &size), SERVICE_BUFFER_TOO_SMALL);
    std::vector<char> buffer(size + 4096);  // the status may grow between the calls
    size = buffer.size();
    EXPECT_EQ(call(buffer.data(), &size), SERVICE_OK) << Service_LastError();
    return json::parse(buffer.data());
  }

  VirtualBoard board;
  std::unique_ptr<Process> service_;
  std::string tag_;
  fs::path dir_;
};

TEST_F(ServiceLibrary, RegistersChecksInAndUnregistersAWatchedClient) {
  start();
  const Handle h = open();
  ASSERT_EQ(Service_Register(h.get(), "logger", 10000), SERVICE_OK) << Service_LastError();
  EXPECT_STREQ(Service_LastError(), "");
  json clients = status().at("watchdog").at("clients");
  ASSERT_EQ(clients.size(), 1u) << clients;
  EXPECT_EQ(clients[0].at("name"), "logger");
  EXPECT_EQ(clients[0].at("interval_ms"), 10000);

  const auto registered_at = clients[0].at("last_checkin_ms").get<long long>();
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(Service_CheckIn(h.get(), "logger"), SERVICE_OK) << Service_LastError();
  EXPECT_GT(status().at("watchdog").at("clients")[0].at("last_checkin_ms").get<long long>(), registered_at);

  ASSERT_EQ(Service_Unregister(h.get(), "logger"), SERVICE_OK) << Service_LastError();
  EXPECT_TRUE(status().at("watchdog").at("clients").empty());
  EXPECT_EQ(Service_Reload(h.get()), SERVICE_OK) << Service_LastError();
}

TEST_F(ServiceLibrary, AHoldSaysUntilWhenAndAReleaseEndsIt) {
  start();
  const Handle h = open();
  const long long before = wall_ms();
  long long until = 0;
  ASSERT_EQ(Service_Hold(h.get(), "uploader", 60000, "sending the day's log", &until), SERVICE_OK)
      << Service_LastError();
  EXPECT_GE(until, before + 60000);
  EXPECT_LE(until, wall_ms() + 60000);
  const json holds = status().at("holds");
  ASSERT_EQ(holds.size(), 1u) << holds;
  // The status reckons the end from the service's steady clock at each status: to a
  // few ms.
  EXPECT_NEAR(holds[0].at("until_ms").get<double>(), static_cast<double>(until), 100);
  EXPECT_EQ(holds[0].at("reason"), "sending the day's log");

  ASSERT_EQ(Service_Release(h.get(), "uploader"), SERVICE_OK) << Service_LastError();
  EXPECT_TRUE(status().at("holds").empty());
}

// The struct's fields are the JSON's, read while a countdown runs with a client and
// a hold in place, and while nothing runs.
TEST_F(ServiceLibrary, TheStatusStructHoldsWhatTheJsonSays) {
  start();
  const Handle h = open();
  ASSERT_TRUE(eventually([&] { return !status().at("board").at("ignition").is_null(); }));
  Service_Status idle{};
  ASSERT_EQ(Service_GetStatus(h.get(), &idle), SERVICE_OK) << Service_LastError();
  EXPECT_STREQ(idle.state, "running");
  EXPECT_EQ(idle.ignition, 1);
  EXPECT_EQ(idle.countdown, 0);
  EXPECT_STREQ(idle.countdown_reason, "");
  EXPECT_EQ(idle.holds, 0);
  EXPECT_EQ(idle.watched_clients, 0);

  ASSERT_EQ(Service_Register(h.get(), "logger", 60000), SERVICE_OK) << Service_LastError();
  ASSERT_EQ(Service_Hold(h.get(), "uploader", 60000, nullptr, nullptr), SERVICE_OK) << Service_LastError();
  board.VBoard_SetIgnition(0);
  ASSERT_TRUE(eventually([&] { return !status().at("countdown").is_null(); }));

  Service_Status s{};
  ASSERT_EQ(Service_GetStatus(h.get(), &s), SERVICE_OK) << Service_LastError();
  const json j = text_of([&](char* b, size_t* n) { return Service_StatusJson(h.get(), b, n); });
  EXPECT_EQ(s.state, j.at("state").get<std::string>());
  EXPECT_EQ(s.ignition, 0);
  EXPECT_EQ(j.at("board").at("ignition"), false);
  ASSERT_EQ(s.countdown, 1);
  const json& c = j.at("countdown");
  EXPECT_EQ(s.countdown_reason, c.at("reason").get<std::string>());
  EXPECT_NEAR(static_cast<double>(s.countdown_remaining_ms), c.at("remaining_ms").get<double>(), 2000);
  // Wall times the service reckons from its steady clock at each status: to a few ms.
  EXPECT_NEAR(static_cast<double>(s.held_until_ms), c.at("held_until_ms").get<double>(), 100);
  EXPECT_EQ(s.grace_remaining_ms, j.at("grace_remaining_ms").get<long long>());
  EXPECT_EQ(s.holds, 1);
  EXPECT_EQ(s.holds, static_cast<int>(j.at("holds").size()));
  EXPECT_EQ(s.watchdog_enabled, j.at("watchdog").at("enabled").get<bool>() ? 1 : 0);
  EXPECT_EQ(s.watched_clients, 1);
  EXPECT_EQ(s.overdue_clients, 0);
  EXPECT_EQ(holds_seen_from_c(h.get()), 1);  // the same struct, laid out by a C compiler
  EXPECT_EQ(holds_seen_from_c(nullptr), SERVICE_BAD_ARG);
}

TEST_F(ServiceLibrary, EventsComeAsJsonTextAfterTheNumberGiven) {
  start();
  const Handle h = open();
  ASSERT_EQ(Service_Hold(h.get(), "uploader", 60000, nullptr, nullptr), SERVICE_OK) << Service_LastError();
  const json all = text_of([&](char* b, size_t* n) { return Service_Events(h.get(), 0, 0, b, n); });
  ASSERT_TRUE(all.contains("dropped")) << all;
  ASSERT_GE(all.at("events").size(), 2u) << all;
  EXPECT_FALSE(all.contains("ok"));
  EXPECT_EQ(all.at("events").back().at("kind"), "hold") << all;

  const long long first = all.at("events")[0].at("seq").get<long long>();
  const json one = text_of([&](char* b, size_t* n) { return Service_Events(h.get(), first, 1, b, n); });
  ASSERT_EQ(one.at("events").size(), 1u) << one;
  EXPECT_EQ(one.at("events")[0], all.at("events")[1]);

  const long long last = all.at("events").back().at("seq").get<long long>();
  const json none = text_of([&](char* b, size_t* n) { return Service_Events(h.get(), last, 0, b, n); });
  EXPECT_TRUE(none.at("events").empty()) << none;
}

// A buffer too small gets nothing, and its size says what the text takes; that size
// is enough. The events' text does not change between two calls, so the size is exact.
TEST_F(ServiceLibrary, ABufferTooSmallIsToldTheSizeNeeded) {
  start();
  const Handle h = open();
  size_t needed = 0;
  ASSERT_EQ(Service_Events(h.get(), 0, 0, nullptr, &needed), SERVICE_BUFFER_TOO_SMALL);
  ASSERT_GT(needed, 2u);
  EXPECT_TRUE(contains(Service_LastError(), std::to_string(needed) + " bytes")) << Service_LastError();

  std::vector<char> buffer(needed, '#');
  size_t size = needed - 1;
  EXPECT_EQ(Service_Events(h.get(), 0, 0, buffer.data(), &size), SERVICE_BUFFER_TOO_SMALL);
  EXPECT_EQ(size, needed);
  EXPECT_EQ(buffer[0], '#');

  size = needed;
  ASSERT_EQ(Service_Events(h.get(), 0, 0, buffer.data(), &size), SERVICE_OK) << Service_LastError();
  EXPECT_EQ(size, needed);
  EXPECT_EQ(std::string(buffer.data()).size() + 1, needed);

  size = 1;
  char one = '#';
  EXPECT_EQ(Service_StatusJson(h.get(), &one, &size), SERVICE_BUFFER_TOO_SMALL);
  EXPECT_GT(size, 100u);
  EXPECT_EQ(one, '#');
}

// With no service every call says so, in a result code and in words, and leaves its
// outputs alone.
TEST_F(ServiceLibrary, EveryCallSaysWhenTheServiceIsNotRunning) {
  const Handle h = open();  // nothing serves the endpoint: opening connects nothing
  long long until = -1;
  Service_Status s{};
  s.holds = -1;
  size_t size = 0;
  const std::vector<std::pair<const char*, std::function<Service_Result()>>> calls{
      {"register", [&] { return Service_Register(h.get(), "logger", 1000); }},
      {"checkin", [&] { return Service_CheckIn(h.get(), "logger"); }},
      {"unregister", [&] { return Service_Unregister(h.get(), "logger"); }},
      {"hold", [&] { return Service_Hold(h.get(), "uploader", 1000, "r", &until); }},
      {"release", [&] { return Service_Release(h.get(), "uploader"); }},
      {"status", [&] { return Service_GetStatus(h.get(), &s); }},
      {"status text", [&] { return Service_StatusJson(h.get(), nullptr, &size); }},
      {"events", [&] { return Service_Events(h.get(), 0, 0, nullptr, &size); }},
      {"shutdown", [&] { return Service_Shutdown(h.get(), "r"); }},
      {"reload", [&] { return Service_Reload(h.get()); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), SERVICE_NOT_RUNNING) << name;
    EXPECT_TRUE(contains(Service_LastError(), "quarneld is not running")) << name << ": " << Service_LastError();
  }
  EXPECT_EQ(until, -1);
  EXPECT_EQ(s.holds, -1);
  EXPECT_EQ(size, 0u);

  // It comes up: the same handle reaches it, and what was unregistered or released
  // while it was away is not registered or held again.
  start();
  EXPECT_EQ(Service_CheckIn(h.get(), "logger"), SERVICE_REFUSED);
  EXPECT_TRUE(status().at("watchdog").at("clients").empty());
  EXPECT_TRUE(status().at("holds").empty());
}

// The service restarts between two calls: the next call connects again, and the
// handle's client (its interval) and hold (its end) are back before it is asked.
TEST_F(ServiceLibrary, AfterARestartTheClientAndTheHoldAreRegisteredAgain) {
  start();
  const Handle h = open();
  ASSERT_EQ(Service_Register(h.get(), "logger", 45000), SERVICE_OK) << Service_LastError();
  long long until = 0;
  ASSERT_EQ(Service_Hold(h.get(), "uploader", 90000, "sending", &until), SERVICE_OK) << Service_LastError();

  service_->kill();
  start();
  ASSERT_TRUE(status().at("watchdog").at("clients").empty()) << "the service kept the client itself";

  ASSERT_EQ(Service_CheckIn(h.get(), "logger"), SERVICE_OK) << Service_LastError();
  const json s = status();
  const json& clients = s.at("watchdog").at("clients");
  ASSERT_EQ(clients.size(), 1u) << clients;
  EXPECT_EQ(clients[0].at("name"), "logger");
  EXPECT_EQ(clients[0].at("interval_ms"), 45000);
  const json& holds = s.at("holds");
  ASSERT_EQ(holds.size(), 1u) << holds;
  EXPECT_EQ(holds[0].at("by"), "uploader");
  EXPECT_EQ(holds[0].at("reason"), "sending");
  EXPECT_NEAR(holds[0].at("until_ms").get<double>(), static_cast<double>(until), 1000);
}

// A refusal is the service's: its words, as another client gets them, in the last
// error of the thread that called.
TEST_F(ServiceLibrary, ARefusalGivesTheServicesWords) {
  start();
  const Handle h = open();
  const std::string bad_name(100, 'x');
  struct Case {
    const char* what;
    std::function<Service_Result()> call;
    json request;
  };
  const std::vector<Case> cases{
      {"a name too long", [&] { return Service_Register(h.get(), bad_name.c_str(), 1000); },
       {{"op", "register"}, {"client", bad_name}, {"interval_ms", 1000}}},
      {"a client not registered", [&] { return Service_CheckIn(h.get(), "nobody"); },
       {{"op", "checkin"}, {"client", "nobody"}}},
      {"a hold of no time", [&] { return Service_Hold(h.get(), "uploader", 0, nullptr, nullptr); },
       {{"op", "hold"}, {"by", "uploader"}, {"duration_ms", 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.call(), SERVICE_REFUSED) << c.what;
    const json answer = raw(c.request);
    ASSERT_EQ(answer.value("ok", true), false) << c.what;
    EXPECT_EQ(Service_LastError(), answer.at("error").get<std::string>()) << c.what;
  }
  // A refused registration is not registered again on a new connection.
  EXPECT_TRUE(status().at("watchdog").at("clients").empty());
}

// Two threads on one handle: each call is answered, and each thread keeps its own
// last error.
TEST_F(ServiceLibrary, TwoThreadsCallOneHandleAtOnce) {
  start();
  const Handle h = open();
  ASSERT_EQ(Service_Register(h.get(), "logger", 60000), SERVICE_OK) << Service_LastError();
  std::atomic<int> failures{0};
  std::array<std::string, 2> last_errors;
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        Service_Status s{};
        if ((t == 0 ? Service_CheckIn(h.get(), "logger") : Service_GetStatus(h.get(), &s)) != SERVICE_OK) {
          ++failures;
        }
      }
      if (t == 0) Service_CheckIn(h.get(), "nobody");  // refused: this thread's error only
      last_errors[static_cast<std::size_t>(t)] = Service_LastError();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(contains(last_errors[0], "nobody")) << last_errors[0];
  EXPECT_EQ(last_errors[1], "");
}

// What the library refuses itself, before asking anything; and the endpoint of the
// environment when none is given.
TEST_F(ServiceLibrary, BadArgumentsAreRefusedAndTheEnvironmentNamesTheEndpoint) {
  Service_Handle* none = nullptr;
  size_t size = 0;
  const std::vector<std::pair<const char*, std::function<Service_Result()>>> calls{
      {"no place for the handle", [&] { return Service_Open(endpoint().c_str(), nullptr); }},
#if defined(_WIN32)
      {"an endpoint that is no pipe", [&] { return Service_Open("C:\\quarneld.sock", &none); }},
#else
      {"a relative endpoint", [&] { return Service_Open("quarneld.sock", &none); }},
#endif
      {"no handle", [&] { return Service_CheckIn(nullptr, "logger"); }},
      {"no client name", [&] { return Service_Register(open().get(), nullptr, 1000); }},
      {"no size", [&] { return Service_StatusJson(open().get(), nullptr, nullptr); }},
      {"no status", [&] { return Service_GetStatus(open().get(), nullptr); }},
  };
  for (const auto& [name, call] : calls) {
    EXPECT_EQ(call(), SERVICE_BAD_ARG) << name;
    EXPECT_STRNE(Service_LastError(), "") << name;
  }
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(size, 0u);

  start();
#if defined(_WIN32)
  ASSERT_EQ(_putenv_s("QUARNELD_ENDPOINT", endpoint().c_str()), 0);
#else
  ASSERT_EQ(::setenv("QUARNELD_ENDPOINT", endpoint().c_str(), 1), 0);
#endif
  Service_Handle* from_environment = nullptr;
  const Service_Result opened = Service_Open(nullptr, &from_environment);
#if defined(_WIN32)
  _putenv_s("QUARNELD_ENDPOINT", "");
#else
  ::unsetenv("QUARNELD_ENDPOINT");
#endif
  ASSERT_EQ(opened, SERVICE_OK) << Service_LastError();
  const Handle h(from_environment);
  Service_Status s{};
  EXPECT_EQ(Service_GetStatus(h.get(), &s), SERVICE_OK) << Service_LastError();

  int major = 0, minor = -1;
  Service_GetVersion(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
}

}  // namespace
}  // namespace quarnel::test
