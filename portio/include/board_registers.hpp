// The board's registers that quarneld reads without the board I/O library:
// - the power-delay register: the library sets the power-off delay but has no call
//   that reads it, and quarneld must know the delay the board runs before it can
//   promise a shutdown within it;
// - the watchdog register: its read is the watchdog's clear, and the library's clear
//   reports nothing, while quarneld must know whether its clears reach the board.
//
// Each read is made as one call of the board I/O library would make it. Lock order:
//   1. QUARNEL_IO's machine-wide lock (io_machine_lock.hpp): a read in the middle of
//      another program's commit would see a setting half made. A commit left open by
//      a killed program stays marked for the library's next call to finish;
//   2. the shared bus mutex (Windows), through the bound check.
// It never writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "io_machine_lock.hpp"
#include "port_driver.hpp"

namespace quarnel {

struct PowerOffDelaySetting {
  bool enabled = false;
  int index = 0;  // 0..7, the board's table of delays
};

struct WatchdogSetting {
  bool enabled = false;
  int timeout_index = 0;  // 0..8: 2^index seconds
};

// Owns a binding of the port-I/O driver of its own, beside the libraries' bindings.
// Each read answers nullopt when the driver cannot be bound, or another program kept
// QUARNEL_IO's lock (or the shared bus) past its wait; failure() says which.
class BoardRegisters {
 public:
  BoardRegisters() = default;
  ~BoardRegisters() { port_.release(); }  // unloads its driver library
  BoardRegisters(const BoardRegisters&) = delete;
  BoardRegisters& operator=(const BoardRegisters&) = delete;

  std::optional<PowerOffDelaySetting> power_off_delay();
  // One read of the watchdog register, which restarts the watchdog's count (as the
  // library's WDT_Clear_Timer does), and the setting it read.
  std::optional<WatchdogSetting> clear_watchdog();

  // Why the last read failed, in words that name the lock or the driver.
  std::string failure() const;

 private:
  std::optional<std::uint8_t> read(std::uint16_t port);

  PortDriver port_{kIsaBus, kIoMachineLock};
  bool refused_ = false;  // the last read failed for the lock or the bus, not the driver
};

}  // namespace quarnel
