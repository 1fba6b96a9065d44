#include "board_model.h"

#include <cstdio>
#include <cstring>

namespace vboard {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// Time from `then` to `now` on the board's clock; none when `then` lies ahead (a time
// taken from the file that no access of this board's clock made).
std::uint64_t since(std::uint64_t then, std::uint64_t now) { return now > then ? now - then : 0; }

// Keeps the board's time running forward: a clock reading below the latest one is a
// step back of the wall clock, which counts as no time passed, so every time the
// board measures from moves back by the step.
void keep_time(Machine& m, std::uint64_t now) {
  if (now < m.clock_ns) {
    const std::uint64_t step = m.clock_ns - now;
    for (std::uint64_t* t : {&m.smbus.start_ns, &m.measurement_start_ns, &m.watchdog_start_ns,
                             &m.commit_first_ns}) {
      *t = *t > step ? *t - step : 0;
    }
  }
  m.clock_ns = now;
}

// ---- Trace and violations ----------------------------------------------------

void trace_append(BoardState& s, std::uint64_t now, std::uint16_t port, std::uint8_t value,
                  char kind) {
  Trace& t = s.trace;
  const std::uint64_t at = t.next % VBOARD_TRACE_CAPACITY;
  t.entry[at] = VBoardAccess{now, port, value, kind};
  t.next = (at + 1) % VBOARD_TRACE_CAPACITY;
  if (t.count < VBOARD_TRACE_CAPACITY) {
    ++t.count;
  } else {
    t.count = VBOARD_TRACE_CAPACITY;
    ++t.dropped;
  }
}

// One access as the violation texts name it, e.g. "write 0x5A to 0xEE0 (board status)".
// Only a violation puts it into words, so an access that breaks no rule costs no
// formatting.
struct AccessText {
  char kind;  // 'R' or 'W'
  std::uint16_t port;
  std::uint8_t value;
};

AccessText describe(char kind, std::uint16_t port, std::uint8_t value) {
  return AccessText{kind, port, value};
}

void violation(BoardState& s, const AccessText& access, const char* rule) {
  Violations& v = s.violations;
  if (v.count < VBOARD_VIOLATION_CAPACITY) {
    const auto slot = slot_of(access.port);
    const char* name = slot ? kPorts[*slot].name : "unmapped";
    if (access.kind == 'W') {
      std::snprintf(v.text[v.count], kViolationTextSize, "write 0x%02X to 0x%X (%s): %s",
                    unsigned{access.value}, unsigned{access.port}, name, rule);
    } else {
      std::snprintf(v.text[v.count], kViolationTextSize, "read 0x%02X from 0x%X (%s): %s",
                    unsigned{access.value}, unsigned{access.port}, name, rule);
    }
  }
  ++v.count;
}

// The read-modify-write rules for a write of `value` to a register (or CMOS byte)
// the kit last read as `last`.
void check_against_last_read(BoardState& s, const AccessText& access, std::uint8_t last,
                             std::uint8_t value, std::uint8_t owned, std::uint8_t set_only,
                             std::uint8_t clear_only) {
  char rule[96];
  const auto foreign = static_cast<std::uint8_t>((value ^ last) & ~owned);
  if (foreign != 0) {
    std::snprintf(rule, sizeof rule, "changes bits 0x%02X the kit does not own (last read 0x%02X)",
                  unsigned{foreign}, unsigned{last});
    violation(s, access, rule);
  }
  const auto cleared = static_cast<std::uint8_t>(last & ~value & set_only);
  if (cleared != 0) {
    std::snprintf(rule, sizeof rule, "clears set-only bits 0x%02X (last read 0x%02X)",
                  unsigned{cleared}, unsigned{last});
    violation(s, access, rule);
  }
  const auto set = static_cast<std::uint8_t>(value & ~last & clear_only);
  if (set != 0) {
    std::snprintf(rule, sizeof rule, "sets clear-only bits 0x%02X (last read 0x%02X)",
                  unsigned{set}, unsigned{last});
    violation(s, access, rule);
  }
}

std::uint8_t& reg(BoardState& s, std::uint16_t port) { return s.machine.reg[slot(port)]; }

std::uint64_t watchdog_timeout_ns(std::uint8_t value) {
  return (std::uint64_t{1} << (value & kWatchdogIndexMask)) * kNsPerSecond;
}

// The watchdog counts from the moment it is enabled; re-enabling restarts it.
void note_watchdog_write(BoardState& s, std::uint8_t old_value, std::uint8_t new_value,
                         std::uint64_t now) {
  if ((new_value & kWatchdogEnable) != 0 && (old_value & kWatchdogEnable) == 0) {
    s.machine.watchdog_start_ns = now;
  }
}

// ---- Registers with behaviour of their own -------------------------------------

// The CMOS byte selected through 0x70, within the 128 bytes whatever the file holds.
std::uint8_t cmos_index(const Machine& m) {
  static_assert((kCmosSize & (kCmosSize - 1)) == 0);
  return static_cast<std::uint8_t>(m.cmos_index & (kCmosSize - 1));
}

void write_cmos_index(BoardState& s, const AccessText& access, std::uint8_t value) {
  Machine& m = s.machine;
  if ((value & 0x80) != 0 || !cmos_owned(value)) {
    violation(s, access, "CMOS index outside the kit's bytes 0x46, 0x47, 0x48, 0x4E, 0x4F");
  }
  reg(s, port::kCmosIndex) = value;
  m.cmos_index = static_cast<std::uint8_t>(value & 0x7F);
  m.cmos_selected = 1;
}

void check_cmos_selected(BoardState& s, const AccessText& access) {
  if (s.machine.cmos_selected == 0) {
    violation(s, access, "no CMOS byte selected through 0x70 since reset");
  }
}

void write_cmos_data(BoardState& s, const AccessText& access, std::uint8_t value) {
  Machine& m = s.machine;
  check_cmos_selected(s, access);
  const std::uint8_t i = cmos_index(m);
  // An index outside the kit's bytes was flagged when it was selected; here such a
  // byte counts as owning nothing.
  if (m.cmos_read_since_reset[i] != 0) {
    check_against_last_read(s, access, m.cmos_last_read[i], value, cmos_owned(i).value_or(0), 0,
                            0);
  }
  m.cmos[i] = value;
}

void start_measurement(BoardState& s, std::uint64_t now) {
  Machine& m = s.machine;
  m.measuring = 1;
  m.measurement_start_ns = now;
  m.measuring_voltage = m.measured_voltage;
  ++m.measurement_count;
}

void write_commit(BoardState& s, const AccessText& access, std::uint8_t value, std::uint64_t now) {
  Machine& m = s.machine;
  if (value == kCommitFirst) {
    if (m.commit_pending != 0) {
      violation(s, access, "commit sequence out of order (0xAA twice)");
    }
    m.commit_pending = 1;
    m.commit_first_ns = now;
  } else if (value == kCommitSecond) {
    if (m.commit_pending == 0) {
      violation(s, access, "commit sequence out of order (0x55 without a preceding 0xAA)");
    } else {
      ++m.commit_count;
      m.last_commit_gap_ns = since(m.commit_first_ns, now);
      m.commit_pending = 0;
    }
  } else {
    violation(s, access, "only 0xAA or 0x55 may be written");
    m.commit_pending = 0;
  }
}

// ---- Hardware monitor ---------------------------------------------------------------

void write_hwmon_index(BoardState& s, std::uint8_t value) {
  HardwareMonitor& h = s.machine.hwmon;
  reg(s, port::kHwmonIndex) = value;
  h.index = value;
  h.selected = 1;
}

// ---- SMBus host controller and the accelerometer behind it --------------------------

bool is_smbus_port(std::uint16_t port) {
  return port >= port::kSmbusStatus && port <= port::kSmbusData1;
}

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
  if (outcome == 0) {
    const Reach r = reach(t.control, t.command);
    const std::uint8_t data[2] = {t.data0, t.data1};
    for (std::uint8_t i = 0; i < r.count; ++i) {
      const auto n = static_cast<std::uint8_t>(r.first + i);
      if ((t.address & kSmbusRead) != 0) {
        reg(s, i == 0 ? port::kSmbusData0 : port::kSmbusData1) = m.accel.reg[n];
      } else if (accel_register(n) == AccelRegister::kReadWrite) {
        m.accel.reg[n] = data[i];
      }
    }
  }
  if ((m.smbus_faults.bits & VBOARD_SMBUS_NO_DONE) == 0) outcome |= kSmbusDone;
  std::uint8_t& status = reg(s, port::kSmbusStatus);
  status = static_cast<std::uint8_t>((status & ~kSmbusBusy) | outcome);
}

