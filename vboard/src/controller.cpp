#include "controller.h"

#include "board_clock.h"
#include "port_behaviour.h"
#include "registers.h"
#include "trace_violations.h"

namespace vboard {

namespace {

// ---- CMOS ---------------------------------------------------------------------------

// The index port's bit 7 does not select a byte: the 128 bytes take bits 0-6.
static_assert((kCmosSize & (kCmosSize - 1)) == 0);
constexpr std::uint8_t kCmosIndexMask = kCmosSize - 1;

// The CMOS byte selected through the index port, within the 128 bytes whatever the
// file holds.
std::uint8_t cmos_index(const Machine& m) {
  return static_cast<std::uint8_t>(m.cmos_index & kCmosIndexMask);
}

const char* cmos_selection_rule(const BoardState& s) {
  return s.machine.cmos_selected == 0 ? "no CMOS byte selected through 0x70 since reset" : nullptr;
}

void write_cmos_index(BoardState& s, std::size_t slot, const AccessText& access,
                      std::uint64_t /*now*/) {
  Machine& m = s.machine;
  const std::uint8_t value = access.value;
  if (value >= kCmosSize || !cmos_owned(value)) {
    violation(s, access, "CMOS index outside the kit's bytes 0x46, 0x47, 0x48, 0x4E, 0x4F");
  }
  m.reg[slot] = value;
  m.cmos_index = static_cast<std::uint8_t>(value & kCmosIndexMask);
  m.cmos_selected = 1;
}

std::uint8_t read_cmos_data(BoardState& s, std::size_t /*slot*/, std::uint64_t /*now*/,
                            const char*& rule) {
  Machine& m = s.machine;
  const std::uint8_t i = cmos_index(m);
  const std::uint8_t value = m.cmos[i];
  m.cmos_last_read[i] = value;
  m.cmos_read_since_reset[i] = 1;
  rule = cmos_selection_rule(s);
  return value;
}

void write_cmos_data(BoardState& s, std::size_t /*slot*/, const AccessText& access,
                     std::uint64_t /*now*/) {
  Machine& m = s.machine;
  if (const char* rule = cmos_selection_rule(s)) violation(s, access, rule);
  const std::uint8_t i = cmos_index(m);
  // An index outside the kit's bytes was flagged when it was selected; here such a
  // byte counts as owning nothing.
  if (m.cmos_read_since_reset[i] != 0) {
    check_against_last_read(s, access, m.cmos_last_read[i], access.value,
                            cmos_owned(i).value_or(0), 0, 0);
  }
  m.cmos[i] = access.value;
}

// ---- Voltage measurement ------------------------------------------------------------

void start_measurement(BoardState& s, std::uint64_t now) {
  Machine& m = s.machine;
  m.measuring = 1;
  m.measurement_start_ns = now;
  m.measuring_voltage = m.measured_voltage;
  ++m.measurement_count;
}

// Bit 0 is a start command that the board clears when the result is ready.
void write_measure(BoardState& s, std::size_t slot, const AccessText& access, std::uint64_t now) {
  write_owned_bits(s, slot, access);
  if ((access.value & kMeasureBusy) != 0 && s.machine.measuring == 0) start_measurement(s, now);
  std::uint8_t& r = s.machine.reg[slot];
  r = static_cast<std::uint8_t>((r & ~kMeasureBusy) | (s.machine.measuring != 0 ? kMeasureBusy : 0));
}

void advance_measurement(BoardState& s, std::uint64_t now) {
  Machine& m = s.machine;
  if (m.measuring != 0 && since(m.measurement_start_ns, now) >= m.measurement_ns) {
    m.measuring = 0;
    reg(s, port::kVoltageLow) = static_cast<std::uint8_t>(m.measuring_voltage & 0xFF);
    reg(s, port::kVoltageHigh) = static_cast<std::uint8_t>(m.measuring_voltage >> 8);
    std::uint8_t& measure = reg(s, port::kMeasure);
    measure = static_cast<std::uint8_t>(measure & ~kMeasureBusy);
  }
}

// ---- Controller GPIO and the panic latch ---------------------------------------------

// The panic latch is set only by the board; writing 0 to it clears it.
void write_mcu_gpio(BoardState& s, std::size_t slot, const AccessText& access,
                    std::uint64_t /*now*/) {
  write_owned_bits(s, slot, access);
  std::uint8_t& r = s.machine.reg[slot];
  if ((access.value & kPanicLatch) == 0) r = static_cast<std::uint8_t>(r & ~kPanicLatch);
}

// ---- Watchdog -------------------------------------------------------------------------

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

// Reading the watchdog register is what restarts the watchdog.
std::uint8_t read_watchdog(BoardState& s, std::size_t slot, std::uint64_t now, const char*& rule) {
  const std::uint8_t value = read_slot(s, slot, now, rule);
  ++s.machine.watchdog_restarts;
  s.machine.watchdog_start_ns = now;
  return value;
}

void write_watchdog(BoardState& s, std::size_t slot, const AccessText& access, std::uint64_t now) {
  const Machine& m = s.machine;
  const std::uint8_t old_value = write_owned_bits(s, slot, access);
  // The kit never chooses an index above 8, but writes back the one it read when it
  // changes the enable bit alone: an index the board held is not the kit's.
  const auto index = static_cast<std::uint8_t>(access.value & kWatchdogIndexMask);
  const bool as_read = m.reg_read_since_reset[slot] != 0 &&
                       index == (m.reg_last_read[slot] & kWatchdogIndexMask);
  if (index > kWatchdogMaxIndex && !as_read) {
    violation(s, access, "watchdog timeout index above 8 (other than the one last read)");
  }
  note_watchdog_write(s, old_value, m.reg[slot], now);
}

void poke_watchdog(BoardState& s, std::size_t slot, std::uint8_t value, std::uint64_t now) {
  note_watchdog_write(s, s.machine.reg[slot], value, now);
  poke_slot(s, slot, value, now);
}

void advance_watchdog(BoardState& s, std::uint64_t now) {
  Machine& m = s.machine;
  const std::uint8_t wd = reg(s, port::kWatchdog);
  if ((wd & kWatchdogEnable) != 0 && m.watchdog_expired == 0 &&
      since(m.watchdog_start_ns, now) > watchdog_timeout_ns(wd)) {
    m.watchdog_expired = 1;
  }
}

// ---- Commit ---------------------------------------------------------------------------

void write_commit(BoardState& s, std::size_t slot, const AccessText& access, std::uint64_t now) {
  write_owned_bits(s, slot, access);
  Machine& m = s.machine;
  if (access.value == kCommitFirst) {
    if (m.commit_pending != 0) {
      violation(s, access, "commit sequence out of order (0xAA twice)");
    }
    m.commit_pending = 1;
    m.commit_first_ns = now;
  } else if (access.value == kCommitSecond) {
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

}  // namespace

const PortBehaviour kCmosIndexPort{read_slot, write_cmos_index, peek_slot, poke_slot};
const PortBehaviour kCmosDataPort{read_cmos_data, write_cmos_data, peek_slot, poke_slot};
const PortBehaviour kMeasurePort{read_slot, write_measure, peek_slot, poke_slot};
const PortBehaviour kMcuGpioPort{read_slot, write_mcu_gpio, peek_slot, poke_slot};
const PortBehaviour kWatchdogPort{read_watchdog, write_watchdog, peek_slot, poke_watchdog};
const PortBehaviour kCommitPort{read_slot, write_commit, peek_slot, poke_slot};

void advance_controller(BoardState& s, std::uint64_t now) {
  advance_measurement(s, now);
  advance_watchdog(s, now);
}

}  // namespace vboard
