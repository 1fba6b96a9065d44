#include "board_model.h"

#include <cstdio>
#include <cstring>

namespace vboard {

namespace {

constexpr std::uint64_t kNsPerSecond = 1'000'000'000;

// ---- Trace and violations ----------------------------------------------------

void trace_append(BoardState& s, std::uint64_t now, std::uint16_t port, std::uint8_t value,
                  char kind) {
  Trace& t = s.trace;
  t.entry[t.next % VBOARD_TRACE_CAPACITY] = VBoardAccess{now, port, value, kind};
  t.next = (t.next + 1) % VBOARD_TRACE_CAPACITY;
  if (t.count < VBOARD_TRACE_CAPACITY) {
    ++t.count;
  } else {
    ++t.dropped;
  }
}

// One access as the violation texts name it, e.g. "write 0x5A to 0xEE0 (board status)".
struct AccessText {
  char text[64];
};

AccessText describe(char kind, std::uint16_t port, std::uint8_t value) {
  const auto slot = slot_of(port);
  const char* name = slot ? kPorts[*slot].name : "unmapped";
  AccessText a{};
  if (kind == 'W') {
    std::snprintf(a.text, sizeof a.text, "write 0x%02X to 0x%X (%s)", unsigned{value},
                  unsigned{port}, name);
  } else {
    std::snprintf(a.text, sizeof a.text, "read 0x%02X from 0x%X (%s)", unsigned{value},
                  unsigned{port}, name);
  }
  return a;
}

void violation(BoardState& s, const AccessText& access, const char* rule) {
  Violations& v = s.violations;
  if (v.count < VBOARD_VIOLATION_CAPACITY) {
    std::snprintf(v.text[v.count], kViolationTextSize, "%s: %s", access.text, rule);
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
  const std::uint8_t i = m.cmos_index;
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
      m.last_commit_gap_ns = now - m.commit_first_ns;
      m.commit_pending = 0;
    }
  } else {
    violation(s, access, "only 0xAA or 0x55 may be written");
    m.commit_pending = 0;
  }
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
    case port::kWatchdog:
      if ((value & kWatchdogIndexMask) > kWatchdogMaxIndex) {
        violation(s, access, "watchdog timeout index above 8");
      }
      note_watchdog_write(s, old_value, r, now);
      break;
    case port::kCommit:
      write_commit(s, access, value, now);
      break;
    default:
      break;
  }
}

}  // namespace

// ---- Timed behaviour -------------------------------------------------------------

void advance(BoardState& s, std::uint64_t now) {
  Machine& m = s.machine;
  if (m.measuring != 0 && now - m.measurement_start_ns >= m.measurement_ns) {
    m.measuring = 0;
    reg(s, port::kVoltageLow) = static_cast<std::uint8_t>(m.measuring_voltage & 0xFF);
    reg(s, port::kVoltageHigh) = static_cast<std::uint8_t>(m.measuring_voltage >> 8);
    std::uint8_t& measure = reg(s, port::kMeasure);
    measure = static_cast<std::uint8_t>(measure & ~kMeasureBusy);
  }
  const std::uint8_t wd = reg(s, port::kWatchdog);
  if ((wd & kWatchdogEnable) != 0 && m.watchdog_expired == 0 &&
      now - m.watchdog_start_ns > watchdog_timeout_ns(wd)) {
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
    value = m.cmos[m.cmos_index];
    m.cmos_last_read[m.cmos_index] = value;
    m.cmos_read_since_reset[m.cmos_index] = 1;
  } else {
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
  return s.machine.reg[*slot_index];
}

int poke_register(BoardState& s, std::uint16_t port, std::uint8_t value, std::uint64_t now) {
  advance(s, now);
  const auto slot_index = slot_of(port);
  if (!slot_index) return -1;
  std::uint8_t& r = s.machine.reg[*slot_index];
  if (port == port::kWatchdog) note_watchdog_write(s, r, value, now);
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
