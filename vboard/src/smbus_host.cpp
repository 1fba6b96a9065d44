#include "smbus_host.h"

#include <cstdio>
#include <cstdlib>

#include "board_clock.h"
#include "port_behaviour.h"
#include "register_map.h"
#include "registers.h"
#include "trace_violations.h"

namespace vboard {

namespace {

constexpr std::uint8_t kMeasuring = 1u << 3;        // power control
constexpr std::uint8_t kActivityEvent = 1u << 4;    // interrupt enable and source
constexpr std::uint8_t kLatchedEvents = 0x1Fu << 2;  // source bits a read clears
constexpr std::uint8_t kAcCoupled = 1u << 7;        // activity control
constexpr std::uint8_t kActAxes = 7u << 4;          // activity control and status: X, Y, Z
constexpr unsigned kThresholdStepsPerG = 16;        // 62.5 mg a threshold step
constexpr std::uint8_t act_axis(int i) { return static_cast<std::uint8_t>(1u << (6 - i)); }

bool smbus_stuck_busy(const BoardState& s) {
  return (s.machine.smbus_faults.bits & VBOARD_SMBUS_BUSY_STUCK) != 0;
}

// Busy as the kit sees it: a transfer on the wire, or a controller stuck busy.
bool smbus_busy(const BoardState& s) { return s.machine.smbus.running != 0 || smbus_stuck_busy(s); }

std::uint8_t smbus_status(BoardState& s) {
  const std::uint8_t r = reg(s, port::kSmbusStatus);
  return smbus_stuck_busy(s) ? static_cast<std::uint8_t>(r | kSmbusBusy) : r;
}

// The error bits the faults force on every transfer's outcome.
std::uint8_t forced_errors(const BoardState& s) {
  const std::uint32_t f = s.machine.smbus_faults.bits;
  std::uint8_t bits = 0;
  if ((f & VBOARD_SMBUS_DEVICE_ERROR) != 0) bits |= kSmbusDeviceError;
  if ((f & VBOARD_SMBUS_BUS_ERROR) != 0) bits |= kSmbusBusError;
  if ((f & VBOARD_SMBUS_FAILED) != 0) bits |= kSmbusFailed;
  return bits;
}

bool addresses_accelerometer(std::uint8_t address_byte) {
  return (address_byte >> 1) == kAccelAddress;
}

// ---- The accelerometer ----------------------------------------------------------------

// The device registers a transfer reaches: the command register, and the next one
// for a word (wrapping after 0xFF).
struct Reach {
  std::uint8_t first;
  std::uint8_t count;
};

Reach reach(std::uint8_t control, std::uint8_t command) {
  return Reach{command, static_cast<std::uint8_t>(control == kSmbusStartWordData ? 2 : 1)};
}

// The kit reads no reserved accelerometer register and writes only configuration and
// plain registers.
void check_accelerometer_access(BoardState& s, const AccessText& access, const SmbusTransfer& t) {
  const bool read = (t.address & kSmbusRead) != 0;
  const Reach r = reach(t.control, t.command);
  for (std::uint8_t i = 0; i < r.count; ++i) {
    const auto n = static_cast<std::uint8_t>(r.first + i);
    const AccelRegister kind = accel_register(n);
    const char* what = nullptr;
    if (kind == AccelRegister::kReserved) {
      what = read ? "reads reserved accelerometer register" : "writes reserved accelerometer register";
    } else if (!read && kind == AccelRegister::kReadOnly) {
      what = "writes read-only accelerometer register";
    }
    if (what != nullptr) {
      char rule[96];
      std::snprintf(rule, sizeof rule, "%s 0x%02X", what, unsigned{n});
      violation(s, access, rule);
    }
  }
}

// The accelerometer's side of a transfer that succeeded: it answers a read into the
// host data registers and takes a write into its writable registers. Reading the
// interrupt source clears the events it latched.
void accelerometer_transfer(BoardState& s, const SmbusTransfer& t) {
  Machine& m = s.machine;
  const Reach r = reach(t.control, t.command);
  const std::uint8_t data[2] = {t.data0, t.data1};
  bool written = false;
  for (std::uint8_t i = 0; i < r.count; ++i) {
    const auto n = static_cast<std::uint8_t>(r.first + i);
    if ((t.address & kSmbusRead) != 0) {
      reg(s, i == 0 ? port::kSmbusData0 : port::kSmbusData1) = m.accel.reg[n];
      if (n == accel_reg::kIntSource) m.accel.reg[n] &= static_cast<std::uint8_t>(~kLatchedEvents);
    } else if (accel_register(n) == AccelRegister::kReadWrite) {
      m.accel.reg[n] = data[i];
      written = true;
    }
  }
  if (written) accelerometer_configured(m.accel);
}

// ---- Activity detection --------------------------------------------------------------

std::int16_t axis_sample(const Accelerometer& a, int axis) {
  const auto low = a.reg[kAccelAxisData + 2 * axis];
  const auto high = a.reg[kAccelAxisData + 2 * axis + 1];
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(low | (high << 8)));
}

bool activity_on(const Accelerometer& a) {
  return (a.reg[accel_reg::kPowerCtl] & kMeasuring) != 0 &&
         (a.reg[accel_reg::kIntEnable] & kActivityEvent) != 0 && (a.reg[accel_reg::kActInactCtl] & kActAxes) != 0;
}

// Compares the current sample with the threshold on each axis taking part: against
// the reference when AC-coupled, against 0 g when DC-coupled. An axis over the
// threshold latches an activity event and names the axes in the activity status.
void detect_activity(Accelerometer& a) {
  if (a.detecting == 0 || !activity_on(a)) return;
  const std::uint8_t control = a.reg[accel_reg::kActInactCtl];
  const bool ac = (control & kAcCoupled) != 0;
  // |sample| / counts-per-g above threshold / 16 g, in whole numbers.
  const long limit = static_cast<long>(a.reg[accel_reg::kThreshAct]) *
                     static_cast<long>(accel_counts_per_g(a.reg[accel_reg::kDataFormat]));
  std::uint8_t moved = 0;
  for (int i = 0; i < 3; ++i) {
    if ((control & act_axis(i)) == 0) continue;
    const long change = static_cast<long>(axis_sample(a, i)) - (ac ? a.reference[i] : 0);
    if (std::labs(change) * static_cast<long>(kThresholdStepsPerG) > limit) {
      moved = static_cast<std::uint8_t>(moved | act_axis(i));
    }
  }
  if (moved == 0) return;
  a.reg[accel_reg::kIntSource] |= kActivityEvent;
  a.reg[accel_reg::kActTapStatus] =
      static_cast<std::uint8_t>((a.reg[accel_reg::kActTapStatus] & ~kActAxes) | moved);
}

}  // namespace

