// Axis reads per second through the accelerometer library on the virtual board, its
// SMBus modelled at 100 kHz, against what that bus allows: one Read Word per modelled
// transfer time. The ratio (reads per second / bus limit) is the share of the bus
// time the library turns into samples; the rest is its own work around each
// transfer (setup, the done wait, the lock) and the reaction time of its polls.
#include <benchmark/benchmark.h>

#include "dynamic_library.hpp"

#include <chrono>
#include <cstdint>

#include "QUARNEL_Gsensor.h"
#include "quarnel_vboard.h"

namespace {

constexpr std::uint8_t kStartWordData = 0x4C;
constexpr std::uint8_t kReadAddress = 0x3B;  // accelerometer 0x1D, read

void BM_AxisRead(benchmark::State& state) {
  VBoard_Reset();
  VBoard_SetSmbusClockHz(100'000);
  VBoard_SetAxes(-240, 256, 0x1234);
  if (InitAccelerometer() != 1) {
    state.SkipWithError("InitAccelerometer failed");
    return;
  }
  short value = 0;
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (G_Sensor_X_Axis(&value) != 1) {
      state.SkipWithError("axis read failed");
      break;
    }
    benchmark::DoNotOptimize(value);
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  const double transfer_ns =
      static_cast<double>(VBoard_SmbusTransferNs(kStartWordData, kReadAddress));
  const double reads_per_s = static_cast<double>(state.iterations()) / seconds;
  const double bus_limit_per_s = 1e9 / transfer_ns;
  state.counters["reads_per_s"] = reads_per_s;
  state.counters["bus_limit_per_s"] = bus_limit_per_s;
  state.counters["of_bus_limit"] = reads_per_s / bus_limit_per_s;
  if (VBoard_ViolationCount() != 0) state.SkipWithError("the board recorded violations");
  Library_Release();
}
BENCHMARK(BM_AxisRead)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  quarnel::test::use_private_board();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
