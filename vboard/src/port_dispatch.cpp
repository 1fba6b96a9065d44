/*
 * Accesses, peeks, pokes and input changes all advance the devices to the caller's moment first,
 * then find the port's slot in kPorts and hand over to its behaviour; input changes alone edit the
 * register directly. Kit accesses are also traced and judged. A closed driver is recorded as a
 * violation but does not stop the access.
 */
#include "port_dispatch.h"

#include "board_clock.h"
#include "controller.h"
#include "port_behaviour.h"
#include "registers.h"
#include "smbus_host.h"
#include "trace_violations.h"

namespace vboard {

void advance(BoardState& s, std::uint64_t now) {
  keep_time(s.machine, now);
  advance_smbus(s, now);
  advance_controller(s, now);
}

// ---- Kit accesses ---------------------------------------------------------------

std::uint8_t port_read(BoardState& s, std::uint16_t port, std::uint64_t now) {
  advance(s, now);
  const auto slot_index = slot_of(port);

  // Ports the board does not decode, and write-only registers, float high.
  std::uint8_t value = 0xFF;
  // Holds at most one broken rule; the closed-driver violation is separate, so a single read can
  // record two.
  const char* rule = nullptr;
  if (!slot_index) {
    rule = "port outside the board's register map";
  } else if ((kPorts[*slot_index].access & kRead) == 0) {
    rule = "register is write-only";
  } else {
    value = kPorts[*slot_index].behaviour.read(s, *slot_index, now, rule);
  }

  // The trace entry needs the value, so the behaviour has already run by now; port_write can trace
  // first.
  trace_append(s, now, port, value, 'R');
  const AccessText access{'R', port, value};
  if (s.machine.driver_open == 0) violation(s, access, "port access while the driver reports not open");
  if (rule != nullptr) violation(s, access, rule);
  return value;
}

void port_write(BoardState& s, std::uint16_t port, std::uint8_t value, std::uint64_t now) {
  advance(s, now);
  // Tracing comes before the checks, so refused writes appear in the trace too.
  trace_append(s, now, port, value, 'W');
  const AccessText access{'W', port, value};
  if (s.machine.driver_open == 0) violation(s, access, "port access while the driver reports not open");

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
  p.behaviour.write(s, *slot_index, access, now);
}

// ---- Peeks and inputs ---------------------------------------------------------------

int peek_register(BoardState& s, std::uint16_t port, std::uint64_t now) {
  advance(s, now);
  const auto slot_index = slot_of(port);
  if (!slot_index) return -1;
  return kPorts[*slot_index].behaviour.peek(s, *slot_index);
}

int poke_register(BoardState& s, std::uint16_t port, std::uint8_t value, std::uint64_t now) {
  advance(s, now);
  const auto slot_index = slot_of(port);
  if (!slot_index) return -1;
  // Access rights are not consulted, so this reaches read-only registers as well.
  kPorts[*slot_index].behaviour.poke(s, *slot_index, value, now);
  return 0;
}

void set_register_bits(BoardState& s, std::uint16_t port, std::uint8_t mask, std::uint8_t bits,
                       std::uint64_t now) {
  advance(s, now);
  std::uint8_t& r = reg(s, port);
  // With r 0x0C, mask 0x04 and bits 0, the result is 0x08: the other input keeps its level.
  r = static_cast<std::uint8_t>((r & ~mask) | (bits & mask));
}

// ---- Whole board ------------------------------------------------------------------

void reset(BoardState& s) {
  // Trace and violations lie outside Machine, so they need their own clearing.
  s.machine = Machine{};
  trace_clear(s);
  violations_clear(s);
}

}  // namespace vboard
