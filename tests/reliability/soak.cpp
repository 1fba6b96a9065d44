// Soak: eight threads calling a mix of the three libraries' exports for a fixed
// number of calls, while another thread changes the board's inputs underneath and
// injects SMBus errors. Fails (exit code 1) on a lost bit, an invariant violation of
// the board, a result the exports do not document, a driver library still loaded at
// the end; a watchdog ends a run that stops making progress (exit code 3).
//
//   soak [--calls-per-thread N] [--deadline-seconds S]
//
// Each worker owns bits no other thread writes: its GPIO line's output and direction
// bits, and one more field (a power delay, a wake-up event, an interface power
// switch, a controller output). After each of its writes it reads the register back
// through the board's side-effect-free view: any bit another thread's
// read-modify-write lost shows at once. The hooked libraries' pauses are scaled
// down a thousandfold (the 500 ms commit pause takes 500 us).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "hooked_kit.hpp"

namespace {

using quarnel::test::HookedKit;
using Clock = std::chrono::steady_clock;

constexpr int kWorkers = 8;

std::atomic<bool> failed{false};
std::atomic<std::uint64_t> calls{0};
std::atomic<std::uint64_t> composites{0};
std::atomic<std::uint64_t> releases{0};
std::atomic<std::uint64_t> smbus_failures{0};
std::atomic<std::uint64_t> input_changes{0};
std::atomic<std::uint64_t> faults_injected{0};
std::atomic<std::uint64_t> panics_triggered{0};
std::atomic<std::uint64_t> progress[kWorkers];

void fail(int worker, const std::string& what) {
  std::fprintf(stderr, "soak: worker %d: %s\n", worker, what.c_str());
  failed = true;
}

void scaled_pause(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::microseconds(ms)); }

int bit_of(int byte, int n) { return (byte >> n) & 1; }

// The extra field a worker owns: a setting and the bits it must leave behind.
void own_field(const HookedKit& kit, int w, std::mt19937& rng) {
  auto& b = kit.board;
  const int v = static_cast<int>(rng() % 2);
  const int index = static_cast<int>(rng() % 8);
  switch (w) {
    case 0:
    case 1: {
      const bool on = w == 0;
      kit.io.get<void (*)(int, int)>(on ? "Power_On_Delay_Setting" : "Power_Off_Delay_Setting")(v, index);
      ++composites;
      for (const int byte : {b.VBoard_GetRegister(0xEE7), b.VBoard_GetCmos(0x47)}) {
        if (bit_of(byte, on ? 7 : 6) != v || ((byte >> (on ? 3 : 0)) & 7) != index) {
          fail(w, "power delay field lost: byte " + std::to_string(byte));
        }
      }
      break;
    }
    case 2:
    case 3: {
      const int n = w == 2 ? 4 : 5;
      if (w == 2) {
        kit.io.get<void (*)(int)>("Wake_On_Wireless_WAN_Switch")(v);
      } else {
        kit.io.get<void (*)(int, unsigned char, unsigned char)>("Wake_On_RTC_Switch_Setting")(
            v, static_cast<unsigned char>(index), static_cast<unsigned char>(index * 7));
      }
      ++composites;
      if (bit_of(b.VBoard_GetRegister(0xEE6), n) != v || bit_of(b.VBoard_GetCmos(0x46), n) != v) {
        fail(w, "wake-up bit " + std::to_string(n) + " lost");
      }
      if (w == 3 && (b.VBoard_GetRegister(0xEEF) != index * 7 || b.VBoard_GetCmos(0x4F) != index * 7)) {
        fail(w, "wake minute lost");
      }
      break;
    }
    case 4:
    case 5: {
      kit.io.get<void (*)(int)>(w == 4 ? "MCU_GPIO_SetGPO_Status_1" : "MCU_GPIO_SetGPO_Status_2")(v);
      if (bit_of(b.VBoard_GetRegister(0xED8), w - 4) != v) fail(w, "controller output lost");
      break;
    }
    default: {
      const char* name = w == 6 ? "Module_GPS_Power_Switch" : "Module_USB3Con_Power_Switch";
      kit.io.get<void (*)(int)>(name)(v);
      if (bit_of(b.VBoard_GetRegister(0xED7), w == 6 ? 7 : 6) != v) fail(w, std::string(name) + " lost");
      break;
    }
  }
}

