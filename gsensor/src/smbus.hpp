// The SMBus host controller as the accelerometer library drives it: its registers,
// the waits on its status, and the one transfer sequence every export uses.
//
// Every routine runs on a PortDriver whose lock the caller holds, after the caller
// bound the driver. Each port write is a guarded write and each port read
// follows its own bound check; when binding fails at that point the write is skipped
// and the read leaves its destination as it was. Under the library's lock binding
// cannot be lost between the checks, but every access stays on its own.
#pragma once

#include <cstdint>

#include "accelerometer.hpp"
#include "gsensor_results.hpp"
#include "port_driver.hpp"

namespace quarnel::gsensor {

namespace smbus {

namespace port {
inline constexpr std::uint16_t kStatus = 0xE000;
inline constexpr std::uint16_t kControl = 0xE002;
inline constexpr std::uint16_t kCommand = 0xE003;  // device register number
inline constexpr std::uint16_t kAddress = 0xE004;  // slave address byte
inline constexpr std::uint16_t kData0 = 0xE005;
inline constexpr std::uint16_t kData1 = 0xE006;
}  // namespace port

// Host status bits; each is cleared by writing 1 to it.
namespace status {
inline constexpr std::uint8_t kBusy = 0x01;
inline constexpr std::uint8_t kDone = 0x02;
inline constexpr std::uint8_t kDeviceError = 0x04;  // no device answered
inline constexpr std::uint8_t kBusError = 0x08;     // collision on the bus
inline constexpr std::uint8_t kFailed = 0x10;
inline constexpr std::uint8_t kErrors = kDeviceError | kBusError | kFailed;
inline constexpr std::uint8_t kClearAll = 0xFF;
}  // namespace status

// Host control register: writing start (bit 6) begins a transfer in the protocol
// that bits 4-2 name.
namespace host_control {
inline constexpr std::uint8_t kStart = 0x40;
inline constexpr unsigned kProtocolShift = 2;
inline constexpr std::uint8_t kByteData = 2 << kProtocolShift;  // one data byte
inline constexpr std::uint8_t kWordData = 3 << kProtocolShift;  // two data bytes
}  // namespace host_control

inline constexpr std::uint8_t kStartByteData = host_control::kStart | host_control::kByteData;
inline constexpr std::uint8_t kStartWordData = host_control::kStart | host_control::kWordData;
static_assert(kStartByteData == 0x48 && kStartWordData == 0x4C);

// Slave address bytes: the 7-bit address in bits 7-1, bit 0 set for a read.
inline constexpr std::uint8_t kWriteAddress = static_cast<std::uint8_t>(kAccelAddress << 1);
inline constexpr std::uint8_t kReadAddress = static_cast<std::uint8_t>(kWriteAddress | 0x01);
static_assert(kWriteAddress == 0x3A && kReadAddress == 0x3B);

// How long the waits give the controller, in milliseconds.
inline constexpr std::uint32_t kIdleTimeoutMs = 1000;      // busy before a transfer
inline constexpr std::uint32_t kTransferTimeoutMs = 5000;  // busy after the start
inline constexpr std::uint32_t kDoneTimeoutMs = 1000;      // the outcome after busy cleared

enum class Protocol : std::uint8_t { kWriteByte, kReadByte, kReadWord };

struct Transfer {
  Protocol protocol;
  std::uint8_t command;             // device register
  std::uint8_t value = 0;           // what a byte write writes
  bool clear_status_first = false;  // clear every status bit before anything else
};

struct Outcome {
  int result = result::kDone;
  std::uint8_t data0 = 0;  // what a read got: the register, and for a word the next one
  std::uint8_t data1 = 0;
};

// Polls host status back to back until busy reads 0 or `timeout_ms` have passed.
// The time is tested before the busy bit, so a poll made once the time is up counts
// as a time-out even if it shows the controller idle. `status` holds the last read.
bool wait_idle(PortDriver& d, std::uint32_t timeout_ms, std::uint8_t& status);
// The same, with the time counted from the clock reading `start`.
bool wait_idle_since(PortDriver& d, std::uint32_t start, std::uint32_t timeout_ms,
                     std::uint8_t& status);

// How the wait for a transfer's outcome ended.
enum class Ending : std::uint8_t {
  kOutcome,    // done or an error bit reads 1
  kBusyAgain,  // busy reads 1 again: the transfer started late and is under way now
  kNoDone,     // neither came within kDoneTimeoutMs
};

// Polls host status after busy cleared, beginning with `status` as already read,
// until done or an error bit reads 1, busy reads 1 again, or more than kDoneTimeoutMs
// have passed. The bits are tested before the time: a poll that finds the outcome is
// taken even when the time is up. `status` holds the last read.
Ending wait_outcome(PortDriver& d, std::uint8_t& status);

// Polls host status until done reads 1 and then clears it; gives up silently once
// more than kDoneTimeoutMs have passed. The transfer calls it once it has seen done,
// so it clears done on its first poll.
void wait_done(PortDriver& d);

// One SMBus transfer with the accelerometer, from taking the shared SMBus mutex and
// the wait for an idle controller to the cleared done bit. Returns kDone with the data
// read, or kBusyBefore (also when another program kept the SMBus mutex), kUnfinished
// or kFailed.
Outcome transfer(PortDriver& d, const Transfer& t);

}  // namespace smbus
}  // namespace quarnel::gsensor
