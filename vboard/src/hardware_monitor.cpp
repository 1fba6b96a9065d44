// The hardware monitor: 256 registers behind an index port and a data port. The kit
// selects a register through the index port and reads it through the data port.
#include "board_state.h"
#include "port_behaviour.h"
#include "registers.h"
#include "trace_violations.h"

namespace vboard {

namespace {

void write_hwmon_index(BoardState& s, std::size_t slot, const AccessText& access,
                       std::uint64_t /*now*/) {
  HardwareMonitor& h = s.machine.hwmon;
  s.machine.reg[slot] = access.value;
  h.index = access.value;
  h.selected = 1;
}

std::uint8_t read_hwmon_data(BoardState& s, std::size_t /*slot*/, std::uint64_t /*now*/,
                             const char*& rule) {
  const HardwareMonitor& h = s.machine.hwmon;
  if (h.selected == 0) rule = "no monitor register selected through 0xA35 since reset";
  return h.reg[h.index];
}

std::uint8_t peek_hwmon_data(BoardState& s, std::size_t /*slot*/) {
  const HardwareMonitor& h = s.machine.hwmon;
  return h.reg[h.index];
}

void poke_hwmon_data(BoardState& s, std::size_t /*slot*/, std::uint8_t value,
                     std::uint64_t /*now*/) {
  HardwareMonitor& h = s.machine.hwmon;
  h.reg[h.index] = value;
}

}  // namespace

const PortBehaviour kHwmonIndexPort{read_slot, write_hwmon_index, peek_slot, poke_slot};
const PortBehaviour kHwmonDataPort{read_hwmon_data, write_slot, peek_hwmon_data, poke_hwmon_data};

}  // namespace vboard
