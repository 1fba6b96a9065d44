// Several programs on one board: the machine-wide lock's cost when programs share the
// board I/O library. Each case starts kit_worker processes on this program's board
// and lock scope for a few seconds and reports what they measured:
//   readers/N           N programs reading the ignition as fast as they can: reads
//                       per second of all of them together;
//   read_while_commit   one program reading the ignition while another stores the
//                       power-off delay again and again (each a 500 ms commit, which
//                       holds the library's lock): the reader's read times;
//   turns_while_committing  three programs committing settings in a loop (wake-up time,
//                       power-off and power-on delay) and three switching a GPIO
//                       direction and reading it back, for 10 s: the GPIO programs'
//                       round trips (fewest and most), the longest a GPIO call took
//                       (its wait: the call itself takes microseconds), the longest
//                       commit call (its wait and its own 500 ms), the most commits
//                       one call saw finish, and the calls that failed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "virtual_board.hpp"

namespace {

using quarnel::test::Process;
using quarnel::test::ProcessResult;

constexpr const char* kSeconds = "3";

std::filesystem::path worker() {
  return quarnel::test::program_folder() / quarnel::test::program_file("kit_worker");
}

// "key=value" numbers from a worker's line.
std::map<std::string, double> figures(const std::string& line) {
  std::map<std::string, double> out;
  std::size_t at = 0;
  while ((at = line.find('=', at)) != std::string::npos) {
    std::size_t start = line.rfind(' ', at);
    start = start == std::string::npos ? 0 : start + 1;
    out[line.substr(start, at - start)] = std::stod(line.substr(at + 1));
    ++at;
  }
  return out;
}

std::vector<ProcessResult> run_workers(const std::vector<std::vector<std::string>>& roles) {
  std::vector<std::unique_ptr<Process>> running;
  for (const auto& args : roles) running.push_back(std::make_unique<Process>(worker(), args));
  std::vector<ProcessResult> results;
  for (auto& p : running) results.push_back(p->finish(std::chrono::seconds(120)));
  return results;
}

void readers(benchmark::State& state) {
  quarnel::test::VirtualBoard board;
  board.VBoard_SetIgnition(1);
  const auto n = static_cast<int>(state.range(0));
  double calls = 0;
  for (auto _ : state) {
    std::vector<std::vector<std::string>> roles(static_cast<std::size_t>(n), {"read", kSeconds});
    for (const ProcessResult& r : run_workers(roles)) {
      if (r.code != 0) state.SkipWithError(("worker: " + r.out + r.err).c_str());
      calls += figures(r.out)["calls"];
    }
  }
  state.counters["reads_per_s"] = calls / std::stod(kSeconds) / static_cast<double>(state.iterations());
  state.counters["per_program"] = state.counters["reads_per_s"] / n;
}

void read_while_commit(benchmark::State& state) {
  quarnel::test::VirtualBoard board;
  board.VBoard_SetIgnition(1);
  for (auto _ : state) {
    const auto results = run_workers({{"read", kSeconds}, {"delay", kSeconds}});
    for (const ProcessResult& r : results) {
      if (r.code != 0) state.SkipWithError(("worker: " + r.out + r.err).c_str());
    }
    for (const auto& [key, value] : figures(results[0].out)) {
      if (key != "lost") state.counters[key] = value;
    }
    state.counters["commits"] = figures(results[1].out)["calls"];
  }
}

void turns_while_committing(benchmark::State& state) {
  quarnel::test::VirtualBoard board;
  board.VBoard_SetIgnition(1);
  const std::string seconds = "10";
  const std::vector<std::vector<std::string>> roles{{"wake", seconds},         {"delay", seconds},
                                                    {"ondelay", seconds},      {"gpio", seconds, "1"},
                                                    {"gpio", seconds, "2"},    {"gpio", seconds, "3"}};
  for (auto _ : state) {
    double fewest = 1e300, most = 0, gpio_longest = 0, commit_longest = 0, most_commits = 0, failed = 0;
    double commits = 0;
    const auto results = run_workers(roles);
    for (std::size_t i = 0; i < results.size(); ++i) {
      auto f = figures(results[i].out);
      if (f.count("lost") == 0) state.SkipWithError(("worker: " + results[i].out + results[i].err).c_str());
      failed += f["lost"];
      most_commits = std::max(most_commits, f["most_commits"]);
      if (roles[i][0] == "gpio") {
        fewest = std::min(fewest, f["calls"]);
        most = std::max(most, f["calls"]);
        gpio_longest = std::max(gpio_longest, f["longest_us"]);
      } else {
        commits += f["calls"];
        commit_longest = std::max(commit_longest, f["longest_us"]);
      }
    }
    state.counters["gpio_round_trips_fewest"] = fewest;
    state.counters["gpio_round_trips_most"] = most;
    state.counters["commits"] = commits;
    state.counters["worst_wait_ms"] = gpio_longest / 1000;
    state.counters["longest_commit_ms"] = commit_longest / 1000;
    state.counters["most_commits_in_a_call"] = most_commits;
    state.counters["failed"] = failed;
  }
}

BENCHMARK(readers)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(read_while_commit)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(turns_while_committing)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  quarnel::test::use_private_board();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
