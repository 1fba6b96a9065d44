// The library's exported entries: the four port-I/O driver entries the kit binds to,
// and the control interface for tests and tools. Each takes the board's lock for
// its whole operation and delegates to port_dispatch and the devices.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "board_clock.h"
#include "board_file.h"
#include "board_lock.h"
#include "port_dispatch.h"
#include "quarnel_vboard.h"
#include "smbus_host.h"
#include "trace_violations.h"

using vboard::BoardLock;
using vboard::BoardState;
using vboard::board;
using vboard::now_ns;

namespace {

// Every entry's frame: runs `operation` on this process's board under the board's
// lock and returns what it returns.
template <typename Operation>
auto locked(Operation operation) {
  // The return type is plain auto, so the result is copied out while the lock is still held; no
  // entry hands back a reference into the board.
  auto& s = board();
  BoardLock lock(s);
  return operation(s);
}

// The same for the entries that first bring the board's timed behaviour up to the
// moment.
template <typename Operation>
auto locked_now(Operation operation) {
  return locked([&](BoardState& s) {
    // The clock is read only once the lock is held, so time spent waiting for the lock counts, and
    // the operation sees every change due by then.
    vboard::advance(s, now_ns(s));
    return operation(s);
  });
}

// The vehicle's inputs: a few bits of a register that only the board drives.
void set_input(std::uint16_t port, std::uint8_t mask, std::uint8_t bits) {
  // set_register_bits() advances the board itself, so plain locked() is enough here.
  locked([&](BoardState& s) { vboard::set_register_bits(s, port, mask, bits, now_ns(s)); });
}

// Any nonzero `on` gives the whole bit: on = 5 with bit 0x04 gives 0x04, not 0x05.
std::uint8_t flag(int on, std::uint8_t bit) { return on != 0 ? bit : std::uint8_t{0}; }

// The trace's count and position as the file holds them, within the ring.
std::uint64_t trace_count(const vboard::Trace& t) {
  // A count above the capacity is cut to it, so VBoard_TraceGet's subtraction cannot go below
  // zero.
  return std::min<std::uint64_t>(t.count, VBOARD_TRACE_CAPACITY);
}

}  // namespace

extern "C" {

// ---- Driver entries -------------------------------------------------------------

void VBOARD_DRIVER_CALL Out32(short port, short value) {
  locked([&](BoardState& s) {
    // The port arrives as a signed short, so 0xE000 comes in as -8192; the cast to an unsigned
    // 16-bit value restores it. Only the low byte of the value is written.
    vboard::port_write(s, static_cast<std::uint16_t>(port),
                       static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) & 0xFF), now_ns(s));
  });
}

short VBOARD_DRIVER_CALL Inp32(short port) {
  return locked([&](BoardState& s) {
    // The byte is widened without sign, so the result is 0 to 255, and a port that floats high
    // reads as 255, not -1.
    return static_cast<short>(vboard::port_read(s, static_cast<std::uint16_t>(port), now_ns(s)));
  });
}

int VBOARD_DRIVER_CALL IsInpOutDriverOpen(void) {
  return locked([&](BoardState& s) {
    // Each query counts, whatever the answer, and VBoard_OpenQueries reports the total.
    ++s.machine.open_queries;
    return s.machine.driver_open != 0 ? 1 : 0;
  });
}

// The answer is the pointer size this library was built with, so it needs neither the board nor
// its lock.
int VBOARD_DRIVER_CALL IsXP64Bit(void) { return sizeof(void*) == 8 ? 1 : 0; }

// ---- Whole board ---------------------------------------------------------------------

int VBoard_BoardFile(char* text, size_t size) {
  // An empty path gives -1 and leaves the buffer alone. A null or zero-sized buffer only asks
  // whether there is a path. A longer path is cut to fit: size 8 takes 7 characters and the
  // terminator, and the result is still 0.
  const std::string& path = vboard::board_file();
  if (path.empty()) return -1;
  if (text != nullptr && size > 0) {
    const std::size_t n = std::min(size - 1, path.size());
    std::memcpy(text, path.data(), n);
    text[n] = '\0';
  }
  return 0;
}

