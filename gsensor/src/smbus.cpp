#include "smbus.hpp"

#include "clock.hpp"

namespace quarnel::gsensor::smbus {

namespace {

void write(PortDriver& d, std::uint16_t p, std::uint8_t value) { d.guarded_out(p, value); }

void read(PortDriver& d, std::uint16_t p, std::uint8_t& destination) {
  if (d.bound_check()) destination = d.in(p);
}

constexpr std::uint8_t address_byte(Protocol p) {
  return p == Protocol::kWriteByte ? kWriteAddress : kReadAddress;
}

constexpr std::uint8_t control(Protocol p) {
  return p == Protocol::kReadWord ? kStartWordData : kStartByteData;
}

}  // namespace

bool wait_idle(PortDriver& d, std::uint32_t timeout_ms, std::uint8_t& status) {
  return wait_idle_since(d, clock_ms(), timeout_ms, status);
}

bool wait_idle_since(PortDriver& d, std::uint32_t start, std::uint32_t timeout_ms,
                     std::uint8_t& status) {
  status = 0;
  for (;;) {
    read(d, port::kStatus, status);
    // Unsigned 32-bit difference: right across the clock's wrap-around.
    if (clock_ms() - start >= timeout_ms) return false;
    if ((status & status::kBusy) == 0) return true;
  }
}

Ending wait_outcome(PortDriver& d, std::uint8_t& status) {
  const std::uint32_t start = clock_ms();
  for (;;) {
    if ((status & (status::kDone | status::kErrors)) != 0) return Ending::kOutcome;
    if ((status & status::kBusy) != 0) return Ending::kBusyAgain;
    if (clock_ms() - start > kDoneTimeoutMs) return Ending::kNoDone;
    read(d, port::kStatus, status);
  }
}

void wait_done(PortDriver& d) {
  const std::uint32_t start = clock_ms();
  std::uint8_t status = 0;
  for (;;) {
    read(d, port::kStatus, status);
    if ((status & status::kDone) != 0) {
      write(d, port::kStatus, status::kDone);
      return;
    }
    if (clock_ms() - start <= kDoneTimeoutMs) continue;
    return;
  }
}

// The controller latches its outcome in the status bits (done, or an error bit) when
// busy clears, so the status read that shows one of them tells whether it failed.
// Outcome bits left by an earlier transfer (another program's, or one that ended after
// its caller gave up on it) would read as this transfer's outcome: error bits as its
// failure, a done bit as its end before it began. The status read that ends the idle
// wait shows them, and only those set are cleared, before the transfer is set up. A
// transfer that ended normally leaves none: its own done wait cleared its done bit.
//
// The whole sequence, waits included, holds the SMBus mutex shared with other
// programs: their transfers may not start between our setup and our start, nor clear
// our status. The caller has bound the driver, so a first bound check that fails here
// means the mutex stayed held by another program: the bus is busy, nothing is sent.
Outcome transfer(PortDriver& d, const Transfer& t) {
  if (!d.bound_check()) return Outcome{result::kBusyBefore};
  Outcome outcome;
  if (t.clear_status_first) write(d, port::kStatus, status::kClearAll);

  std::uint8_t status = 0;
  if (!wait_idle(d, kIdleTimeoutMs, status)) return Outcome{result::kBusyBefore};
  if (const auto stale = static_cast<std::uint8_t>(status & (status::kErrors | status::kDone));
      stale != 0) {
    write(d, port::kStatus, stale);
  }

  write(d, port::kAddress, address_byte(t.protocol));
  write(d, port::kCommand, t.command);
  if (t.protocol == Protocol::kWriteByte) write(d, port::kData0, t.value);
  write(d, port::kControl, control(t.protocol));  // starts the transfer: always last

  // A controller may set busy a moment after the start: a poll before that finds it
  // idle, and the data registers still hold the previous transfer's data. Only the
  // done bit or an error bit tells that this transfer has ended, so once busy reads 0
  // the status is polled on for one of them, for up to kDoneTimeoutMs. Busy seen again
  // meanwhile is the late start: its end is waited for as before, within the time-out
  // counted from the start. A controller that sets done as busy clears gets no poll
  // more than before.
  const std::uint32_t started = clock_ms();
  Ending ending = Ending::kBusyAgain;
  while (ending == Ending::kBusyAgain) {
    if (!wait_idle_since(d, started, kTransferTimeoutMs, status)) return Outcome{result::kUnfinished};
    ending = wait_outcome(d, status);
  }
  // A failed transfer's error bits and its done bit are cleared in one write: nothing
  // of its outcome is left for the next transfer to take as its own.
  if ((status & status::kErrors) != 0) {
    write(d, port::kStatus, static_cast<std::uint8_t>(status & (status::kErrors | status::kDone)));
    return Outcome{result::kFailed};
  }

  // A controller that never sets done has had its second for it after busy cleared:
  // the data is read as the registers hold it and the call succeeds, as it always has
  // for such a controller, without another wait for the done bit.
  if (t.protocol != Protocol::kWriteByte) read(d, port::kData0, outcome.data0);
  if (t.protocol == Protocol::kReadWord) read(d, port::kData1, outcome.data1);
  if (ending == Ending::kOutcome) wait_done(d);
  return outcome;
}

}  // namespace quarnel::gsensor::smbus
