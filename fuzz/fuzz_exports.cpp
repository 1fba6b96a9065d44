// Fuzzer of the kit's 80 exports (board I/O 67, accelerometer 9, temperature 4) on
// the virtual board. Each input is a sequence of operations: calls of any export with
// any arguments, changes of the board's inputs and registers, SMBus host controller
// faults and a controller that sets busy late, the driver switching between open and
// not open, Library_Release, the machine-wide locks refused as when another program
// keeps them, and a board I/O call abandoned in its commit pause.
//
// A model of the board and the libraries predicts each call's result and effects, and
// the fuzzer fails on a crash or sanitizer report, on an invariant violation the board
// records (a port outside the map, a foreign bit changed, ...), and wherever the call
// does other than predicted:
// - without a driver, or with its lock refused: not the failure value (-1, 128; the
//   accelerometer 0, or -2 when refused), or any port access;
// - board I/O: a read that is not the register's bit, a measured voltage that is not
//   the board's, a switch or setting whose bits do not read back as asked or that
//   changed them for a rejected argument, a commit missing, extra, or shorter than its
//   pause; a commit left open that the next call taking the lock does not finish first;
// - accelerometer: a result other than the one the controller's faults call for, a
//   transfer sent where none may be, a wait other than the documented time-out, an
//   output stored on failure or not holding the device's value, a register written
//   by a failed write.
//
// The libraries are the hooked builds (bin/hooked/). Their pauses and clock wait for
// nothing but step the board's clock, so composites and SMBus time-outs run at once
// while the board sees the time pass.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "accelerometer.hpp"
#include "hooked_kit.hpp"

namespace {

using quarnel::test::HookedKit;

std::unique_ptr<HookedKit> kit;

// The board's clock and the accelerometer controller's start delay, which the shared
// board wrapper does not list.
struct BoardTime {
  explicit BoardTime(const std::filesystem::path& folder)
      : library(folder / quarnel::test::driver_file_name()),
        set_clock_offset(library.get<decltype(&::VBoard_SetClockOffsetNs)>("VBoard_SetClockOffsetNs")),
        set_start_delay(library.get<decltype(&::VBoard_SetSmbusStartDelayNs)>("VBoard_SetSmbusStartDelayNs")) {}
  quarnel::test::DynamicLibrary library;
  decltype(&::VBoard_SetClockOffsetNs) set_clock_offset;
  decltype(&::VBoard_SetSmbusStartDelayNs) set_start_delay;
};
std::unique_ptr<BoardTime> board_time;

enum Lib { kIo, kGsensor, kTempmon, kLibs };

constexpr std::uint16_t kCommitPort = 0xEE9;
constexpr std::uint32_t kCommitPauseMs = 500;
constexpr std::uint32_t kErrorFaults = VBOARD_SMBUS_DEVICE_ERROR | VBOARD_SMBUS_BUS_ERROR | VBOARD_SMBUS_FAILED;
// A controller sets busy within the second the library waits for the outcome once it
// finds busy clear: the longest start delay, with room for the transfer itself.
constexpr std::uint64_t kMaxStartDelayNs = 900'000'000;

// What the fuzzer knows of the libraries and the board: whether each library is
// bound, whether the driver reports itself open, whether the machine-wide locks are
// refused, the commit left open, the SMBus controller's faults and start delay, a
// transfer still on the wire, the voltage the board measures.
struct Model {
  bool open = true;
  bool bound[kLibs] = {};
  bool refusing = false;
  bool abandon_next_commit = false;
  bool commit_open = false;  // 0xAA written, 0x55 missing: the lock's mark is set
  std::uint32_t faults = 0;
  std::uint64_t start_delay_ns = 0;
  bool transfer_on_wire = false;  // left by a transfer that never finished
  std::uint16_t tenths = 126;  // the power-on board, a parked vehicle: 12.6 V