void smbus_write(BoardState& s, const AccessText& access, std::uint16_t port, std::uint8_t value,
                 std::uint64_t now) {
  std::uint8_t& r = reg(s, port);
  if (port == port::kSmbusStatus) {
    // Write 1 to clear; busy is not the kit's to clear, bits 5-7 are not decoded.
    const auto cleared = static_cast<std::uint8_t>(value & kSmbusStatusBits & ~kSmbusBusy);
    r = static_cast<std::uint8_t>(r & ~cleared);
    return;
  }
  if (port == port::kSmbusControl) {
    r = value;
    if (value != kSmbusStartByteData && value != kSmbusStartWordData) {
      violation(s, access, "only 0x48 (byte data) or 0x4C (word data) may be written");
    } else if (smbus_busy(s)) {
      violation(s, access, "transfer started while the controller is busy");
    } else {
      smbus_start(s, access, value, now);
    }
    return;
  }
  if (smbus_busy(s)) violation(s, access, "written while the controller is busy");
  r = value;
}

// A write to an ordinary register slot, after the read-modify-write checks.
void store_register(BoardState& s, std::size_t slot_index, std::uint8_t value,
                    const AccessText& access, std::uint64_t now) {
  const PortInfo& p = kPorts[slot_index];
  std::uint8_t& r = s.machine.reg[slot_index];
  const std::uint8_t old_value = r;
  r = static_cast<std::uint8_t>((old_value & p.board_driven) | (value & ~p.board_driven));

  switch (p.port) {
    case port::kMeasure:
      // Bit 0 is a start command that the board clears when the result is ready.
      if ((value & kMeasureBusy) != 0 && s.machine.measuring == 0) start_measurement(s, now);
      r = static_cast<std::uint8_t>((r & ~kMeasureBusy) | (s.machine.measuring != 0 ? kMeasureBusy : 0));
      break;
    case port::kMcuGpio:
      // The panic latch is set only by the board; writing 0 to it clears it.
      if ((value & kPanicLatch) == 0) r = static_cast<std::uint8_t>(r & ~kPanicLatch);
      break;
    case port::kWatchdog: {
      // The kit never chooses an index above 8, but writes back the one it read when
      // it changes the enable bit alone: an index the board held is not the kit's.
      const auto index = static_cast<std::uint8_t>(value & kWatchdogIndexMask);
      const bool as_read = s.machine.reg_read_since_reset[slot_index] != 0 &&
                           index == (s.machine.reg_last_read[slot_index] & kWatchdogIndexMask);
      if (index > kWatchdogMaxIndex && !as_read) {
        violation(s, access, "watchdog timeout index above 8 (other than the one last read)");
      }
      note_watchdog_write(s, old_value, r, now);
      break;
    }
    case port::kCommit:
      write_commit(s, access, value, now);
      break;
    default:
      break;
  }
}

}  // namespace