void worker(const HookedKit& kit, int w, std::uint64_t count) {
  std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
  const auto& b = kit.board;
  const std::string line = std::to_string(w + 1);
  const auto set_gpo = kit.io.get<void (*)(int)>(("GPIO_SetGPO_" + line).c_str());
  const auto set_direction = kit.io.get<void (*)(int)>(("GPIO_SetGPIO_Status_" + line).c_str());
  const auto read_input = kit.io.get<int (*)()>(("GPIO_ReadGPI_" + line).c_str());
  short axis = 0;
  for (std::uint64_t i = 0; i < count && !failed; ++i) {
    const auto op = static_cast<unsigned>(rng() % 100);
    const int v = static_cast<int>(rng() % 2);
    if (op < 25) {
      set_gpo(v);
      if (bit_of(b.VBoard_GetRegister(0xED2), w) != v) fail(w, "GPIO output bit lost");
    } else if (op < 45) {
      set_direction(v);
      if (bit_of(b.VBoard_GetRegister(0xED6), w) != v) fail(w, "GPIO direction bit lost");
    } else if (op < 52) {
      own_field(kit, w, rng);
    } else if (op < 62) {
      const int r = read_input();
      if (r != 0 && r != 1) fail(w, "GPIO input read " + std::to_string(r));
    } else if (op < 70) {
      const int r = kit.io.get<int (*)()>(op % 2 ? "LED_Control_GetIgnition" : "CANbus_Read_Data_link_detect")();
      if (r != 0 && r != 1) fail(w, "status read " + std::to_string(r));
    } else if (op < 72) {
      const int r = kit.io.get<int (*)()>("Voltage_Get_Value")();
      if (r < 0 || r > 6553500 || r % 100 != 0) fail(w, "voltage " + std::to_string(r));
    } else if (op < 82) {
      const int r = kit.tempmon.get<int (*)()>("TempMon_GetSysTemp")();
      if (r < 0 || r > 255) fail(w, "temperature " + std::to_string(r));
    } else if (op < 97) {
      const int r = kit.gsensor.get<int (*)(short*)>(op % 3 == 0   ? "G_Sensor_X_Axis"
                                                     : op % 3 == 1 ? "G_Sensor_Y_Axis"
                                                                   : "G_Sensor_Z_Axis")(&axis);
      if (r == -4) {
        ++smbus_failures;
      } else if (r != 1) {
        fail(w, "axis read " + std::to_string(r));
      }
    } else if (op < 99) {
      kit.io.get<void (*)()>("WDT_Clear_Timer")();
    } else {
      // Another thread's next call binds again.
      const quarnel::test::DynamicLibrary* libs[] = {&kit.io, &kit.gsensor, &kit.tempmon};
      libs[rng() % 3]->get<void (*)()>("Library_Release")();
      ++releases;
    }
    ++calls;
    ++progress[w];
  }
}

