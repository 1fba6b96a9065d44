// The generic routines every export of the board I/O library is built from. Each
// runs on a PortDriver whose lock the caller holds, and follows the library's result
// conventions: a read answers -1 when the driver cannot be bound; a switch or setting
// that cannot bind, or whose argument is out of range, writes nothing and reports
// nothing.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>

#include "port_driver.hpp"
#include "register_map.hpp"

namespace quarnel::io {

// A change of some bits of one byte: the bits of `mask` become those of `bits`.
struct Change {
  std::uint8_t mask;
  std::uint8_t bits;

  constexpr std::uint8_t apply(std::uint8_t byte) const {
    return static_cast<std::uint8_t>((byte & ~mask) | bits);
  }

  // This change, then `next` over it.
  constexpr Change then(Change next) const {
    return Change{static_cast<std::uint8_t>(mask | next.mask), next.apply(bits)};
  }
};

// The change a switch argument asks of a one-bit field: 0 clears, 1 sets, anything
// else is rejected.
constexpr std::optional<Change> switch_change(Bits f, int argument) {
  if (argument == 0) return Change{f.mask(), 0};
  if (argument == 1) return Change{f.mask(), f.mask()};
  return std::nullopt;
}

// The change an index asks of an index field; the range test is unsigned, so
// negative indexes are out of range.
constexpr std::optional<Change> index_change(Bits f, int index) {
  const auto value = static_cast<unsigned>(index);
  if (value > f.max()) return std::nullopt;
  return Change{f.mask(), static_cast<std::uint8_t>(value << f.shift())};
}

// The accepted ones of several changes of one byte, in order, as one change; the bits
// of a rejected change stay as they are.
constexpr Change accepted(std::initializer_list<std::optional<Change>> changes) {
  Change all{0, 0};
  for (const auto& change : changes) {
    if (change) all = all.then(*change);
  }
  return all;
}

// One-bit read: the field's bit of one read of its register, or -1.
int read_bit(PortDriver& d, Field f);

// Read-modify-write of one register: read it, apply the change and write the byte
// back, all other bits as read, even when the bits already hold the value. A
// rejected change (nullopt) stops after the read. False when the driver could not be
// bound for the read.
bool modify_register(PortDriver& d, std::uint16_t port, std::optional<Change> change);

// Several changes of one register in one read-modify-write: each rejected change
// leaves its bits as read, and the byte is written back in every case, also when
// every change was rejected.
inline bool modify_register(PortDriver& d, std::uint16_t port,
                            std::initializer_list<std::optional<Change>> changes) {
  return modify_register(d, port, std::optional<Change>{accepted(changes)});
}

// One-bit switch and index setting: a read-modify-write of the field's register.
inline void switch_bit(PortDriver& d, Field f, int argument) {
  modify_register(d, f.port, switch_change(f, argument));
}
inline void set_index(PortDriver& d, Field f, int index) {
  modify_register(d, f.port, index_change(f, index));
}

// CMOS byte read: select the byte, read it; nullopt when the driver cannot be bound.
std::optional<std::uint8_t> cmos_read(PortDriver& d, std::uint8_t index);

// CMOS byte change in place: select, read, and for an accepted change select again
// and write the changed byte. A rejected change stops after the read.
void cmos_modify(PortDriver& d, std::uint8_t index, std::optional<Change> change);

// Whole CMOS byte write: select the byte, write the value.
void cmos_write(PortDriver& d, std::uint8_t index, std::uint8_t value);

// One step of a composite setting: the change on the controller register, then the
// same change on its CMOS mirror byte. A rejected change skips both writes; the reads
// still happen.
void composite_step(PortDriver& d, std::uint16_t port, std::uint8_t cmos_index,
                    std::optional<Change> change);

// The commit sequence that ends every composite setting: 0xAA to the commit
// register, a 500 ms pause, 0x55. Writes nothing when the driver cannot be bound.
// The pause gives the shared bus back to other programs; the 0x55 waits longer for
// it than a new call would. Between the two writes the machine-wide lock is marked:
// should the 0x55 not be written (the bus never came back, the driver was lost, the
// program was killed), the next call of the library finishes the commit.
void commit(PortDriver& d);

// Finishes a commit whose 0x55 is missing: the pause, then the 0x55.
void finish_commit(PortDriver& d);

}  // namespace quarnel::io
