#include "board_access.hpp"

namespace quarnel::io {

int read_bit(PortDriver& d, Field f) {
  if (!d.bound_check()) return -1;
  return (d.in(f.port) >> f.shift) & 1;
}

void modify_register(PortDriver& d, std::uint16_t port, std::optional<Change> change) {
  if (!d.bound_check()) return;
  const std::uint8_t byte = d.in(port);
  if (!change) return;
  d.guarded_out(port, change->apply(byte));
}

std::optional<std::uint8_t> cmos_read(PortDriver& d, std::uint8_t index) {
  if (!d.guarded_out(port::cmos_index, index)) return std::nullopt;
  if (!d.bound_check()) return std::nullopt;
  return d.in(port::cmos_data);
}

void cmos_modify(PortDriver& d, std::uint8_t index, std::optional<Change> change) {
  const auto byte = cmos_read(d, index);
  if (!byte || !change) return;
  d.guarded_out(port::cmos_index, index);
  d.guarded_out(port::cmos_data, change->apply(*byte));
}

void cmos_write(PortDriver& d, std::uint8_t index, std::uint8_t value) {
  if (d.guarded_out(port::cmos_index, index)) d.guarded_out(port::cmos_data, value);
}

void composite_step(PortDriver& d, std::uint16_t port, std::uint8_t cmos_index,
                    std::optional<Change> change) {
  modify_register(d, port, change);
  cmos_modify(d, cmos_index, change);
}

void commit(PortDriver& d) {
  if (!d.guarded_out(port::commit, commit_code::begin)) return;
  d.pause(commit_code::pause_ms);
  d.guarded_out(port::commit, commit_code::end);
}

}  // namespace quarnel::io
