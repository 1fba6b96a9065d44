// The fleet publisher's figures against Debian's mosquitto on loopback (Linux): the
// bytes of a state message, how fast stored messages go out after an outage, a step of
// the outbox's expiry, and the service's CPU and memory with the publisher running. The broker runs without
// TLS or login here: what is measured is the publisher, not the cipher.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "clock.hpp"
#include "event_store.hpp"
#include "fleet_messages.hpp"
#include "fleet_publisher.hpp"
#include "outbox.hpp"
#include "quarneld/mqtt_client.hpp"
#include "process.hpp"
#include "process_figures.hpp"
#include "store_database.hpp"
#include "system_log.hpp"
#include "virtual_board.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using quarnel::test::Process;
using quarnel::test::program_file;
using quarnel::test::program_folder;

using quarnel::bench::free_port;

fs::path scratch(const std::string& what) {
  const fs::path dir = fs::temp_directory_path() / ("quarnel-fleet-bench-" + what + "-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

// A local broker: anonymous, plain TCP on a free loopback port.
class Broker {
 public:
  Broker() : dir_(scratch("broker")), port_(free_port()) {
    std::ofstream(dir_ / "mosquitto.conf") << "user root\nallow_anonymous true\npersistence false\n"
                                           << "max_queued_messages 1000000\nlistener " << port_ << " 127.0.0.1\n";
  }
  ~Broker() {
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  void start() {
    process_ = std::make_unique<Process>(QUARNEL_MOSQUITTO, std::vector<std::string>{"-c", (dir_ / "mosquitto.conf").string()});
    for (int i = 0; i < 500; ++i) {
      try {
        quarneld::mqtt::Client probe(options());
        probe.connect();
        return;
      } catch (const std::exception&) {
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  void stop() {
    if (!process_) return;
    ::kill(static_cast<pid_t>(process_->id()), SIGTERM);
    process_->wait_for(5s);
    process_.reset();
  }
  std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  quarneld::mqtt::ClientOptions options() const {
    quarneld::mqtt::ClientOptions o;
    o.brokers = {quarneld::BrokerAddress{false, "127.0.0.1", port_}};
    return o;
  }

 private:
  fs::path dir_;
  int port_;
  std::unique_ptr<Process> process_;
};

quarneld::Config::Fleet fleet_config(int port) {
  quarneld::Config::Fleet f;
  f.enabled = true;
  f.vehicle_id = "bus-0042";
  f.prefix = "quarnel/fleet";
  f.brokers = {{false, "127.0.0.1", port}};
  f.reconnect_min = 100ms;
  f.reconnect_max = 200ms;
  f.acceleration = quarneld::AccelerationReport::kOff;
  return f;
}

// A state message as a vehicle sends it, and an event message.
void message_bytes(benchmark::State& state) {
  quarneld::Status status;
  status.state = "running";
  status.board.ignition = true;
  status.board.battery_low = false;
  status.board.voltage_mv = 12600;
  status.board.temperature_c = 41;
  status.board.panic = false;
  status.last_shutdown = quarneld::Status::LastShutdown{"ignition off", std::nullopt, std::nullopt};
  const quarneld::fleet::Sender from{fleet_config(1883).vehicle_id, 0x9f3c0a6e1b2d4c58};
  std::string message;
  for (auto _ : state) {
    message = quarneld::fleet::state_message(from, 123456, 1'797'452'212'345, quarneld::fleet::vehicle_state(status),
                                             {0, 0});
    benchmark::DoNotOptimize(message);
  }
  state.counters["state_bytes"] = static_cast<double>(message.size());
  state.counters["event_bytes"] = static_cast<double>(
      quarneld::fleet::event_message(from, 123457, {4411, 1'797'452'212'345, "panic", R"({"cleared":true})"}).size());
}
BENCHMARK(message_bytes);

// Messages stored during an outage, sent once the broker is back at an unlimited
// replay rate, with the publisher's window as shipped (at most 500 in flight, the MQTT
// client given the same): messages a second from the connection to the last one a
// subscriber received.
void replay_after_outage(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path dir = scratch("replay");
    Broker broker;
    auto fleet = fleet_config(broker.port());
    fleet.replay_rate = 100'000;
    fleet.store_max_messages = 10'000'000;
    quarneld::SystemClock clock;
    quarneld::MemoryLog log;
    quarneld::Alarms alarms(log);
    auto store = std::make_unique<quarneld::EventStore>(dir / "events.db", 10'000'000);
    for (std::size_t i = 0; i < count; ++i) store->append(clock.wall_ms(), "panic", R"({"cleared":true})");
    quarneld::FleetPublisher publisher(fleet, *store, clock, log, alarms,
                                       {[] { return quarneld::Status{}; }, [] { return std::vector<quarneld::AxesReading>{}; }});
    publisher.start();  // stores them as messages while no broker answers
    while (publisher.status()["waiting"].get<std::size_t>() < count) std::this_thread::sleep_for(10ms);

    broker.start();
    std::atomic<std::size_t> received{0};
    quarneld::mqtt::Client subscriber(broker.options());
    subscriber.on_message([&](const quarneld::mqtt::Message& m) {
      if (m.topic.ends_with("/events")) ++received;
    });
    subscriber.connect();
    subscriber.subscribe("quarnel/fleet/#", 1);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    while (received < count && std::chrono::steady_clock::now() - start < 120s) std::this_thread::sleep_for(1ms);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    state.counters["messages_per_second"] = static_cast<double>(received) / spent.count();
    state.PauseTiming();
    publisher.stop();
    store.reset();
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    state.ResumeTiming();
  }
}
BENCHMARK(replay_after_outage)->Arg(20'000)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Expiry in a large outbox (200000 messages waiting; argument 1: all past their age,
// 0: none): the time of one step, which is the longest the store's mutex is held by
// expiry, the board loop waiting behind it. A step drops one batch and commits.
void outbox_expiry_step(benchmark::State& state) {
  constexpr std::int64_t kWaiting = 200'000;
  const fs::path dir = scratch("expiry");
  {
    quarneld::EventStore store(dir / "events.db", 100);
    const auto db = store.database();
    const std::string fill = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                             std::to_string(kWaiting) +
                             ") INSERT INTO outbox(seq, time_ms, kind, topic, payload, retain)"
                             " SELECT i, 1700000000000 + i, 'event', 'quarnel/fleet/bus-0042/events', zeroblob(200), 0"
                             " FROM n; UPDATE meta SET value = " + std::to_string(kWaiting + 1) +
                             " WHERE key = 'outbox_next_seq'";
    std::lock_guard lock(db->mutex());
    if (sqlite3_exec(db->handle(), fill.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
      state.SkipWithError(sqlite3_errmsg(db->handle()));
      return;
    }
  }
  quarneld::EventStore store(dir / "events.db", 100);
  quarneld::Outbox outbox(store.database(), {10'000'000, 1LL << 30, 3'600'000});
  const std::int64_t now = state.range(0) == 1 ? 1'800'000'000'000 : 1'700'000'000'000;
  std::int64_t dropped = 0;
  for (auto _ : state) dropped += outbox.expire(now, quarneld::kSaneWallMs).dropped;
  state.counters["dropped_per_step"] = static_cast<double>(dropped) / static_cast<double>(state.iterations());
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(outbox_expiry_step)->Arg(1)->Arg(0)->Iterations(100)->Unit(benchmark::kMillisecond);

// The service as shipped (1 s poll, watchdog, acceleration events) with the fleet on:
// CPU while idle (parked: no acceleration sampling) and resident memory.
void service_with_fleet(benchmark::State& state) {
  quarnel::test::VirtualBoard board;
  board.VBoard_SetIgnition(0);
  Broker broker;
  broker.start();
  const fs::path dir = scratch("service");
  const auto standin = program_folder() / program_file("shutdown_standin");
  std::ofstream(dir / "quarneld.toml")
      << "[board]\npoll_interval = \"1s\"\n[ignition]\nstartup_grace = \"0s\"\nshutdown_delay = \"600min\"\n"
      << "[holds]\nmax = \"60min\"\n[watchdog]\nenabled = true\n"
      << "[events]\nstore = " << json((dir / "events.db").string()).dump() << "\n"
      << "[interface]\nsocket = " << json((dir / "quarneld.sock").string()).dump() << "\n"
      << "[shutdown]\naction = \"command\"\ncommand = [" << json(standin.string()).dump() << "]\n"
      << "[fleet]\nenabled = true\nvehicle_id = \"bus-0042\"\nbrokers = [" << json(broker.url()).dump() << "]\n";
  Process service(program_folder() / program_file("quarneld"), {"--config", (dir / "quarneld.toml").string()});
  std::this_thread::sleep_for(3s);  // past its start and its first messages
  const auto cpu = [&] { return quarnel::bench::cpu_seconds(service.id()); };
  const auto kib = [&](const std::string& key) { return quarnel::bench::status_kib(service.id(), key); };
  for (auto _ : state) {
    const double before = cpu();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    state.counters["cpu_percent_of_a_core"] = 100.0 * (cpu() - before) / spent.count();
  }
  state.counters["rss_kib"] = kib("VmRSS");
  state.counters["peak_rss_kib"] = kib("VmHWM");
  service.kill();
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}
BENCHMARK(service_with_fleet)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