// Detection switched on takes the current sample as the AC-coupled reference (and a
// DC-coupled one compares it at once); switched off, it latches nothing more.
void accelerometer_configured(Accelerometer& a) {
  const bool on = activity_on(a);
  if (on && a.detecting == 0) {
    for (int i = 0; i < 3; ++i) a.reference[i] = axis_sample(a, i);
  }
  a.detecting = on ? 1 : 0;
  detect_activity(a);
}

void accelerometer_sampled(Accelerometer& a) { detect_activity(a); }

namespace {

// ---- Transfers --------------------------------------------------------------------------

// A slow controller sets busy only a while after the start; until then host status
// reads as it did before.
void show_smbus_busy(BoardState& s) {
  std::uint8_t& status = reg(s, port::kSmbusStatus);
  status = static_cast<std::uint8_t>(status | kSmbusBusy);
  s.machine.smbus.busy_shown = 1;
}

void smbus_start(BoardState& s, const AccessText& access, std::uint8_t control, std::uint64_t now) {
  Machine& m = s.machine;
  SmbusTransfer& t = m.smbus;
  t.running = 1;
  t.control = control;
  t.address = reg(s, port::kSmbusAddress);
  t.command = reg(s, port::kSmbusCommand);
  t.data0 = reg(s, port::kSmbusData0);
  t.data1 = reg(s, port::kSmbusData1);
  t.start_ns = now;
  t.delay_ns = m.smbus_start_delay_ns;
  t.duration_ns = smbus_transfer_ns(m.smbus_clock_hz, control, t.address);
  t.busy_shown = 0;
  ++m.smbus_transfers;
  if (t.delay_ns == 0) show_smbus_busy(s);
  if (addresses_accelerometer(t.address)) check_accelerometer_access(s, access, t);
}

// The end of a transfer: the device is read or written unless the transfer failed,
// busy clears, done sets (unless the done bit is made to stay away) together with
// the outcome's error bits.
void smbus_finish(BoardState& s) {
  Machine& m = s.machine;
  SmbusTransfer& t = m.smbus;
  t.running = 0;
  std::uint8_t outcome = forced_errors(s);
  if (!addresses_accelerometer(t.address)) outcome |= kSmbusDeviceError;
  if (outcome == 0) accelerometer_transfer(s, t);
  if ((m.smbus_faults.bits & VBOARD_SMBUS_NO_DONE) == 0) outcome |= kSmbusDone;
  std::uint8_t& status = reg(s, port::kSmbusStatus);
  status = static_cast<std::uint8_t>((status & ~kSmbusBusy) | outcome);
}

// ---- The host controller's ports -----------------------------------------------------------

std::uint8_t read_status(BoardState& s, std::size_t /*slot*/, std::uint64_t /*now*/,
                         const char*& /*rule*/) {
  return smbus_status(s);
}

// Write 1 to clear; busy is not the kit's to clear, bits 5-7 are not decoded.
void write_status(BoardState& s, std::size_t slot, const AccessText& access,
                  std::uint64_t /*now*/) {
  std::uint8_t& r = s.machine.reg[slot];
  const auto cleared = static_cast<std::uint8_t>(access.value & kSmbusStatusBits & ~kSmbusBusy);
  r = static_cast<std::uint8_t>(r & ~cleared);
}

std::uint8_t peek_status(BoardState& s, std::size_t /*slot*/) { return smbus_status(s); }

// Busy keeps following the transfer; the other bits are set as given.
void poke_status(BoardState& s, std::size_t slot, std::uint8_t value, std::uint64_t /*now*/) {
  std::uint8_t& r = s.machine.reg[slot];
  r = static_cast<std::uint8_t>((value & ~kSmbusBusy) | (r & kSmbusBusy));
}

void write_control(BoardState& s, std::size_t slot, const AccessText& access, std::uint64_t now) {
  const std::uint8_t value = access.value;
  s.machine.reg[slot] = value;
  if (value != kSmbusStartByteData && value != kSmbusStartWordData) {
    violation(s, access, "only 0x48 (byte data) or 0x4C (word data) may be written");
  } else if (smbus_busy(s)) {
    violation(s, access, "transfer started while the controller is busy");
  } else {
    smbus_start(s, access, value, now);
  }
}

// Command, slave address and data: latched when a transfer starts, so they are the
// kit's to write only while none runs.
void write_setup(BoardState& s, std::size_t slot, const AccessText& access,
                 std::uint64_t /*now*/) {
  if (smbus_busy(s)) violation(s, access, "written while the controller is busy");
  s.machine.reg[slot] = access.value;
}

std::uint8_t read_data(BoardState& s, std::size_t slot, std::uint64_t now, const char*& rule) {
  if (s.machine.smbus.running != 0) rule = "host data read while a transfer runs";
  return read_slot(s, slot, now, rule);
}

}  // namespace

