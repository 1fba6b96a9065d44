#include "board_access.hpp"

namespace quarnel::io {

int read_bit(PortDriver& d, Field f) {
  if (!d.bound_check()) return -1;
  return f.get(d.in(f.port));
}

bool modify_register(PortDriver& d, std::uint16_t port, std::optional<Change> change) {
  if (!d.bound_check()) return false;
  const std::uint8_t byte = d.in(port);
  if (change) d.guarded_out(port, change->apply(byte));
  return true;
}

std::optional<std::uint8_t> cmos_read(PortDriver& d, std::uint8_t index) {
  if (!d.guarded_out(port::kCmosIndex, index)) return std::nullopt;
  if (!d.bound_check()) return std::nullopt;
  return d.in(port::kCmosData);
}

void cmos_modify(PortDriver& d, std::uint8_t index, std::optional<Change> change) {
  const auto byte = cmos_read(d, index);
  if (!byte || !change) return;
  d.guarded_out(port::kCmosIndex, index);
  d.guarded_out(port::kCmosData, change->apply(*byte));
}

void cmos_write(PortDriver& d, std::uint8_t index, std::uint8_t value) {
  if (d.guarded_out(port::kCmosIndex, index)) d.guarded_out(port::kCmosData, value);
}

void composite_step(PortDriver& d, std::uint16_t port, std::uint8_t cmos_index,
                    std::optional<Change> change) {
  modify_register(d, port, change);
  cmos_modify(d, cmos_index, change);
}

namespace {

void end_commit(PortDriver& d) {
  d.pause(commit_code::kPauseMs);
  if (!d.bound_check_finishing()) return;
  d.out(port::kCommit, commit_code::kEnd);
  d.mark_unfinished(false);
}

}  // namespace

void commit(PortDriver& d) {
  if (!d.guarded_out(port::kCommit, commit_code::kBegin)) return;
  d.mark_unfinished(true);
  end_commit(d);
}

// The board waits for the 0x55 after an 0xAA that may have come any time before; a
// full pause from now keeps at least the board's 500 ms between the two.
void finish_commit(PortDriver& d) { end_commit(d); }

}  // namespace quarnel::io
