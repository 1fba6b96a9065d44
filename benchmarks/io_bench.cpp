// Cost of the board I/O library's exports on the virtual board, beside the cost of
// making the same driver calls directly through the driver's entries. The ratio
// (export / direct) is the library's own overhead, its lock included. The pauses of
// the commit sequence and of the voltage measurement are measured against their
// nominal 500 ms and 50 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "QUARNEL_IO.h"
#include "virtual_board.hpp"

namespace {

using quarnel::test::DynamicLibrary;
using quarnel::test::VirtualBoard;

#if defined(_WIN32) && !defined(_WIN64)
#define DRIVER_CALL __stdcall
#else
#define DRIVER_CALL
#endif
using Out32Fn = void(DRIVER_CALL*)(short, short);
using Inp32Fn = short(DRIVER_CALL*)(short);

// The driver's entries, as the library calls them.
struct Driver {
  VirtualBoard board;
  DynamicLibrary library{quarnel::test::program_folder() / quarnel::test::driver_file_name()};
  Out32Fn out = library.get<Out32Fn>("Out32");
  Inp32Fn in = library.get<Inp32Fn>("Inp32");

  unsigned char read(unsigned port) const {
    return static_cast<unsigned char>(in(static_cast<short>(port)) & 0xFF);
  }
  void write(unsigned port, unsigned value) const {
    out(static_cast<short>(port), static_cast<short>(value));
  }
};

Driver& driver() {
  static Driver d;
  return d;
}

template <class Fn>
void run(benchmark::State& state, Fn fn) {
  driver().board.VBoard_Reset();
  Library_Initial();
  for (auto _ : state) fn();
  state.SetItemsProcessed(state.iterations());
}

// Each family: the export, and the same port accesses made directly.
void export_bit_read(benchmark::State& s) { run(s, [] { benchmark::DoNotOptimize(LED_Control_GetIgnition()); }); }
void direct_bit_read(benchmark::State& s) {
  run(s, [] { benchmark::DoNotOptimize((driver().read(0xEE0) >> 2) & 1); });
}
void export_bit_switch(benchmark::State& s) { run(s, [] { GPIO_SetGPO_3(1); }); }
void direct_bit_switch(benchmark::State& s) {
  run(s, [] { driver().write(0xED2, driver().read(0xED2) | 0x04u); });
}
void export_index_setting(benchmark::State& s) { run(s, [] { WDT_Time_Setting(5); }); }
void direct_index_setting(benchmark::State& s) {
  run(s, [] { driver().write(0xEE5, (driver().read(0xEE5) & 0xF0u) | 5u); });
}
void export_sim_switch(benchmark::State& s) { run(s, [] { SIM_CARD_Switch_Internal_or_External(1, 0); }); }
void direct_sim_switch(benchmark::State& s) {
  run(s, [] { driver().write(0xEE6, (driver().read(0xEE6) & 0x3Fu) | 0x40u); });
}
void export_watchdog_clear(benchmark::State& s) { run(s, [] { WDT_Clear_Timer(); }); }
void direct_watchdog_clear(benchmark::State& s) { run(s, [] { benchmark::DoNotOptimize(driver().read(0xEE5)); }); }
void export_cmos_read(benchmark::State& s) { run(s, [] { benchmark::DoNotOptimize(Voltage_Get()); }); }
void direct_cmos_read(benchmark::State& s) {
  run(s, [] {
    driver().write(0x70, 0x48);
    benchmark::DoNotOptimize((driver().read(0x71) >> 2) & 3);
  });
}
void export_cmos_setting(benchmark::State& s) { run(s, [] { Voltage_Select_Setting(2); }); }
void direct_cmos_setting(benchmark::State& s) {
  run(s, [] {
    driver().write(0x70, 0x48);
    const unsigned byte = driver().read(0x71);
    driver().write(0x70, 0x48);
    driver().write(0x71, (byte & 0xFCu) | 2u);
  });
}

// The two pauses, timed over the whole call; the counter is the overshoot over the
// nominal pause in percent.
template <class Fn>
void pause(benchmark::State& state, double nominal_ms, Fn fn) {
  driver().board.VBoard_Reset();
  Library_Initial();
  double total_ms = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    const auto stop = std::chrono::steady_clock::now();
    total_ms += std::chrono::duration<double, std::milli>(stop - start).count();
  }
  const double mean = total_ms / static_cast<double>(state.iterations());
  state.counters["mean_ms"] = mean;
  state.counters["over_nominal_%"] = (mean / nominal_ms - 1.0) * 100.0;
}
void commit_pause(benchmark::State& s) { pause(s, 500.0, [] { Power_On_Delay_Setting(1, 3); }); }
void measurement_pause(benchmark::State& s) {
  pause(s, 50.0, [] { benchmark::DoNotOptimize(Voltage_Get_Value()); });
}

#define PAIR(family)                       \
  BENCHMARK(export_##family)->Name("export/" #family); \
  BENCHMARK(direct_##family)->Name("direct/" #family);
PAIR(bit_read)
PAIR(bit_switch)
PAIR(index_setting)
PAIR(sim_switch)
PAIR(watchdog_clear)
PAIR(cmos_read)
PAIR(cmos_setting)
BENCHMARK(commit_pause)->Iterations(10)->Unit(benchmark::kMillisecond);
BENCHMARK(measurement_pause)->Iterations(40)->Unit(benchmark::kMillisecond);

// Prints, after the usual table, each family's export time over its direct time.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) times_[run.benchmark_name()] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\n%-16s %12s %12s %8s\n", "family", "export ns", "direct ns", "ratio");
    for (const auto& [name, time] : times_) {
      if (name.rfind("export/", 0) != 0) continue;
      const std::string family = name.substr(7);
      const auto direct = times_.find("direct/" + family);
      if (direct == times_.end()) continue;
      std::printf("%-16s %12.1f %12.1f %8.2f\n", family.c_str(), time, direct->second,
                  time / direct->second);
    }
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  quarnel::test::use_private_board();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  Library_Release();
  return 0;
}
