// The board's power-delay register, and the one read of it that a program makes
// without the board I/O library: the library sets the power-off delay but has no
// call that reads it, and quarneld must know the delay the board runs before it can
// promise a shutdown within it.
//
// The read is made as one call of the board I/O library would make it. Lock order:
//   1. QUARNEL_IO's machine-wide lock (io_machine_lock.hpp): a read in the middle of
//      another program's commit would see a setting half made. A commit left open by
//      a killed program stays marked for the library's next call to finish;
//   2. the shared bus mutex (Windows), through the bound check.
// It never writes.
#pragma once

#include <cstdint>
#include <optional>

#include "io_machine_lock.hpp"
#include "power_delay_register.hpp"
#include "port_driver.hpp"

namespace quarnel {

struct PowerOffDelaySetting {
  bool enabled = false;
  int index = 0;  // 0..7, the board's table of delays
};

// Owns a binding of the port-I/O driver of its own, beside the libraries' bindings.
class PowerOffDelayReader {
 public:
  PowerOffDelayReader() = default;
  ~PowerOffDelayReader() { port_.release(); }  // unloads its driver library
  PowerOffDelayReader(const PowerOffDelayReader&) = delete;
  PowerOffDelayReader& operator=(const PowerOffDelayReader&) = delete;

  // nullopt when the driver cannot be bound, or another program kept QUARNEL_IO's
  // lock past its wait.
  std::optional<PowerOffDelaySetting> read();

 private:
  PortDriver port_{kIsaBus, kIoMachineLock};
};

}  // namespace quarnel