void VBoard_Reset(void) {
  // This also puts back the settings made through this interface, such as the clock offset and
  // driver state, so a test must set them after the reset.
  locked([&](BoardState& s) { vboard::reset(s); });
}

void VBoard_SetDriverOpen(int open) {
  locked([&](BoardState& s) { s.machine.driver_open = open != 0 ? 1 : 0; });
}

int VBoard_GetDriverOpen(void) {
  return locked([&](BoardState& s) { return s.machine.driver_open; });
}

void VBoard_SetClockOffsetNs(int64_t offset_ns) {
  locked([&](BoardState& s) {
    // Whatever is due under the old offset is settled first; the second advance, on a fresh
    // reading of the clock, then carries out what the new offset makes due, within this same call.
    vboard::advance(s, now_ns(s));
    s.machine.clock_offset_ns = offset_ns;
    vboard::advance(s, now_ns(s));
  });
}

void VBoard_HoldLock(uint32_t ms) {
  // The sleep happens inside the operation, so other entries that take the lock wait for its whole
  // length.
  locked([&](BoardState&) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); });
}

// The lock is not taken here: a call made during VBoard_HoldLock would otherwise wait for the very
// holder it asks about.
uint32_t VBoard_LockHolder(void) { return vboard::lock_holder(board()); }

uint32_t VBoard_OpenQueries(void) {
  return locked([&](BoardState& s) { return s.machine.open_queries; });
}

// ---- Registers and CMOS ---------------------------------------------------------------

int VBoard_SetRegister(uint16_t port, uint8_t value) {
  // This goes round the kit's access rights, so a test can set a read-only register. An unmapped
  // port gives -1.
  return locked([&](BoardState& s) { return vboard::poke_register(s, port, value, now_ns(s)); });
}

int VBoard_GetRegister(uint16_t port) {
  return locked([&](BoardState& s) { return vboard::peek_register(s, port, now_ns(s)); });
}

int VBoard_SetCmos(uint8_t index, uint8_t value) {
  // The index can reach 255 but the memory has 128 bytes, so 128 and above are refused before the
  // lock is taken.
  if (index >= vboard::kCmosSize) return -1;
  locked_now([&](BoardState& s) { s.machine.cmos[index] = value; });
  return 0;
}

int VBoard_GetCmos(uint8_t index) {
  if (index >= vboard::kCmosSize) return -1;
  return locked_now([&](BoardState& s) { return s.machine.cmos[index]; });
}

// ---- Inputs ------------------------------------------------------------------------------

void VBoard_SetIgnition(int on) {
  set_input(vboard::port::kStatus, vboard::kStatusIgnition, flag(on, vboard::kStatusIgnition));
}

void VBoard_SetCarBatteryLow(int low) {
  set_input(vboard::port::kStatus, vboard::kStatusBatteryLow,
            flag(low, vboard::kStatusBatteryLow));
}

void VBoard_SetGpioInputs(uint8_t levels) { set_input(vboard::port::kGpioInputs, 0xFF, levels); }

void VBoard_SetMcuInputs(uint8_t levels) {
  // Levels bits 0 and 1 land on register bits 4 and 5. With levels 0x0F the shift gives 0xF0 and
  // the mask keeps 0x30, so the panic latch on bit 7 stays as it was.
  set_input(vboard::port::kMcuGpio, vboard::kMcuInputMask,
            static_cast<std::uint8_t>(levels << vboard::kMcuInputShift));
}

void VBoard_TriggerPanic(void) {
  // This only raises the latch; by the port table the kit may clear that bit but never set it.
  set_input(vboard::port::kMcuGpio, vboard::kPanicLatch, vboard::kPanicLatch);
}

void VBoard_SetCanDataLink(int active) {
  set_input(vboard::port::kCanControl, vboard::kCanDataLink, flag(active, vboard::kCanDataLink));
}

