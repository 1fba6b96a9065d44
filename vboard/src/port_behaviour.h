// What a port does when the kit reads or writes it, and when a test peeks or pokes
// it: the behaviour column of the port table (register_map.h). Every access first
// gets the checks all ports share (port_dispatch.cpp); the port's behaviour does the
// rest. Each device's source defines the behaviours of its ports.
//
// Every function here expects the caller to hold the board's lock (board_lock.h) and
// to have brought the board up to `now` (advance()).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vboard {

struct BoardState;
struct AccessText;

struct PortBehaviour {
  // A kit read of a port the kit may read: the value it reads. Sets `rule` to the
  // rule the read breaks, if it breaks one; it is recorded once the read is traced.
  std::uint8_t (*read)(BoardState& s, std::size_t slot, std::uint64_t now, const char*& rule);
  // A kit write of access.value to a port the kit may write.
  void (*write)(BoardState& s, std::size_t slot, const AccessText& access, std::uint64_t now);
  // A test's look at the port: no trace, no checks, no side effects.
  std::uint8_t (*peek)(BoardState& s, std::size_t slot);
  // A test sets the port's value: no trace, no checks.
  void (*poke)(BoardState& s, std::size_t slot, std::uint8_t value, std::uint64_t now);
};

// registers.cpp: a register with no behaviour of its own.
extern const PortBehaviour kPlainRegister;

// controller.cpp: the board controller's registers with behaviour, and its CMOS.
extern const PortBehaviour kCmosIndexPort;
extern const PortBehaviour kCmosDataPort;
extern const PortBehaviour kMeasurePort;
extern const PortBehaviour kMcuGpioPort;
extern const PortBehaviour kWatchdogPort;
extern const PortBehaviour kCommitPort;

// hardware_monitor.cpp
extern const PortBehaviour kHwmonIndexPort;
extern const PortBehaviour kHwmonDataPort;

// smbus_host.cpp: the SMBus host controller.
extern const PortBehaviour kSmbusStatusPort;
extern const PortBehaviour kSmbusControlPort;
extern const PortBehaviour kSmbusSetupPort;  // command and slave address
extern const PortBehaviour kSmbusDataPort;

}  // namespace vboard
