// Many simulated vehicles against one local broker (Debian's mosquitto, started here):
// each vehicle is an MQTT connection of its own that publishes what a vehicle's
// quarneld publishes, with the same schema (presence with its last will, the retained
// state on change and at the heartbeat, events, acceleration summaries while driving),
// at the service's default rates sped up by --speed. A fleet operator's subscriber
// takes every message. The program reports what the vehicles cost the broker (CPU and
// memory, read from /proc) and, in a second phase, how many messages a second the
// broker carries on this machine when every vehicle publishes as fast as it may.
//
//   fleet_load [--vehicles N] [--seconds S] [--speed X] [--burst-seconds S]
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fleet_messages.hpp"
#include "quarneld/mqtt_client.hpp"
#include "process.hpp"
#include "process_figures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The service's defaults: the state at least every 5 min, an acceleration summary every
// minute while driving; a vehicle's events, from what the service records in a
// working day (ignition twice, countdowns, the odd panic or low battery): about ten an
// hour. Half the fleet is driving at any moment.
constexpr double kHeartbeatSeconds = 300;
constexpr double kSummarySeconds = 60;
constexpr double kEventsPerHour = 10;
constexpr double kDrivingShare = 0.5;

struct Options {
  int vehicles = 200;
  double seconds = 60;
  double speed = 60;  // one real second stands for a minute of the fleet's life
  double burst_seconds = 10;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const double value = std::atof(argv[i + 1]);
    if (name == "--vehicles") o.vehicles = static_cast<int>(value);
    if (name == "--seconds") o.seconds = value;
    if (name == "--speed") o.speed = value;
    if (name == "--burst-seconds") o.burst_seconds = value;
  }
  return o;
}

using quarnel::bench::cpu_seconds;
using quarnel::bench::free_port;

double rss_kib(unsigned long pid) { return quarnel::bench::status_kib(pid, "VmRSS"); }

std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One simulated vehicle: its connection, its numbering, its readings.
class Vehicle {
 public:
  Vehicle(int index, const quarneld::BrokerAddress& broker, std::mt19937& random) {
    config_.vehicle_id = "sim-" + std::to_string(index);
    config_.prefix = "quarnel/fleet";
    topics_ = quarneld::fleet::topics(config_);
    sender_ = {config_.vehicle_id, std::uniform_int_distribution<std::uint64_t>{}(random)};
    std::uniform_real_distribution<double> share(0, 1);
    driving_ = share(random) < kDrivingShare;
    voltage_ = 12.0 + share(random) * 2;
    quarneld::mqtt::ClientOptions o;
    o.brokers = {broker};
    o.client_id = "quarneld-" + config_.vehicle_id;
    o.will = quarneld::mqtt::Will{topics_.presence,
                                  quarneld::fleet::presence_message(sender_, ++seq_, wall_ms(), false), 1, true};
    client_ = std::make_unique<quarneld::mqtt::Client>(o);
  }

  void connect() {
    client_->connect();
    publish(topics_.presence, quarneld::fleet::presence_message(sender_, ++seq_, wall_ms(), true), true);
    state();
  }

