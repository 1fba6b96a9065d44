/*
 * Reads single board registers through the port driver and decodes their bits into settings. The
 * queries share read(), which resets and records refused_, so failure() explains only the latest
 * read and means something only after an empty result.
 */
#include "board_registers.hpp"

#include "power_delay_register.hpp"
#include "watchdog_register.hpp"

namespace quarnel {

namespace {

// The width must stay below 32, or the mask's shift is undefined; field(0x15, 0, 4) gives 5.
constexpr unsigned field(unsigned bits, unsigned shift, unsigned width) { return (bits >> shift) & ((1u << width) - 1u); }

}  // namespace

std::optional<std::uint8_t> BoardRegisters::read(std::uint16_t port) {
  std::optional<std::uint8_t> value;
  refused_ = false;
  exclusive(port_, [&](PortDriver& d) {
    if (d.bound_check()) {
      value = d.in(port);
    } else {
      // Kept so that failure() can tell a refused wait from an unbound driver.
      refused_ = call_state::t_call.refused;
    }
  });
  return value;
}

std::string BoardRegisters::failure() const {
  if (!refused_) return "the port-I/O driver is not bound";
  return std::string("another program kept ") + kIoMachineLock.name + "'s lock (or the shared bus) past its " +
         std::to_string(kIoMachineLock.wait_ms / 1000) + " s wait";
}

std::optional<PowerOffDelaySetting> BoardRegisters::power_off_delay() {
  namespace r = power_delay_register;
  const auto value = read(r::kPort);
  if (!value) return std::nullopt;
  const unsigned bits = *value;
  return PowerOffDelaySetting{field(bits, r::kOffEnableBit, 1) != 0,
                              static_cast<int>(field(bits, r::kOffIndexShift, r::kIndexWidth))};
}

// The read itself restarts the count, so no write follows. 0x15 decodes as enabled with index 5,
// meaning 32 s.
std::optional<WatchdogSetting> BoardRegisters::clear_watchdog() {
  namespace r = watchdog_register;
  const auto value = read(r::kPort);
  if (!value) return std::nullopt;
  const unsigned bits = *value;
  return WatchdogSetting{field(bits, r::kEnableBit, 1) != 0,
                         static_cast<int>(field(bits, r::kTimeoutShift, r::kTimeoutWidth))};
}

}  // namespace quarnel