// The vehicle: inputs change, the accelerometer moves, the SMBus fails now and then.
void vehicle(const HookedKit& kit, const std::atomic<bool>& done) {
  std::mt19937 rng(12345);
  const auto& b = kit.board;
  while (!done) {
    switch (rng() % 9) {
      case 0: b.VBoard_SetIgnition(static_cast<int>(rng() % 2)); break;
      case 1: b.VBoard_SetGpioInputs(static_cast<std::uint8_t>(rng())); break;
      case 2: b.VBoard_SetCanDataLink(static_cast<int>(rng() % 2)); break;
      case 3: b.VBoard_SetMcuInputs(static_cast<std::uint8_t>(rng() % 4)); break;
      case 4:
        b.VBoard_SetAxes(static_cast<std::int16_t>(rng()), static_cast<std::int16_t>(rng()),
                         static_cast<std::int16_t>(rng()));
        break;
      case 5: b.VBoard_SetTemperature(static_cast<std::uint8_t>(rng())); break;
      case 6: b.VBoard_SetCarBatteryLow(static_cast<int>(rng() % 2)); break;
      case 7:
        b.VBoard_TriggerPanic();
        ++panics_triggered;
        break;
      default: {
        // Errors that end a transfer at once; a time-out fault would stall every
        // worker for seconds on the real clock.
        static constexpr std::uint32_t kFaults[] = {VBOARD_SMBUS_DEVICE_ERROR, VBOARD_SMBUS_BUS_ERROR,
                                                    VBOARD_SMBUS_FAILED};
        b.VBoard_SetSmbusFaults(kFaults[rng() % 3]);
        ++faults_injected;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        b.VBoard_SetSmbusFaults(0);
        break;
      }
    }
    ++input_changes;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t per_thread = 100000;
  int deadline_s = 600;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--calls-per-thread") == 0) per_thread = std::strtoull(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--deadline-seconds") == 0) deadline_s = std::atoi(argv[i + 1]);
  }
  quarnel::test::use_private_board();
  const std::string driver = quarnel::test::driver_file_name();
  const auto start = Clock::now();
  {
    HookedKit kit(quarnel::test::program_folder() / "hooked");
    kit.set_pause(&scaled_pause);
    kit.board.VBoard_SetSmbusClockHz(1'000'000);

    std::atomic<bool> done{false};
    std::mutex m;
    std::condition_variable finished;
    std::thread watchdog([&] {
      std::unique_lock lock(m);
      if (!finished.wait_for(lock, std::chrono::seconds(deadline_s), [&] { return done.load(); })) {
        std::fprintf(stderr, "soak: no end after %d s: a deadlock or a call that never returns. Calls per worker:",
                     deadline_s);
        for (const auto& p : progress) std::fprintf(stderr, " %llu", static_cast<unsigned long long>(p.load()));
        std::fprintf(stderr, "\n");
        std::_Exit(3);
      }
    });
    std::thread inputs(vehicle, std::cref(kit), std::cref(done));
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) workers.emplace_back(worker, std::cref(kit), w, per_thread);
    for (auto& t : workers) t.join();
    {
      std::lock_guard lock(m);
      done = true;
    }
    finished.notify_all();
    inputs.join();
    watchdog.join();

    for (const auto& v : kit.board.violations()) fail(-1, "board violation: " + v);
    kit.release_all();
  }
  // The libraries and the test's own references are gone: so must the driver be.
  for (const std::string& name : {driver, std::string("libQUARNEL_IO.so.1"), std::string("libQUARNEL_Gsensor.so.1"),
                                 std::string("libQUARNEL_TempMon.so.1")}) {
    if (quarnel::test::is_loaded(name)) fail(-1, name + " still loaded at the end");
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("soak: %d workers, %llu calls (%llu composites, %llu Library_Release), %llu input changes, "
              "%llu SMBus faults injected (%llu transfers failed -4), %llu panic events, %.1f s: %s\n",
              kWorkers, static_cast<unsigned long long>(calls.load()),
              static_cast<unsigned long long>(composites.load()), static_cast<unsigned long long>(releases.load()),
              static_cast<unsigned long long>(input_changes.load()),
              static_cast<unsigned long long>(faults_injected.load()),
              static_cast<unsigned long long>(smbus_failures.load()),
              static_cast<unsigned long long>(panics_triggered.load()), seconds,
              failed ? "FAILED" : "nothing lost");
  return failed ? 1 : 0;
}