const PortBehaviour kSmbusStatusPort{read_status, write_status, peek_status, poke_status};
const PortBehaviour kSmbusControlPort{read_slot, write_control, peek_slot, poke_slot};
const PortBehaviour kSmbusSetupPort{read_slot, write_setup, peek_slot, poke_slot};
const PortBehaviour kSmbusDataPort{read_data, write_setup, peek_slot, poke_slot};

std::uint64_t smbus_transfer_ns(std::uint32_t clock_hz, std::uint8_t control,
                                std::uint8_t address_byte) {
  if (clock_hz == 0) return 0;
  if (control != kSmbusStartByteData && control != kSmbusStartWordData) return 0;
  // Each byte is 8 bits and an acknowledge; start, repeated start and stop take one
  // bit time each. An address nobody acknowledges ends the transfer right after it.
  constexpr std::uint64_t kByte = 9;
  const std::uint64_t data_bytes = control == kSmbusStartWordData ? 2 : 1;
  std::uint64_t bits = 1 + kByte + 1;  // start, address, stop
  if (addresses_accelerometer(address_byte)) {
    bits += kByte + data_bytes * kByte;                               // command, data
    if ((address_byte & kSmbusRead) != 0) bits += 1 + kByte;          // repeated start, address
  }
  return bits * kNsPerSecond / clock_hz;
}

void advance_smbus(BoardState& s, std::uint64_t now) {
  Machine& m = s.machine;
  if (m.smbus.running != 0) {
    const std::uint64_t elapsed = since(m.smbus.start_ns, now);
    if (m.smbus.busy_shown == 0 && elapsed >= m.smbus.delay_ns) show_smbus_busy(s);
    if ((m.smbus_faults.bits & VBOARD_SMBUS_NEVER_FINISHES) == 0 &&
        elapsed >= m.smbus.delay_ns && elapsed - m.smbus.delay_ns >= m.smbus.duration_ns) {
      smbus_finish(s);
    }
  }
}

}  // namespace vboard