void VBoard_SetInputVoltageType(uint8_t type) {
  // The type lives in a CMOS byte, not a port register, so set_input() cannot reach it. Only bits
  // 2-3 change: a byte of 0x03 with type 2 becomes 0x0B. Type bits above the lowest two are
  // dropped, so 5 acts as 1.
  locked_now([&](BoardState& s) {
    std::uint8_t& b = s.machine.cmos[vboard::kCmosInputVoltageType];
    b = static_cast<std::uint8_t>((b & ~vboard::kInputVoltageTypeMask) |
                                  ((type << vboard::kInputVoltageTypeShift) &
                                   vboard::kInputVoltageTypeMask));
  });
}

void VBoard_SetMeasuredVoltage(uint16_t tenths) {
  locked([&](BoardState& s) { s.machine.measured_voltage = tenths; });
}

void VBoard_SetMeasurementTime(uint32_t ms) {
  // The factor is widened before multiplying, since 5000 ms is already 5,000,000,000 ns, more than
  // 32 bits hold.
  locked([&](BoardState& s) {
    // A running measurement is judged against the new time from now on.
    s.machine.measurement_ns = std::uint64_t{ms} * 1'000'000;
    // A shorter time may make a running measurement due already; this ends it now instead of at
    // the next access.
    vboard::advance(s, now_ns(s));
  });
}

// ---- SMBus host controller and accelerometer --------------------------------------

void VBoard_SetSmbusClockHz(uint32_t hz) {
  // Advancing first lets a transfer already due finish under the old clock rate.
  locked_now([&](BoardState& s) { s.machine.smbus_clock_hz = hz; });
}

uint64_t VBoard_SmbusTransferNs(uint8_t control, uint8_t address_byte) {
  return locked([&](BoardState& s) {
    return vboard::smbus_transfer_ns(s.machine.smbus_clock_hz, control, address_byte);
  });
}

void VBoard_SetSmbusStartDelayNs(uint64_t ns) {
  locked_now([&](BoardState& s) { s.machine.smbus_start_delay_ns = ns; });
}

uint32_t VBoard_SmbusTransfers(void) {
  return locked([&](BoardState& s) { return s.machine.smbus_transfers; });
}

void VBoard_SetSmbusFaults(uint32_t faults) {
  locked([&](BoardState& s) {
    // One reading serves both advances: transfers due by then end under the old faults, and the
    // new ones apply from that same moment.
    const auto now = now_ns(s);
    vboard::advance(s, now);
    s.machine.smbus_faults.bits = faults;
    vboard::advance(s, now);  // a transfer held on the wire may end now
  });
}

void VBoard_SetAccelRegister(uint8_t reg, uint8_t value) {
  // An 8-bit index covers exactly the 256 registers, so no range check is needed. Storing axis
  // bytes this way does not run accelerometer_sampled(); VBoard_SetAxes does.
  locked_now([&](BoardState& s) { s.machine.accel.reg[reg] = value; });
}

int VBoard_GetAccelRegister(uint8_t reg) {
  // This reads the stored byte directly, so looking at the interrupt source does not clear it.
  return locked_now([&](BoardState& s) { return s.machine.accel.reg[reg]; });
}

void VBoard_SetAxes(int16_t x, int16_t y, int16_t z) {
  locked_now([&](BoardState& s) {
    std::uint8_t* data = s.machine.accel.reg + vboard::kAccelAxisData;
    for (const int16_t axis : {x, y, z}) {
      // Each axis is stored low byte first in two's complement: -2 is 0xFFFE and becomes 0xFE,
      // 0xFF.
      const auto bits = static_cast<std::uint16_t>(axis);
      *data++ = static_cast<std::uint8_t>(bits & 0xFF);
      *data++ = static_cast<std::uint8_t>(bits >> 8);
    }
    // Called once, after all six bytes are in place, so no sample mixes old and new axes.
    vboard::accelerometer_sampled(s.machine.accel);
  });
}