  // A call binds when bound already or when the driver can be bound.
  bool effective(Lib l) const { return bound[l] || open; }
} model;

// ---- The libraries' hooks ---------------------------------------------------------

std::int64_t board_offset_ns = 0;
std::uint32_t fake_now = 0;
int lock_requests = 0;

void pass_board_time(std::uint32_t ms) {
  board_offset_ns += std::int64_t{ms} * 1'000'000;
  board_time->set_clock_offset(board_offset_ns);
}

// Each reading of the accelerometer library's clock is 7 ms later, on the board too.
constexpr std::uint32_t kClockStepMs = 7;
std::uint32_t fake_clock() {
  pass_board_time(kClockStepMs);
  return fake_now += kClockStepMs;
}

// A call stopped in its commit pause, after the 0xAA and before the 0x55, as when its
// program is killed there or the bus never comes back for the 0x55. A call asks for
// its machine-wide lock once, at its first bound check, and keeps it to its end, so a
// refusal cannot stop a composite half way; an exception out of the pause can. It
// leaves through the library's own frames, whose end of call gives the lock back with
// its mark still set, the state a lost 0x55 leaves.
struct Abandoned {};
void fake_pause(std::uint32_t ms) {
  if (model.abandon_next_commit && ms == kCommitPauseMs) {
    model.abandon_next_commit = false;
    throw Abandoned{};
  }
  pass_board_time(ms);
}

bool refuse_lock() {
  ++lock_requests;
  return model.refusing;
}

// ---- Checks -------------------------------------------------------------------------

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_exports: %s\n", what.c_str());
  for (const auto& v : kit->board.violations()) std::fprintf(stderr, "  violation: %s\n", v.c_str());
  std::abort();
}

void expect(bool ok, const char* name, const std::string& what) {
  if (!ok) fail(std::string(name) + ": " + what);
}

int reg(std::uint16_t port) { return kit->board.VBoard_GetRegister(port); }
int cmos(std::uint8_t index) { return kit->board.VBoard_GetCmos(index); }
int bit_of(int byte, int n) { return (byte >> n) & 1; }

// What a call of a hardware export finds: no driver to bind, its machine-wide lock
// refused (it answers as without a driver, but binds), or its way clear.
enum class Path { kNoDriver, kRefused, kRuns };

Path path_of(Lib l) {
  if (!model.effective(l)) return Path::kNoDriver;
  return model.refusing ? Path::kRefused : Path::kRuns;
}

// What every call of a hardware export must do around its own work. Without a driver
// or with its lock refused it touches no port and commits nothing. A call asks for its
// lock once, and only once bound (the accelerometer's also only for a transfer its
// arguments allow). A board I/O call that takes the lock while a commit is open
// finishes that commit first: its first access is the 0x55, a full pause after the
// 0xAA. The checks of each export's own result come in between.
class HardwareCall {
 public:
  explicit HardwareCall(Lib lib)
      : lib_(lib), path_(path_of(lib)), commits_(kit->board.VBoard_CommitCount()),
        finishes_(lib == kIo && path_ == Path::kRuns && model.commit_open) {
    lock_requests = 0;
    if (finishes_) model.commit_open = false;
  }
  HardwareCall(const HardwareCall&) = delete;
  HardwareCall& operator=(const HardwareCall&) = delete;

  Path path() const { return path_; }
  bool runs() const { return path_ == Path::kRuns; }

  // The accelerometer asks for no lock for a call its arguments refuse.
  void no_lock_needed() { lock_needed_ = false; }
  // The call's own commit: ended with its 0x55, or abandoned in its pause.
  void committed() { own_commits_ = 1; }
  void abandoned() {
    abandoned_ = true;
    model.commit_open = true;
  }

  void end(const char* name) {
    if (path_ != Path::kNoDriver) model.bound[lib_] = true;
    const auto trace = kit->board.trace();
    if (!runs()) {
      expect(trace.empty(), name, path_ == Path::kNoDriver ? "port accessed without a driver"
                                                           : "port accessed with the lock refused");
    }
    const int requests = path_ != Path::kNoDriver && lock_needed_ ? 1 : 0;
    expect(lock_requests == requests, name,
           std::to_string(lock_requests) + " lock requests, not " + std::to_string(requests));
    const std::uint32_t commits = kit->board.VBoard_CommitCount() - commits_;
    const std::uint32_t expected = (finishes_ ? 1u : 0u) + own_commits_;
    expect(commits == expected, name,
           std::to_string(commits) + " commits, not " + std::to_string(expected) +
               (finishes_ ? " (one of them left open before)" : ""));
    if (finishes_) {
      expect(!trace.empty() && trace.front().kind == 'W' && trace.front().port == kCommitPort &&
                 trace.front().value == 0x55,
             name, "the open commit was not finished first");
    }
    if (finishes_ || own_commits_ != 0) {
      expect(kit->board.VBoard_LastCommitGapNs() >= std::uint64_t{kCommitPauseMs} * 1'000'000, name,
             "0x55 less than the commit pause after 0xAA");
    }
    if (abandoned_) {
      expect(!trace.empty() && trace.back().kind == 'W' && trace.back().port == kCommitPort &&
                 trace.back().value == 0xAA,
             name, "abandoned in its pause, but 0xAA was not its last access");
    }
  }