// ---- Timed behaviour -------------------------------------------------------------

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

void advance(BoardState& s, std::uint64_t now) {
  Machine& m = s.machine;
  keep_time(m, now);
  if (m.smbus.running != 0) {
    const std::uint64_t elapsed = since(m.smbus.start_ns, now);
    if (m.smbus.busy_shown == 0 && elapsed >= m.smbus.delay_ns) show_smbus_busy(s);
    if ((m.smbus_faults.bits & VBOARD_SMBUS_NEVER_FINISHES) == 0 &&
        elapsed >= m.smbus.delay_ns && elapsed - m.smbus.delay_ns >= m.smbus.duration_ns) {
      smbus_finish(s);
    }
  }
  if (m.measuring != 0 && since(m.measurement_start_ns, now) >= m.measurement_ns) {
    m.measuring = 0;
    reg(s, port::kVoltageLow) = static_cast<std::uint8_t>(m.measuring_voltage & 0xFF);
    reg(s, port::kVoltageHigh) = static_cast<std::uint8_t>(m.measuring_voltage >> 8);
    std::uint8_t& measure = reg(s, port::kMeasure);
    measure = static_cast<std::uint8_t>(measure & ~kMeasureBusy);
  }
  const std::uint8_t wd = reg(s, port::kWatchdog);
  if ((wd & kWatchdogEnable) != 0 && m.watchdog_expired == 0 &&
      since(m.watchdog_start_ns, now) > watchdog_timeout_ns(wd)) {
    m.watchdog_expired = 1;
  }
}

// ---- Kit accesses ---------------------------------------------------------------