// ---- Hardware monitor ----------------------------------------------------------------------

void VBoard_SetTemperature(uint8_t value) {
  // The register is written directly, which leaves the kit's selected monitor index unchanged.
  locked([&](BoardState& s) { s.machine.hwmon.reg[vboard::kHwmonSysTemp] = value; });
}

// ---- Behaviour observed -----------------------------------------------------------------

uint32_t VBoard_WatchdogRestarts(void) {
  return locked([&](BoardState& s) { return s.machine.watchdog_restarts; });
}

int VBoard_WatchdogExpired(void) {
  // Expiry is latched only when the board is advanced, so without locked_now() an overdue watchdog
  // could still read as running.
  return locked_now([&](BoardState& s) { return s.machine.watchdog_expired; });
}

uint32_t VBoard_CommitCount(void) {
  return locked([&](BoardState& s) { return s.machine.commit_count; });
}

uint64_t VBoard_LastCommitGapNs(void) {
  return locked([&](BoardState& s) { return s.machine.last_commit_gap_ns; });
}

uint32_t VBoard_MeasurementCount(void) {
  return locked([&](BoardState& s) { return s.machine.measurement_count; });
}

// ---- Trace --------------------------------------------------------------------------------

size_t VBoard_TraceCount(void) {
  return locked([&](BoardState& s) { return static_cast<size_t>(trace_count(s.trace)); });
}

uint64_t VBoard_TraceDropped(void) {
  return locked([&](BoardState& s) { return s.trace.dropped; });
}

int VBoard_TraceGet(size_t i, VBoardAccess* entry) {
  if (entry == nullptr) return -1;
  return locked([&](BoardState& s) {
    const vboard::Trace& t = s.trace;
    const std::uint64_t count = trace_count(t);
    if (i >= count) return -1;
    const std::uint64_t next = t.next % VBOARD_TRACE_CAPACITY;
    // Index 0 is the oldest entry. The capacity is added before subtracting to keep the unsigned
    // value from wrapping: with a capacity of 8, next 2 and count 5, oldest is (2 + 8 - 5) % 8 =
    // 5, and the entries are 5, 6, 7, 0, 1.
    const std::uint64_t oldest = (next + VBOARD_TRACE_CAPACITY - count) % VBOARD_TRACE_CAPACITY;
    *entry = t.entry[(oldest + i) % VBOARD_TRACE_CAPACITY];
    return 0;
  });
}

void VBoard_TraceClear(void) {
  locked([&](BoardState& s) { vboard::trace_clear(s); });
}

// ---- Violations ----------------------------------------------------------------------------

size_t VBoard_ViolationCount(void) {
  // This count may exceed the number of stored texts; VBoard_ViolationGet returns -1 past the
  // capacity.
  return locked([&](BoardState& s) { return static_cast<size_t>(s.violations.count); });
}

int VBoard_ViolationGet(size_t i, char* text, size_t size) {
  if (text == nullptr || size == 0) return -1;
  return locked([&](BoardState& s) {
    const vboard::Violations& v = s.violations;
    if (i >= std::min<std::uint64_t>(v.count, VBOARD_VIOLATION_CAPACITY)) return -1;
    // A slot of the file need not hold its end: the text stops at the slot's end.
    const char* src = v.text[i];
    const void* end = std::memchr(src, '\0', vboard::kViolationTextSize);
    const size_t length = end != nullptr
                              ? static_cast<size_t>(static_cast<const char*>(end) - src)
                              : vboard::kViolationTextSize;
    // One byte is kept for the terminator: a text of 10 characters with size 6 is cut to 5.
    const size_t n = std::min(length, size - 1);
    std::memcpy(text, src, n);
    text[n] = '\0';
    return 0;
  });
}

void VBoard_ViolationsClear(void) {
  locked([&](BoardState& s) { vboard::violations_clear(s); });
}

}  // extern "C"