 private:
  Lib lib_;
  Path path_;
  std::uint32_t commits_;
  bool finishes_;
  bool lock_needed_ = true;
  bool abandoned_ = false;
  std::uint32_t own_commits_ = 0;
};

// ---- Board I/O library --------------------------------------------------------------

struct Bit {
  std::uint16_t port;
  std::uint8_t n;
};
struct BitExport {
  const char* name;
  Bit bit;
};

const BitExport kReads[] = {
    {"LED_Control_GetIgnition", {0xEE0, 2}}, {"Car_Battery_GetStatus", {0xEE0, 3}},
    {"CANbus_Read_Data_link_detect", {0xEEA, 4}}, {"MCU_GPIO_ReadGPI_Status_1", {0xED8, 4}},
    {"MCU_GPIO_ReadGPI_Status_2", {0xED8, 5}}, {"MCU_GPIO_ReadPANIC_Status", {0xED8, 7}},
    {"GPIO_ReadGPI_1", {0xED1, 0}}, {"GPIO_ReadGPI_2", {0xED1, 1}}, {"GPIO_ReadGPI_3", {0xED1, 2}},
    {"GPIO_ReadGPI_4", {0xED1, 3}}, {"GPIO_ReadGPI_5", {0xED1, 4}}, {"GPIO_ReadGPI_6", {0xED1, 5}},
    {"GPIO_ReadGPI_7", {0xED1, 6}}, {"GPIO_ReadGPI_8", {0xED1, 7}},
    {"GPIO_ReadGPIO_Status_1", {0xED6, 0}}, {"GPIO_ReadGPIO_Status_2", {0xED6, 1}},
    {"GPIO_ReadGPIO_Status_3", {0xED6, 2}}, {"GPIO_ReadGPIO_Status_4", {0xED6, 3}},
    {"GPIO_ReadGPIO_Status_5", {0xED6, 4}}, {"GPIO_ReadGPIO_Status_6", {0xED6, 5}},
    {"GPIO_ReadGPIO_Status_7", {0xED6, 6}}, {"GPIO_ReadGPIO_Status_8", {0xED6, 7}},
};

const BitExport kSwitches[] = {
    {"Module_Wireless_WAN_Switch", {0xEE6, 0}}, {"Module_Wireless_LAN_Switch", {0xEE6, 1}},
    {"EXTERNAL_12V_Power", {0xEE6, 2}}, {"Bypass_Car_Battery_Power", {0xEE6, 3}},
    {"SerialPort_Select", {0xED4, 0}}, {"WDT_Switch", {0xEE5, 4}}, {"CANbus_Reset", {0xEEA, 1}},
    {"CANbus_Power_Reset", {0xEEA, 3}}, {"Module_Wireless_LAN_DIS2_L_Switch", {0xED7, 3}},
    {"Module_Wireless_LAN_DIS3_L_Switch", {0xED7, 4}}, {"Module_USB2Con_Power_Switch", {0xED7, 5}},
    {"Module_USB3Con_Power_Switch", {0xED7, 6}}, {"Module_GPS_Power_Switch", {0xED7, 7}},
    {"MCU_GPIO_SetGPO_Status_1", {0xED8, 0}}, {"MCU_GPIO_SetGPO_Status_2", {0xED8, 1}},
    {"GPIO_SetGPO_1", {0xED2, 0}}, {"GPIO_SetGPO_2", {0xED2, 1}}, {"GPIO_SetGPO_3", {0xED2, 2}},
    {"GPIO_SetGPO_4", {0xED2, 3}}, {"GPIO_SetGPO_5", {0xED2, 4}}, {"GPIO_SetGPO_6", {0xED2, 5}},
    {"GPIO_SetGPO_7", {0xED2, 6}}, {"GPIO_SetGPO_8", {0xED2, 7}},
    {"GPIO_SetGPIO_Status_1", {0xED6, 0}}, {"GPIO_SetGPIO_Status_2", {0xED6, 1}},
    {"GPIO_SetGPIO_Status_3", {0xED6, 2}}, {"GPIO_SetGPIO_Status_4", {0xED6, 3}},
    {"GPIO_SetGPIO_Status_5", {0xED6, 4}}, {"GPIO_SetGPIO_Status_6", {0xED6, 5}},
    {"GPIO_SetGPIO_Status_7", {0xED6, 6}}, {"GPIO_SetGPIO_Status_8", {0xED6, 7}},
};

