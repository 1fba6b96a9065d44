// One of several programs using one board at the same time, for the machine-wide lock
// tests and benchmark. Each role owns some bits that no other role changes and checks
// after every call of its own that they hold what it set: a bit lost to another
// program's read-modify-write, or a CMOS byte changed through another program's index,
// shows at once.
//
//   kit_worker ROLE SECONDS [LINE]
//
//   gpio LINE  switches the direction of GPIO line LINE (1..8) and reads it back
//   voltage    stores input-voltage selections and checks CMOS byte 0x48
//   wake       sets the wake-up time and arms or disarms it; checks the controller
//              and its CMOS mirror
//   delay      sets the power-off delay; checks the controller and its CMOS mirror
//   ondelay    sets the power-on delay; checks the controller and its CMOS mirror
//   read       reads the ignition, measuring how long each read takes (benchmark)
//   hold LIB   takes the machine-wide lock of library LIB (QUARNEL_IO, ...) itself,
//              prints "held" and keeps it until it is killed
//
// Prints "ROLE: calls=N lost=M" and exits 0 when nothing was lost, 1 otherwise, 2 on a
// usage error. read adds the mean, median, 99th and 99.9th percentile and longest time
// of a read, in microseconds; the other roles the longest time of one call
// (longest_us) and the most commits the board finished during one call, its own
// included (most_commits): how many other programs' calls it waited for.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "QUARNEL_IO.h"
#include "dynamic_library.hpp"
#include "machine_lock.hpp"
#include "quarnel_vboard.h"

namespace {

using Clock = std::chrono::steady_clock;
using quarnel::test::DynamicLibrary;

// The board's side-effect-free view, for checking what the calls left.
struct BoardView {
  DynamicLibrary library{quarnel::test::program_folder() / quarnel::test::driver_file_name()};
  decltype(&VBoard_GetRegister) reg = library.get<decltype(&VBoard_GetRegister)>("VBoard_GetRegister");
  decltype(&VBoard_GetCmos) cmos = library.get<decltype(&VBoard_GetCmos)>("VBoard_GetCmos");
  decltype(&VBoard_CommitCount) commits = library.get<decltype(&VBoard_CommitCount)>("VBoard_CommitCount");
};

// One call of the library: how long it took and how many commits the board finished
// meanwhile.
class CallWatch {
 public:
  explicit CallWatch(const BoardView& board) : board_(board) {}
  template <class Call>
  decltype(auto) operator()(Call&& call) {
    const std::uint32_t commits = board_.commits();
    const auto start = Clock::now();
    struct After {
      CallWatch& watch;
      std::uint32_t commits;
      Clock::time_point start;
      ~After() {
        watch.longest_ = std::max(watch.longest_, Clock::now() - start);
        watch.most_commits_ = std::max(watch.most_commits_, watch.board_.commits() - commits);
      }
    } after{*this, commits, start};
    return call();
  }
  double longest_us() const { return std::chrono::duration<double, std::micro>(longest_).count(); }
  std::uint32_t most_commits() const { return most_commits_; }

 private:
  const BoardView& board_;
  Clock::duration longest_{};
  std::uint32_t most_commits_ = 0;
};

using GpioDirection = void (*)(int);
using GpioDirectionRead = int (*)();
constexpr GpioDirection kSetDirection[] = {GPIO_SetGPIO_Status_1, GPIO_SetGPIO_Status_2, GPIO_SetGPIO_Status_3,
                                           GPIO_SetGPIO_Status_4, GPIO_SetGPIO_Status_5, GPIO_SetGPIO_Status_6,
                                           GPIO_SetGPIO_Status_7, GPIO_SetGPIO_Status_8};
constexpr GpioDirectionRead kReadDirection[] = {
    GPIO_ReadGPIO_Status_1, GPIO_ReadGPIO_Status_2, GPIO_ReadGPIO_Status_3, GPIO_ReadGPIO_Status_4,
    GPIO_ReadGPIO_Status_5, GPIO_ReadGPIO_Status_6, GPIO_ReadGPIO_Status_7, GPIO_ReadGPIO_Status_8};

int bit(int byte, int n) { return (byte >> n) & 1; }

// Read times: whole microseconds up to a second in buckets, longer ones kept as they are.
class Latencies {
 public:
  void add(double us) {
    total_ += us;
    ++count_;
    const auto whole = static_cast<std::size_t>(us);
    if (whole < buckets_.size()) {
      ++buckets_[whole];
    } else {
      long_.push_back(us);
    }
  }
  double mean() const { return count_ > 0 ? total_ / static_cast<double>(count_) : 0; }
  // The time below which the share q of the reads stayed, to the microsecond.
  double quantile(double q) {
    const auto rank = static_cast<std::uint64_t>(q * static_cast<double>(count_));
    std::uint64_t seen = 0;
    for (std::size_t us = 0; us < buckets_.size(); ++us) {
      seen += buckets_[us];
      if (seen > rank) return static_cast<double>(us + 1);
    }
    std::sort(long_.begin(), long_.end());
    const auto i = std::min<std::size_t>(static_cast<std::size_t>(rank - seen), long_.size() - 1);
    return long_.empty() ? 0 : long_[i];
  }
  double longest() {
    if (!long_.empty()) return *std::max_element(long_.begin(), long_.end());
    for (std::size_t us = buckets_.size(); us > 0; --us) {
      if (buckets_[us - 1] != 0) return static_cast<double>(us);
    }
    return 0;
  }