std::uint8_t port_read(BoardState& s, std::uint16_t port, std::uint64_t now) {
  advance(s, now);
  Machine& m = s.machine;
  const auto slot_index = slot_of(port);

  // Ports the board does not decode, and write-only registers, float high.
  std::uint8_t value = 0xFF;
  const char* rule = nullptr;
  if (!slot_index) {
    rule = "port outside the board's register map";
  } else if ((kPorts[*slot_index].access & kRead) == 0) {
    rule = "register is write-only";
  } else if (port == port::kCmosData) {
    const std::uint8_t i = cmos_index(m);
    value = m.cmos[i];
    m.cmos_last_read[i] = value;
    m.cmos_read_since_reset[i] = 1;
  } else if (port == port::kHwmonData) {
    value = m.hwmon.reg[m.hwmon.index];
    if (m.hwmon.selected == 0) rule = "no monitor register selected through 0xA35 since reset";
  } else if (port == port::kSmbusStatus) {
    value = smbus_status(s);
  } else {
    if ((port == port::kSmbusData0 || port == port::kSmbusData1) && m.smbus.running != 0) {
      rule = "host data read while a transfer runs";
    }
    value = m.reg[*slot_index];
    m.reg_last_read[*slot_index] = value;
    m.reg_read_since_reset[*slot_index] = 1;
    if (port == port::kWatchdog) {
      // Reading the watchdog register is what restarts the watchdog.
      ++m.watchdog_restarts;
      m.watchdog_start_ns = now;
    }
  }

  trace_append(s, now, port, value, 'R');
  const AccessText access = describe('R', port, value);
  if (m.driver_open == 0) violation(s, access, "port access while the driver reports not open");
  if (rule != nullptr) violation(s, access, rule);
  if (port == port::kCmosData) check_cmos_selected(s, access);
  return value;
}

void port_write(BoardState& s, std::uint16_t port, std::uint8_t value, std::uint64_t now) {
  advance(s, now);
  Machine& m = s.machine;
  trace_append(s, now, port, value, 'W');
  const AccessText access = describe('W', port, value);
  if (m.driver_open == 0) violation(s, access, "port access while the driver reports not open");

  const auto slot_index = slot_of(port);
  if (!slot_index) {
    violation(s, access, "port outside the board's register map");
    return;
  }
  const PortInfo& p = kPorts[*slot_index];
  if ((p.access & kWrite) == 0) {
    violation(s, access, "register is read-only");
    return;
  }
  if (port == port::kCmosIndex) {
    write_cmos_index(s, access, value);
    return;
  }
  if (port == port::kCmosData) {
    write_cmos_data(s, access, value);
    return;
  }
  if (port == port::kHwmonIndex) {
    write_hwmon_index(s, value);
    return;
  }
  if (is_smbus_port(port)) {
    smbus_write(s, access, port, value, now);
    return;
  }
  if (m.reg_read_since_reset[*slot_index] != 0) {
    check_against_last_read(s, access, m.reg_last_read[*slot_index], value, p.owned, p.set_only,
                            p.clear_only);
  }
  store_register(s, *slot_index, value, access, now);
}

// ---- Peeks and inputs ---------------------------------------------------------------

int peek_register(BoardState& s, std::uint16_t port, std::uint64_t now) {
  advance(s, now);
  const auto slot_index = slot_of(port);
  if (!slot_index) return -1;
  if (port == port::kSmbusStatus) return smbus_status(s);
  if (port == port::kHwmonData) return s.machine.hwmon.reg[s.machine.hwmon.index];
  return s.machine.reg[*slot_index];
}

int poke_register(BoardState& s, std::uint16_t port, std::uint8_t value, std::uint64_t now) {
  advance(s, now);
  const auto slot_index = slot_of(port);
  if (!slot_index) return -1;
  std::uint8_t& r = s.machine.reg[*slot_index];
  if (port == port::kWatchdog) note_watchdog_write(s, r, value, now);
  if (port == port::kHwmonData) {
    s.machine.hwmon.reg[s.machine.hwmon.index] = value;
    return 0;
  }
  if (port == port::kSmbusStatus) {
    // Busy keeps following the transfer; the other bits are set as given.
    r = static_cast<std::uint8_t>((value & ~kSmbusBusy) | (r & kSmbusBusy));
    return 0;
  }
  r = value;
  return 0;
}

void set_register_bits(BoardState& s, std::uint16_t port, std::uint8_t mask, std::uint8_t bits,
                       std::uint64_t now) {
  advance(s, now);
  std::uint8_t& r = reg(s, port);
  r = static_cast<std::uint8_t>((r & ~mask) | (bits & mask));
}

// ---- Whole board ------------------------------------------------------------------

void trace_clear(BoardState& s) {
  s.trace.next = 0;
  s.trace.count = 0;
  s.trace.dropped = 0;
}

void violations_clear(BoardState& s) { s.violations.count = 0; }

void reset(BoardState& s) {
  s.machine = Machine{};
  trace_clear(s);
  violations_clear(s);
}

}  // namespace vboard