// The exports with arguments or results of their own, and the frame of each library.
enum Special {
  kSimCard, kWdtTime, kWdtClear, kWakeWwan, kWakeRtc, kPowerOnDelay, kPowerOffDelay,
  kVoltageGet, kVoltageSelect, kVoltageValue, kPanicClear,
  kInitial, kRelease, kVersion,          // of the library chosen by the input
  kAccelInit, kAccelRead, kAccelWrite, kAxisX, kAxisY, kAxisZ, kSysTemp, kSpecials
};

const char* const kLibFiles[kLibs] = {"board I/O", "accelerometer", "temperature"};

const quarnel::test::DynamicLibrary& library(Lib l) {
  return l == kIo ? kit->io : l == kGsensor ? kit->gsensor : kit->tempmon;
}

template <class F>
F io(const char* name) {
  return kit->io.get<F>(name);
}

// Arguments: mostly the values that mean something, sometimes any int.
int any_int(FuzzedDataProvider& in) {
  static constexpr int kInteresting[] = {0, 1, -1, 2, 3, 7, 8, 9, 255, 256, INT_MIN, INT_MAX};
  const auto pick = in.ConsumeIntegralInRange<unsigned>(0, std::size(kInteresting));
  return pick < std::size(kInteresting) ? kInteresting[pick] : in.ConsumeIntegral<int>();
}

bool is_switch_value(int v) { return v == 0 || v == 1; }

// The bits of a field after a call: asked values read back, a rejected argument
// leaves them as they were.
void expect_field(const char* name, int before, int after, int shift, int mask, int arg, int max) {
  const int field = (after >> shift) & mask;
  if (arg >= 0 && arg <= max) {
    expect(field == arg, name, "field does not read back as set");
  } else {
    expect(field == ((before >> shift) & mask), name, "rejected argument changed the field");
  }
}

void call_read(const BitExport& e) {
  HardwareCall call(kIo);
  const int before = reg(e.bit.port);
  const int r = io<int (*)()>(e.name)();
  const int expected = call.runs() ? bit_of(before, e.bit.n) : -1;
  expect(r == expected, e.name, "read " + std::to_string(r) + ", not " + std::to_string(expected));
  call.end(e.name);
}

void call_switch(const BitExport& e, int arg) {
  HardwareCall call(kIo);
  const int before = reg(e.bit.port);
  io<void (*)(int)>(e.name)(arg);
  const int after = reg(e.bit.port);
  if (call.runs() && is_switch_value(arg)) {
    expect(bit_of(after, e.bit.n) == arg, e.name, "bit does not read back as switched");
  } else {
    expect(bit_of(after, e.bit.n) == bit_of(before, e.bit.n), e.name, "bit changed by a rejected switch");
  }
  call.end(e.name);
}

// A composite setting: its writes, then the commit, which the input may have the call
// abandon in its pause.
template <class Fn>
void run_composite(HardwareCall& call, Fn&& fn) {
  try {
    fn();
    if (call.runs()) call.committed();
  } catch (const Abandoned&) {
    call.abandoned();
  }
}