  void state() {
    const json s = {{"service", driving_ ? "running" : "countdown"}, {"ignition", driving_}, {"car_battery_low", false},
                    {"voltage_v", std::round(voltage_ * 10) / 10}, {"temperature_c", 40}, {"panic", false},
                    {"shutdown_pending", driving_ ? json(nullptr) : json("ignition off")}, {"last_shutdown", nullptr}};
    publish(topics_.state, quarneld::fleet::state_message(sender_, ++seq_, wall_ms(), s, {0, 0}), true);
  }
  void event() {
    const quarneld::StoredEvent e{++events_, wall_ms(), driving_ ? "ignition-off" : "ignition-on", "{}"};
    driving_ = !driving_;
    publish(topics_.events, quarneld::fleet::event_message(sender_, ++seq_, e), false);
    state();  // an ignition change changes the state too
  }
  void summary() {
    if (!driving_) return;
    const std::int64_t now = wall_ms();
    publish(topics_.acceleration,
            quarneld::fleet::acceleration_summary_message(sender_, ++seq_, {now - 60'000, now, 60, 0.31, -0.12, 1.04}),
            false);
  }

  // Publishes until 100 messages are unacknowledged; how many it sent.
  int fill_window() {
    int sent = 0;
    while (in_flight_ < 100) {
      summary_now();
      ++sent;
    }
    return sent;
  }

  long acknowledged() const { return acknowledged_; }

 private:
  void summary_now() {
    const std::int64_t now = wall_ms();
    publish(topics_.acceleration,
            quarneld::fleet::acceleration_summary_message(sender_, ++seq_, {now - 60'000, now, 60, 0.31, -0.12, 1.04}),
            false);
  }
  void publish(const std::string& topic, const std::string& payload, bool retained) {
    ++in_flight_;
    try {
      client_->publish(topic, payload, 1, retained, [this](const std::string& error) {
        --in_flight_;
        if (error.empty()) ++acknowledged_;
      });
    } catch (const std::exception&) {
      --in_flight_;
    }
  }

  quarneld::Config::Fleet config_;
  quarneld::fleet::Sender sender_;
  quarneld::fleet::Topics topics_;
  std::unique_ptr<quarneld::mqtt::Client> client_;
  std::int64_t seq_ = 0;
  std::int64_t events_ = 0;
  bool driving_ = false;
  double voltage_ = 12.6;
  std::atomic<int> in_flight_{0};
  std::atomic<long> acknowledged_{0};
};

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const fs::path dir = fs::temp_directory_path() / ("quarnel-fleet-load-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const int port = free_port();
  std::ofstream(dir / "mosquitto.conf") << "user root\nallow_anonymous true\npersistence false\nmax_connections -1\n"
                                        << "max_inflight_messages 1000\nmax_queued_messages 100000\n"
                                        << "listener " << port << " 127.0.0.1\n";
  quarnel::test::Process broker(QUARNEL_MOSQUITTO, {"-c", (dir / "mosquitto.conf").string()});
  const quarneld::BrokerAddress broker_address{false, "127.0.0.1", port};
  std::this_thread::sleep_for(300ms);

  // The operator: every message of every vehicle.
  std::atomic<long> received{0};
  quarneld::mqtt::ClientOptions watch;
  watch.brokers = {broker_address};
  quarneld::mqtt::Client operator_view(watch);
  operator_view.on_message([&](const quarneld::mqtt::Message&) { ++received; });
  operator_view.connect();
  operator_view.subscribe("quarnel/fleet/+/+", 1);

  const double rss_before = rss_kib(broker.id());
  std::mt19937 random(42);
  std::vector<std::unique_ptr<Vehicle>> fleet;
  for (int i = 0; i < o.vehicles; ++i) {
    fleet.push_back(std::make_unique<Vehicle>(i, broker_address, random));
    fleet.back()->connect();
  }
  std::this_thread::sleep_for(1s);
  const double rss_connected = rss_kib(broker.id());

  // Phase 1: the fleet's life at the default rates, sped up.
  const long received_before = received;
  const double cpu_before = cpu_seconds(broker.id());
  const auto start = Clock::now();
  std::exponential_distribution<double> event_gap(kEventsPerHour / 3600.0 * o.speed);
  std::vector<double> next_event(fleet.size());
  for (auto& t : next_event) t = event_gap(random);
  double next_heartbeat = kHeartbeatSeconds / o.speed;
  double next_summary = kSummarySeconds / o.speed;
  long offered = 0;
  for (;;) {
    const double t = std::chrono::duration<double>(Clock::now() - start).count();
    if (t >= o.seconds) break;
    for (std::size_t i = 0; i < fleet.size(); ++i) {
      while (next_event[i] <= t) {
        fleet[i]->event();
        offered += 2;
        next_event[i] += event_gap(random);
      }
    }
    if (t >= next_heartbeat) {
      for (auto& v : fleet) v->state();
      offered += static_cast<long>(fleet.size());
      next_heartbeat += kHeartbeatSeconds / o.speed;
    }
    if (t >= next_summary) {
      for (auto& v : fleet) v->summary();
      offered += std::lround(static_cast<double>(fleet.size()) * kDrivingShare);
      next_summary += kSummarySeconds / o.speed;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(1s);
  const double spent = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds(broker.id()) - cpu_before;
  const double delivered = static_cast<double>(received - received_before);

  // Phase 2: every vehicle as fast as it may.
  std::atomic<bool> stop{false};
  long acknowledged_before = 0;
  for (auto& v : fleet) acknowledged_before += v->acknowledged();
  const double cpu_burst_before = cpu_seconds(broker.id());
  const long received_burst_before = received;
  // Two threads keep every vehicle's window full: as fast as the broker acknowledges.
  std::vector<std::thread> publishers;
  const auto burst_start = Clock::now();
  for (std::size_t worker = 0; worker < 2; ++worker) {
    publishers.emplace_back([&, worker] {
      while (!stop) {
        int sent = 0;
        for (std::size_t i = worker; i < fleet.size(); i += 2) sent += fleet[i]->fill_window();
        if (sent == 0) std::this_thread::sleep_for(1ms);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(o.burst_seconds));
  stop = true;
  for (auto& p : publishers) p.join();
  const double burst_spent = std::chrono::duration<double>(Clock::now() - burst_start).count();
  long acknowledged = -acknowledged_before;
  for (auto& v : fleet) acknowledged += v->acknowledged();
  const double burst_cpu = cpu_seconds(broker.id()) - cpu_burst_before;
  const double burst_received = static_cast<double>(received - received_burst_before);

  const double fleet_seconds = spent * o.speed;
  std::printf("vehicles: %d (%.0f%% driving), %.0f s at %gx speed = %.1f h of the fleet's life\n", o.vehicles,
              kDrivingShare * 100, spent, o.speed, fleet_seconds / 3600);
  std::printf("default rates: %.1f messages a second offered, %.1f delivered to the operator (%.2f per vehicle a "
              "minute of fleet time)\n",
              static_cast<double>(offered) / spent, delivered / spent, delivered / o.vehicles / (fleet_seconds / 60));
  std::printf("broker memory: %.0f KiB before, %.0f KiB with the fleet connected: %.1f KiB a vehicle\n", rss_before,
              rss_connected, (rss_connected - rss_before) / o.vehicles);
  std::printf("broker CPU at the sped-up default rates: %.2f %% of a core for %.1f messages a second in and out "
              "(%.1f us a message)\n",
              100 * cpu / spent, (static_cast<double>(offered) + delivered) / spent,
              1e6 * cpu / std::max(1.0, static_cast<double>(offered) + delivered));
  std::printf("burst: %.0f messages a second acknowledged to the vehicles, %.0f a second delivered to the operator, "
              "broker CPU %.0f %% of a core\n",
              static_cast<double>(acknowledged) / burst_spent, burst_received / burst_spent, 100 * burst_cpu / burst_spent);

  fleet.clear();
  operator_view.disconnect();
  ::kill(static_cast<pid_t>(broker.id()), SIGTERM);
  broker.wait_for(5s);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  return 0;
}
