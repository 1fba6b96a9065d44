/*
 * Reads one port byte inside exclusive() and splits it into an enable flag and an index; when
 * bound_check() refuses, nothing is read and the result is empty.
 */
#include "power_off_delay.hpp"

namespace quarnel {

std::optional<PowerOffDelaySetting> PowerOffDelayReader::read() {
  namespace r = power_delay_register;
  std::optional<std::uint8_t> value;
  exclusive(port_, [&](PortDriver& d) {
    if (d.bound_check()) value = d.in(r::kPort);
  });
  if (!value) return std::nullopt;
  constexpr unsigned kIndexMask = (1u << r::kIndexWidth) - 1u;
  const unsigned bits = *value;
  return PowerOffDelaySetting{((bits >> r::kOffEnableBit) & 1u) != 0,
                              static_cast<int>((bits >> r::kOffIndexShift) & kIndexMask)};
}

}  // namespace quarnel
