// quarneld's cost on the computer it protects: CPU while idle at a 1 s poll, resident
// memory, and how soon a countdown starts after the ignition goes off. The service
// runs as a program of its own on this program's virtual board, with a stand-in
// shutdown. Linux: the figures come from /proc.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "dynamic_library.hpp"
#include "quarneld/local_client.hpp"
#include "process.hpp"
#include "process_figures.hpp"
#include "virtual_board.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::test::Process;
using quarnel::test::program_file;
using quarnel::test::program_folder;

// One service, configured as shipped but for its files and the stand-in shutdown.
class Service {
 public:
  Service() {
    dir_ = fs::temp_directory_path() / ("quarneld-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    const auto socket = dir_ / "quarneld.sock";
    const auto standin = program_folder() / program_file("shutdown_standin");
    std::ofstream(dir_ / "quarneld.toml")
        << "[board]\npoll_interval = \"1s\"\n[ignition]\nstartup_grace = \"0s\"\n"
        << "[watchdog]\nenabled = true\n"
        << "[events]\nstore = " << nlohmann::json((dir_ / "events.db").string()).dump() << "\n"
        << "[interface]\nsocket = " << nlohmann::json(socket.string()).dump() << "\n"
        << "[shutdown]\naction = \"command\"\ncommand = [" << nlohmann::json(standin.string()).dump()
        << ", " << nlohmann::json((dir_ / "shutdowns.txt").string()).dump() << "]\n";
    endpoint_ = socket.string();
    process_ = std::make_unique<Process>(program_folder() / program_file("quarneld"),
                                         std::vector<std::string>{"--config", (dir_ / "quarneld.toml").string()});
    for (int i = 0; i < 500 && !answers(); ++i) std::this_thread::sleep_for(20ms);
  }
  ~Service() {
    process_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  bool answers() {
    try {
      return status().is_object();
    } catch (const std::exception&) {
      return false;
    }
  }
  nlohmann::json status() {
    return quarneld::LocalClient(endpoint_).request({{"op", "status"}}).at("status");
  }

  double cpu_seconds() const { return quarnel::bench::cpu_seconds(process_->id()); }
  double status_kib(const std::string& key) const { return quarnel::bench::status_kib(process_->id(), key); }

 private:
  fs::path dir_;
  std::string endpoint_;
  std::unique_ptr<Process> process_;
};

void idle(benchmark::State& state) {
  quarnel::test::VirtualBoard board;
  board.VBoard_SetIgnition(1);
  Service service;
  std::this_thread::sleep_for(3s);  // past its start
  for (auto _ : state) {
    const double before = service.cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(state.range(0)));
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    state.counters["cpu_percent_of_a_core"] = 100.0 * (service.cpu_seconds() - before) / spent.count();
  }
  state.counters["rss_kib"] = service.status_kib("VmRSS");
  state.counters["peak_rss_kib"] = service.status_kib("VmHWM");
}
BENCHMARK(idle)->Arg(60)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// From the ignition going off to the countdown in the status, at a 1 s poll; the
// moment of the change falls anywhere in the poll interval.
void ignition_off_to_countdown(benchmark::State& state) {
  quarnel::test::VirtualBoard board;
  board.VBoard_SetIgnition(1);
  Service service;
  std::mt19937 random(7);
  double worst = 0;
  for (auto _ : state) {
    board.VBoard_SetIgnition(1);
    while (!service.status().at("countdown").is_null()) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    const auto start = std::chrono::steady_clock::now();
    board.VBoard_SetIgnition(0);
    while (service.status().at("countdown").is_null()) std::this_thread::sleep_for(5ms);
    const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(spent.count());
    worst = std::max(worst, spent.count() * 1000);
  }
  state.counters["worst_ms"] = worst;
}
BENCHMARK(ignition_off_to_countdown)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