 private:
  std::vector<std::uint64_t> buckets_ = std::vector<std::uint64_t>(1'000'000);
  std::vector<double> long_;
  double total_ = 0;
  std::uint64_t count_ = 0;
};

[[noreturn]] void hold(const char* library) {
  // Waits beyond any test, so a second holder would only queue behind the first.
  static const quarnel::MachineLockSpec spec{library, 600000};
  static quarnel::MachineLock lock(spec);
  const auto taken = lock.take();
  if (taken != quarnel::MachineLock::Taken::kTaken && taken != quarnel::MachineLock::Taken::kOwnerDied) {
    std::printf("not held\n");
    std::fflush(stdout);
    std::exit(1);
  }
  std::printf("held\n");
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "hold") == 0) hold(argv[2]);
  if (argc < 3) return 2;
  const std::string role = argv[1];
  const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(std::atof(argv[2]) * 1000));
  BoardView board;
  CallWatch call(board);
  long calls = 0;
  long lost = 0;
  Latencies latencies;

  if (role == "gpio") {
    const int line = argc > 3 ? std::atoi(argv[3]) : 0;
    if (line < 1 || line > 8) return 2;
    for (int level = 0; Clock::now() < until; level ^= 1, ++calls) {
      call([&] { kSetDirection[line - 1](level); });
      if (call(kReadDirection[line - 1]) != level) ++lost;
    }
  } else if (role == "voltage") {
    for (; Clock::now() < until; ++calls) {
      const int index = static_cast<int>(calls % 4);
      call([&] { Voltage_Select_Setting(index); });
      if ((board.cmos(0x48) & 0x03) != index) ++lost;
    }
  } else if (role == "wake") {
    for (; Clock::now() < until; ++calls) {
      const int arm = static_cast<int>(calls & 1);
      const auto hour = static_cast<unsigned char>(calls % 24);
      const auto minute = static_cast<unsigned char>((calls * 7) % 60);
      call([&] { Wake_On_RTC_Switch_Setting(arm, hour, minute); });
      const bool kept = board.reg(0xEEE) == hour && board.reg(0xEEF) == minute &&
                        board.cmos(0x4E) == hour && board.cmos(0x4F) == minute &&
                        bit(board.reg(0xEE6), 5) == arm && bit(board.cmos(0x46), 5) == arm;
      if (!kept) ++lost;
    }
  } else if (role == "delay") {
    for (; Clock::now() < until; ++calls) {
      const int index = static_cast<int>(calls % 8);
      call([&] { Power_Off_Delay_Setting(1, index); });
      const int expected = 0x40 | index;
      if ((board.reg(0xEE7) & 0x47) != expected || (board.cmos(0x47) & 0x47) != expected) ++lost;
    }
  } else if (role == "ondelay") {
    for (; Clock::now() < until; ++calls) {
      const int index = static_cast<int>(calls % 8);
      call([&] { Power_On_Delay_Setting(1, index); });
      const int expected = 0x80 | (index << 3);
      if ((board.reg(0xEE7) & 0xB8) != expected || (board.cmos(0x47) & 0xB8) != expected) ++lost;
    }
  } else if (role == "read") {
    for (; Clock::now() < until; ++calls) {
      const auto start = Clock::now();
      if (LED_Control_GetIgnition() < 0) ++lost;
      latencies.add(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  } else {
    return 2;
  }
  std::printf("%s: calls=%ld lost=%ld", role.c_str(), calls, lost);
  if (role == "read" && calls > 0) {
    std::printf(" mean_us=%.2f p50_us=%.0f p99_us=%.0f p999_us=%.0f longest_us=%.0f", latencies.mean(),
                latencies.quantile(0.5), latencies.quantile(0.99), latencies.quantile(0.999),
                latencies.longest());
  } else if (role != "read") {
    std::printf(" longest_us=%.0f most_commits=%u", call.longest_us(), call.most_commits());
  }
  std::printf("\n");
  return lost == 0 ? 0 : 1;
}