void call_board_io(Special s, FuzzedDataProvider& in) {
  HardwareCall call(kIo);
  const bool runs = call.runs();
  const char* name = "";
  switch (s) {
    case kSimCard: {
      name = "SIM_CARD_Switch_Internal_or_External";
      const int source = any_int(in), slot = any_int(in);
      const int before = reg(0xEE6);
      io<void (*)(int, int)>(name)(source, slot);
      if (runs) {
        expect_field(name, before, reg(0xEE6), 6, 1, source, 1);
        expect_field(name, before, reg(0xEE6), 7, 1, slot, 1);
      }
      break;
    }
    case kWdtTime: {
      name = "WDT_Time_Setting";
      const int index = any_int(in);
      const int before = reg(0xEE5);
      io<void (*)(int)>(name)(index);
      if (runs) expect_field(name, before, reg(0xEE5), 0, 0xF, index, 8);
      break;
    }
    case kWdtClear: {
      name = "WDT_Clear_Timer";
      const std::uint32_t restarts = kit->board.VBoard_WatchdogRestarts();
      io<void (*)()>(name)();
      const std::uint32_t expected = restarts + (runs ? 1u : 0u);
      expect(kit->board.VBoard_WatchdogRestarts() == expected, name,
             "watchdog restarted " + std::to_string(kit->board.VBoard_WatchdogRestarts() - restarts) + " times, not " +
                 std::to_string(expected - restarts));
      break;
    }
    case kWakeWwan: {
      name = "Wake_On_Wireless_WAN_Switch";
      const int arm = any_int(in);
      const int before = reg(0xEE6), before_cmos = cmos(0x46);
      run_composite(call, [&] { io<void (*)(int)>(name)(arm); });
      if (runs) {
        expect_field(name, before, reg(0xEE6), 4, 1, arm, 1);
        expect_field(name, before_cmos, cmos(0x46), 4, 1, arm, 1);
      }
      break;
    }
    case kWakeRtc: {
      name = "Wake_On_RTC_Switch_Setting";
      const int arm = any_int(in);
      const auto hour = in.ConsumeIntegral<unsigned char>();
      const auto minute = in.ConsumeIntegral<unsigned char>();
      const int before = reg(0xEE6), before_cmos = cmos(0x46);
      run_composite(call, [&] {
        io<void (*)(int, unsigned char, unsigned char)>(name)(arm, hour, minute);
      });
      if (runs) {
        expect_field(name, before, reg(0xEE6), 5, 1, arm, 1);
        expect_field(name, before_cmos, cmos(0x46), 5, 1, arm, 1);
        expect(reg(0xEEE) == hour && reg(0xEEF) == minute, name, "wake time not in the registers");
        expect(cmos(0x4E) == hour && cmos(0x4F) == minute, name, "wake time not in CMOS");
      }
      break;
    }
    case kPowerOnDelay:
    case kPowerOffDelay: {
      const bool on = s == kPowerOnDelay;
      name = on ? "Power_On_Delay_Setting" : "Power_Off_Delay_Setting";
      const int enable = any_int(in), index = any_int(in);
      const int before = reg(0xEE7), before_cmos = cmos(0x47);
      run_composite(call, [&] { io<void (*)(int, int)>(name)(enable, index); });
      if (runs) {
        for (const auto& [now, was] : {std::pair{reg(0xEE7), before}, std::pair{cmos(0x47), before_cmos}}) {
          expect_field(name, was, now, on ? 7 : 6, 1, enable, 1);
          expect_field(name, was, now, on ? 3 : 0, 7, index, 7);
        }
      }
      break;
    }
    case kVoltageGet: {
      name = "Voltage_Get";
      const int r = io<int (*)()>(name)();
      const int expected = runs ? (cmos(0x48) >> 2) & 3 : -1;
      expect(r == expected, name, "result " + std::to_string(r) + ", not " + std::to_string(expected));
      break;
    }
    case kVoltageSelect: {
      name = "Voltage_Select_Setting";
      const int index = any_int(in);
      const int before = cmos(0x48);
      io<void (*)(int)>(name)(index);
      if (runs) expect_field(name, before, cmos(0x48), 0, 3, index, 3);
      expect(((cmos(0x48) ^ before) & 0xFC) == 0, name, "type bits changed");
      break;
    }
    case kVoltageValue: {
      // The board measures what it was told to, in tenths of a volt; the library
      // answers millivolts.
      name = "Voltage_Get_Value";
      const int r = io<int (*)()>(name)();
      const int expected = runs ? model.tenths * 100 : -1;
      expect(r == expected, name, "result " + std::to_string(r) + ", not " + std::to_string(expected));
      break;
    }
    default:
      name = "MCU_GPIO_PANIC_Status_Clear";
      io<void (*)()>(name)();
      if (runs) expect(bit_of(reg(0xED8), 7) == 0, name, "latch still set");
      break;
  }
  call.end(name);
}

