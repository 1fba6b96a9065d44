/*
 * Gives a register its default behaviour: a kit read notes the value it returned, and a later kit
 * write is compared with that note before being stored.
 */
#include "registers.h"

#include "port_behaviour.h"

namespace vboard {

std::uint8_t read_slot(BoardState& s, std::size_t slot, std::uint64_t /*now*/,
                       const char*& /*rule*/) {
  Machine& m = s.machine;
  const std::uint8_t value = m.reg[slot];
  m.reg_last_read[slot] = value;
  m.reg_read_since_reset[slot] = 1;
  return value;
}

std::uint8_t write_owned_bits(BoardState& s, std::size_t slot, const AccessText& access) {
  const PortInfo& p = kPorts[slot];
  Machine& m = s.machine;
  // Without a noted read there is nothing to compare with. A broken rule is recorded, but the
  // write still goes through.
  if (m.reg_read_since_reset[slot] != 0) {
    check_against_last_read(s, access, m.reg_last_read[slot], access.value, p.owned, p.set_only,
                            p.clear_only);
  }
  std::uint8_t& r = m.reg[slot];
  const std::uint8_t old_value = r;
  // With board_driven 0x0F, writing 0xA2 over 0x35 leaves 0xA5.
  r = static_cast<std::uint8_t>((old_value & p.board_driven) | (access.value & ~p.board_driven));
  return old_value;
}

void write_slot(BoardState& s, std::size_t slot, const AccessText& access, std::uint64_t /*now*/) {
  write_owned_bits(s, slot, access);
}

// Leaves the last-read note alone, unlike read_slot.
std::uint8_t peek_slot(BoardState& s, std::size_t slot) { return s.machine.reg[slot]; }

void poke_slot(BoardState& s, std::size_t slot, std::uint8_t value, std::uint64_t /*now*/) {
  s.machine.reg[slot] = value;
}

const PortBehaviour kPlainRegister{read_slot, write_slot, peek_slot, poke_slot};

}  // namespace vboard
