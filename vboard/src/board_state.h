// Everything the virtual board knows, in one plain struct.
//
// BoardState is laid out so that it can live in memory shared by several processes:
// fixed-size arrays only, no pointers, no heap, no OS mutex, times as wall-clock
// nanoseconds (the clock all processes share), and a lock-free atomic word as its
// lock. The magic, layout version and size at the start let a process that maps an
// existing board check that it speaks the same layout. The board lives in a
// memory-mapped file (board_file.h), reached only through board().
//
// Whoever can write the file can change any byte of it, so no value read from it is
// trusted to index an array or bound a loop: each is masked or clamped where used.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "quarnel_vboard.h"
#include "register_map.h"

namespace vboard {

inline constexpr std::uint32_t kBoardMagic = 0x44425651;  // "QVBD" in memory order
inline constexpr std::uint32_t kBoardLayoutVersion = 4;
inline constexpr std::uint64_t kDefaultMeasurementNs = 10'000'000;  // 10 ms
inline constexpr std::uint32_t kDefaultSmbusClockHz = 100'000;  // standard-mode SMBus
inline constexpr std::size_t kViolationTextSize = 192;  // access (64) + rule (96) + separator

// The SMBus host controller's transfer on the wire. Its registers live in
// Machine::reg like every other port; what a transfer needs is latched when it
// starts, so later writes cannot change a transfer under way.
struct SmbusTransfer {
  std::uint8_t running = 0;   // started, not yet finished
  std::uint8_t control = 0;   // the host control value that started it
  std::uint8_t address = 0;   // slave address byte, bit 0 the direction
  std::uint8_t command = 0;   // device register
  std::uint8_t data0 = 0;     // host data for a write
  std::uint8_t data1 = 0;
  std::uint8_t busy_shown = 0;  // host status shows busy (after the start delay)
  std::uint8_t pad = 0;
  std::uint64_t start_ns = 0;
  std::uint64_t delay_ns = 0;     // from the start until busy sets
  std::uint64_t duration_ns = 0;  // from busy set until the transfer ends
};

// The faults a test can make the SMBus host controller show; VBOARD_SMBUS_* bits.
struct SmbusFaults {
  std::uint32_t bits = 0;
  std::uint32_t pad = 0;
};

// The power-on board is a parked vehicle: ignition off, car battery OK, 12.6 V at the
// input, 40 degrees C in the cabinet, the accelerometer at rest with gravity on z.
inline constexpr std::uint16_t kParkedVoltageTenths = 126;
inline constexpr std::uint8_t kParkedTemperatureC = 40;
// The accelerometer powers up with data format 0 (register 0x31): +-2 g at 10 bits,
// right-justified, so one g is 256 counts.
inline constexpr std::int16_t kOneGCounts = 256;

struct Accelerometer {
  std::uint8_t reg[kAccelSize]{};
  // Activity detection: on (measuring, activity enabled, an axis taking part) since
  // the last register write, and the sample an AC-coupled detection compares with.
  std::uint8_t detecting = 0;
  std::uint8_t pad[5]{};
  std::int16_t reference[3]{};

  constexpr Accelerometer() {
    reg[0x00] = kAccelIdentification;
    const auto z = static_cast<std::uint16_t>(kOneGCounts);
    reg[kAccelAxisData + 4] = static_cast<std::uint8_t>(z & 0xFF);
    reg[kAccelAxisData + 5] = static_cast<std::uint8_t>(z >> 8);
  }
};

struct HardwareMonitor {
  std::uint8_t index = 0;     // register selected through the index port
  std::uint8_t selected = 0;  // 1 once the kit wrote the index port since reset
  std::uint8_t pad[6]{};
  std::uint8_t reg[kHwmonSize]{};

  constexpr HardwareMonitor() { reg[kHwmonSysTemp] = kParkedTemperatureC; }
};

// What VBoard_Reset restores: the board's registers, memory, inputs and the state
// of its timed behaviour. Value-initialising it gives the power-on state.
struct Machine {
  std::uint8_t reg[kRegisterCount]{};        // per slot of kPorts
  std::uint8_t reg_last_read[kRegisterCount]{};  // what the kit last read
  std::uint8_t reg_read_since_reset[kRegisterCount]{};

  std::uint8_t cmos[kCmosSize]{};
  std::uint8_t cmos_last_read[kCmosSize]{};
  std::uint8_t cmos_read_since_reset[kCmosSize]{};
  std::uint8_t cmos_index = 0;     // byte selected through 0x70 (bit 7 dropped)
  std::uint8_t cmos_selected = 0;  // 1 once the kit wrote 0x70 since reset

  std::uint8_t driver_open = 1;
  std::uint8_t commit_pending = 0;   // an 0xAA waits for its 0x55
  std::uint8_t measuring = 0;        // a voltage measurement is running
  std::uint8_t watchdog_expired = 0; // latched: an enabled watchdog ran out
  std::uint8_t pad0[2]{};

  std::uint16_t measured_voltage = kParkedVoltageTenths;  // tenths of a volt, reported by the next measurement
  std::uint16_t measuring_voltage = 0;  // what the running measurement will report
  std::uint32_t pad1 = 0;

  std::uint64_t measurement_ns = kDefaultMeasurementNs;
  std::uint64_t measurement_start_ns = 0;
  std::uint64_t watchdog_start_ns = 0;  // last restart, or the moment it was enabled
  std::uint64_t commit_first_ns = 0;
  std::uint64_t last_commit_gap_ns = 0;

  std::uint32_t open_queries = 0;
  std::uint32_t watchdog_restarts = 0;
  std::uint32_t commit_count = 0;
  std::uint32_t measurement_count = 0;

  std::uint32_t smbus_clock_hz = kDefaultSmbusClockHz;  // 0: transfers take no time
  std::uint32_t smbus_transfers = 0;  // transfers started since reset
  SmbusTransfer smbus{};
  SmbusFaults smbus_faults{};
  std::uint64_t smbus_start_delay_ns = 0;  // for transfers started from now on
  Accelerometer accel{};
  HardwareMonitor hwmon{};

  // The board's clock: the wall clock plus clock_offset_ns (a test's clock step).
  // clock_ns is the latest reading an access made; a reading below it is a step back
  // of the wall clock, which counts as no time passed.
  std::int64_t clock_offset_ns = 0;
  std::uint64_t clock_ns = 0;
};

// The most recent port accesses, oldest at `next - count`.
struct Trace {
  VBoardAccess entry[VBOARD_TRACE_CAPACITY];
  std::uint64_t next;     // position of the next entry to write, modulo the capacity
  std::uint64_t count;    // entries held, at most VBOARD_TRACE_CAPACITY
  std::uint64_t dropped;  // entries overwritten since the last clear
};

struct Violations {
  std::uint64_t count;  // all violations since the last clear
  char text[VBOARD_VIOLATION_CAPACITY][kViolationTextSize];  // the first ones
};

struct BoardState {
  std::uint32_t magic = kBoardMagic;
  std::uint32_t layout_version = kBoardLayoutVersion;
  std::uint64_t size = sizeof(BoardState);
  std::atomic<std::uint64_t> lock{0};  // spin lock over everything below: see board_lock.h
  Machine machine{};
  Trace trace{};
  Violations violations{};
};

static_assert(std::is_standard_layout_v<BoardState>);
static_assert(std::is_trivially_copyable_v<Machine>);
static_assert(std::is_trivially_copyable_v<BoardState>);
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(offsetof(BoardState, magic) == 0);

}  // namespace vboard