void call_frame(Special s, Lib lib, FuzzedDataProvider& in) {
  const bool effective = model.effective(lib);
  switch (s) {
    case kInitial: {
      // Binds without taking the lock: refusal does not matter.
      const int r = library(lib).get<int (*)()>("Library_Initial")();
      expect(r == (effective ? 1 : 0), kLibFiles[lib], "Library_Initial answered " + std::to_string(r));
      model.bound[lib] = effective;
      break;
    }
    case kRelease:
      library(lib).get<void (*)()>("Library_Release")();
      model.bound[lib] = false;
      break;
    default: {
      int major = -7, minor = -7;
      const bool with_major = in.ConsumeBool(), with_minor = in.ConsumeBool();
      library(lib).get<void (*)(int*, int*)>("Get_DLL_Version")(with_major ? &major : nullptr,
                                                               with_minor ? &minor : nullptr);
      static constexpr int kMinor[kLibs] = {6, 2, 0};
      expect(major == (with_major ? 1 : -7) && minor == (with_minor ? kMinor[lib] : -7), kLibFiles[lib],
             "Get_DLL_Version");
      break;
    }
  }
  expect(kit->board.VBoard_TraceCount() == 0, kLibFiles[lib], "the frame accessed a port");
}

void call_tempmon() {
  HardwareCall call(kTempmon);
  const int r = kit->tempmon.get<int (*)()>("TempMon_GetSysTemp")();
  const int expected = call.runs() ? reg(0xA36) : 128;
  expect(r == expected, "TempMon_GetSysTemp", "result " + std::to_string(r) + ", not " + std::to_string(expected));
  call.end("TempMon_GetSysTemp");
}

// ---- Accelerometer library ----------------------------------------------------------

// The result of a transfer the call may make, from the controller's state: the first
// thing that stops it decides. A controller that never sets done is waited for a
// second after busy cleared and gives 1.
int transfer_result() {
  if ((model.faults & VBOARD_SMBUS_BUSY_STUCK) != 0 || model.transfer_on_wire) return -2;
  if ((model.faults & VBOARD_SMBUS_NEVER_FINISHES) != 0) return -3;
  if ((model.faults & kErrorFaults) != 0) return -4;
  return 1;
}

// How long the call waits on the library's clock for that result, in milliseconds:
// the idle wait's 1000 ms for -2, the transfer's 5000 ms for -3, the done wait's
// 1000 ms after busy cleared for a done bit that never comes (after the controller
// set busy and ended the transfer), otherwise no longer than the controller takes to
// set busy.
struct Window {
  std::uint32_t min_ms;
  std::uint32_t max_ms;
};
Window transfer_wait(int result) {
  constexpr std::uint32_t kSlackMs = 100;
  if (result == -2) return {1000, 1000 + kSlackMs};
  const auto start_delay_ms = static_cast<std::uint32_t>(model.start_delay_ns / 1'000'000);
  if (result == -3) return {5000, 5000 + kSlackMs};
  if (result == 1 && (model.faults & VBOARD_SMBUS_NO_DONE) != 0) return {1000, start_delay_ms + 1000 + kSlackMs};
  return {0, start_delay_ms + kSlackMs};
}

void call_gsensor(Special s, FuzzedDataProvider& in) {
  HardwareCall call(kGsensor);
  static unsigned char byte;
  static short axis;
  const bool null_output = in.ConsumeIntegralInRange(0, 7) == 0;
  const auto r_reg = in.ConsumeIntegral<unsigned char>();
  const auto value = in.ConsumeIntegral<unsigned char>();
  byte = 0x5A;
  axis = 12345;
  bool refused = false;
  const char* name = "";
  int r = 0;
  const std::uint32_t transfers = kit->board.VBoard_SmbusTransfers();
  const int register_before = kit->board.VBoard_GetAccelRegister(r_reg);
  const std::uint32_t clock_before = fake_now;
  switch (s) {
    case kAccelInit:
      name = "InitAccelerometer";
      r = kit->gsensor.get<int (*)()>(name)();
      if (r == 1) expect(kit->board.VBoard_GetAccelRegister(quarnel::gsensor::kPowerMode) == 0x08, name, "not measuring");
      break;
    case kAccelRead:
      name = "G_Sensor_Read";
      refused = null_output || !quarnel::gsensor::may_read(r_reg);
      r = kit->gsensor.get<int (*)(unsigned char, unsigned char*)>(name)(r_reg, null_output ? nullptr : &byte);
      // (Reading the interrupt source clears its latched events: compare with before.)
      if (r == 1) expect(byte == register_before, name, "value is not the register's");
      break;
    case kAccelWrite:
      name = "G_Sensor_Write";
      refused = !quarnel::gsensor::may_write(r_reg);
      r = kit->gsensor.get<int (*)(unsigned char, unsigned char)>(name)(r_reg, value);
      expect(kit->board.VBoard_GetAccelRegister(r_reg) == (r == 1 ? value : register_before), name,
             r == 1 ? "register not written" : "register written by a failed write");
      break;
    default: {
      static constexpr const char* kAxes[] = {"G_Sensor_X_Axis", "G_Sensor_Y_Axis", "G_Sensor_Z_Axis"};
      const int a = s - kAxisX;
      name = kAxes[a];
      refused = null_output;
      r = kit->gsensor.get<int (*)(short*)>(name)(null_output ? nullptr : &axis);
      const auto low = static_cast<unsigned>(kit->board.VBoard_GetAccelRegister(static_cast<unsigned char>(0x32 + 2 * a)));
      const auto high = static_cast<unsigned>(kit->board.VBoard_GetAccelRegister(static_cast<unsigned char>(0x33 + 2 * a)));
      if (r == 1) expect(axis == static_cast<short>((high << 8) | low), name, "sample is not the registers'");
      break;
    }
  }
  if (r != 1) expect(byte == 0x5A && axis == 12345, name, "output stored on failure");

  const bool transfers_allowed = call.runs() && !refused;
  int expected = transfer_result();
  if (call.path() == Path::kNoDriver) {
    expected = 0;
  } else if (refused) {
    expected = -1;
    call.no_lock_needed();
    expect(kit->board.VBoard_TraceCount() == 0, name, "port accessed for refused arguments");
  } else if (call.path() == Path::kRefused) {
    expected = -2;
  }
  char state[96];
  std::snprintf(state, sizeof state, " (faults 0x%02X, start delay %llu ns%s)", unsigned{model.faults},
                static_cast<unsigned long long>(model.start_delay_ns),
                model.transfer_on_wire ? ", a transfer on the wire" : "");
  expect(r == expected, name, "answered " + std::to_string(r) + ", not " + std::to_string(expected) + state);
  const bool sent = transfers_allowed && expected != -2;
  expect(kit->board.VBoard_SmbusTransfers() == transfers + (sent ? 1u : 0u), name,
         sent ? "no transfer sent" : "a transfer sent where none may be");
  if (transfers_allowed) {
    const Window w = transfer_wait(expected);
    const std::uint32_t waited = fake_now - clock_before;
    expect(waited >= w.min_ms && waited <= w.max_ms, name,
           "waited " + std::to_string(waited) + " ms for " + std::to_string(expected));
    if (expected == -3) model.transfer_on_wire = true;
  }
  call.end(name);
}

// ---- Board operations -----------------------------------------------------------------

// Registers a fuzzer may set to any value: every state the board or a previous
// owner can leave. The watchdog index above 8 is no state the board can hold.
constexpr std::uint16_t kSettable[] = {0xEE0, 0xED1, 0xED2, 0xED4, 0xED6, 0xED7, 0xED8,
                                       0xEE5, 0xEE6, 0xEE7, 0xEEA, 0xEEE, 0xEEF, 0xEDA, 0xEDB};
constexpr std::uint8_t kCmos[] = {0x46, 0x47, 0x48, 0x4E, 0x4F};

void board_operation(FuzzedDataProvider& in) {
  auto& b = kit->board;
  switch (in.ConsumeIntegralInRange(0, 14)) {
    case 0: {
      const std::uint16_t port = kSettable[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSettable) - 1)];
      auto value = in.ConsumeIntegral<std::uint8_t>();
      if (port == 0xEE5 && (value & 0xF) > 8) value = static_cast<std::uint8_t>(value & 0xF8);
      b.VBoard_SetRegister(port, value);
      break;
    }
    case 1:
      b.VBoard_SetCmos(kCmos[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCmos) - 1)],
                       in.ConsumeIntegral<std::uint8_t>());
      break;
    case 2: b.VBoard_SetIgnition(in.ConsumeBool()); break;
    case 3: b.VBoard_SetGpioInputs(in.ConsumeIntegral<std::uint8_t>()); break;
    case 4: b.VBoard_SetMcuInputs(in.ConsumeIntegral<std::uint8_t>()); break;
    case 5: b.VBoard_TriggerPanic(); break;
    case 6: b.VBoard_SetCanDataLink(in.ConsumeBool()); break;
    case 7:
      b.VBoard_SetAxes(in.ConsumeIntegral<std::int16_t>(), in.ConsumeIntegral<std::int16_t>(),
                       in.ConsumeIntegral<std::int16_t>());
      break;
    case 8: b.VBoard_SetTemperature(in.ConsumeIntegral<std::uint8_t>()); break;
    case 9: {
      // None, one fault alone (each has its own result), or any combination. A transfer
      // held on the wire ends as soon as it may, with the faults now in force.
      const auto pick = in.ConsumeIntegralInRange<std::uint32_t>(0, 7);
      model.faults = pick == 0 ? 0 : pick <= 6 ? 1u << (pick - 1) : in.ConsumeIntegralInRange<std::uint32_t>(0, 0x3F);
      b.VBoard_SetSmbusFaults(model.faults);
      if ((model.faults & VBOARD_SMBUS_NEVER_FINISHES) == 0) model.transfer_on_wire = false;
      break;
    }
    case 10:
      model.tenths = in.ConsumeIntegral<std::uint16_t>();
      b.VBoard_SetMeasuredVoltage(model.tenths);
      b.VBoard_SetInputVoltageType(in.ConsumeIntegralInRange<std::uint8_t>(0, 3));
      break;
    case 11:
      model.start_delay_ns = in.ConsumeBool() ? 0 : in.ConsumeIntegralInRange<std::uint64_t>(1, kMaxStartDelayNs);
      board_time->set_start_delay(model.start_delay_ns);
      break;
    case 12:
      // Another program keeps the machine-wide locks past their wait, or lets go.
      model.refusing = in.ConsumeBool();
      break;
    case 13:
      // The next commit is abandoned in its pause. Not while one is open: its call
      // would finish that one first.
      if (!model.commit_open) model.abandon_next_commit = true;
      break;
    default:
      // A driver that reports itself not open is no driver to bind; a program gives up
      // its bindings first (a bound library keeps using the driver it bound).
      if (model.open) {
        kit->release_all();
        for (bool& bound : model.bound) bound = false;
      }
      model.open = !model.open;
      b.VBoard_SetDriverOpen(model.open);
      break;
  }
}

// A commit an input left open is finished before the next input's board starts from
// power-on: the lock's mark outlives the board's state.
void finish_open_commit() {
  if (!model.commit_open) return;
  model.refusing = false;
  model.abandon_next_commit = false;
  kit->board.VBoard_SetDriverOpen(1);
  kit->io.get<int (*)()>("LED_Control_GetIgnition")();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quarnel::test::use_private_board();
  kit = std::make_unique<HookedKit>(quarnel::test::program_folder() / "hooked");
  board_time = std::make_unique<BoardTime>(kit->board_folder);
  kit->set_pause(&fake_pause);
  kit->set_clock(&fake_clock);
  kit->set_lock_refusal(&refuse_lock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  finish_open_commit();
  kit->release_all();
  kit->board.VBoard_Reset();
  kit->board.VBoard_SetSmbusClockHz(0);
  board_time->set_start_delay(0);
  board_offset_ns = 0;
  model = Model{};
  constexpr std::size_t kOperations = std::size(kReads) + std::size(kSwitches) + kSpecials + 1;
  while (in.remaining_bytes() > 0) {
    kit->board.VBoard_TraceClear();
    const auto op = in.ConsumeIntegralInRange<std::size_t>(0, kOperations - 1);
    if (op < std::size(kReads)) {
      call_read(kReads[op]);
    } else if (op < std::size(kReads) + std::size(kSwitches)) {
      call_switch(kSwitches[op - std::size(kReads)], any_int(in));
    } else if (op < kOperations - 1) {
      const auto s = static_cast<Special>(op - std::size(kReads) - std::size(kSwitches));
      const auto lib = static_cast<Lib>(in.ConsumeIntegralInRange(0, 2));
      if (s <= kPanicClear) {
        call_board_io(s, in);
      } else if (s <= kVersion) {
        call_frame(s, lib, in);
      } else if (s == kSysTemp) {
        call_tempmon();
      } else {
        call_gsensor(s, in);
      }
    } else {
      board_operation(in);
    }
    if (kit->board.VBoard_ViolationCount() != 0) fail("the board recorded an invariant violation");
  }
  return 0;
}
