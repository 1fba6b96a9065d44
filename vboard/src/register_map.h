// The board's register maps, as data: the board controller's ports, its CMOS bytes,
// the hardware monitor and the accelerometer behind the SMBus host controller.
//
// These tables are copied from the kit's libraries on purpose, not shared with them:
// the board judges the kit, so it must hold its own account of the hardware. A
// mistake in a library's table then shows as a violation or a failing test instead
// of being agreed with.
//
// Each port table entry says how the kit may use one register: whether it may read
// it, write it, which bits a kit write may change relative to the kit's last read of
// it (the owned bits), which bits only the board drives, and which owned bits the
// kit may only set or only clear. The last column names what the port does beyond
// those rules (port_behaviour.h): most registers store what the kit writes; the
// CMOS, measurement, panic latch, watchdog, commit, SMBus host and hardware monitor
// ports have behaviour of their own, defined beside their device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "port_behaviour.h"

namespace vboard {

enum Access : std::uint8_t {
  kRead = 1,
  kWrite = 2,
  kReadWrite = kRead | kWrite,
};

struct PortInfo {
  std::uint16_t port;
  const char* name;
  std::uint8_t access;
  std::uint8_t owned;         // bits a kit write may change relative to its last read
  std::uint8_t board_driven;  // bits only the board sets; kit writes do not store them
  std::uint8_t set_only;      // owned bits the kit may set but never clear
  std::uint8_t clear_only;    // owned bits the kit may clear but never set
  const PortBehaviour& behaviour;  // a reference: no entry can leave it out
};

namespace port {
inline constexpr std::uint16_t kCmosIndex = 0x70;
inline constexpr std::uint16_t kCmosData = 0x71;
inline constexpr std::uint16_t kGpioInputs = 0xED1;
inline constexpr std::uint16_t kGpioOutputs = 0xED2;
inline constexpr std::uint16_t kSerialMode = 0xED4;
inline constexpr std::uint16_t kMeasure = 0xED5;
inline constexpr std::uint16_t kGpioDirection = 0xED6;
inline constexpr std::uint16_t kInterfacePower = 0xED7;
inline constexpr std::uint16_t kMcuGpio = 0xED8;
inline constexpr std::uint16_t kVoltageLow = 0xEDA;
inline constexpr std::uint16_t kVoltageHigh = 0xEDB;
inline constexpr std::uint16_t kStatus = 0xEE0;
inline constexpr std::uint16_t kWatchdog = 0xEE5;
inline constexpr std::uint16_t kPowerControl = 0xEE6;
inline constexpr std::uint16_t kPowerDelay = 0xEE7;
inline constexpr std::uint16_t kCommit = 0xEE9;
inline constexpr std::uint16_t kCanControl = 0xEEA;
inline constexpr std::uint16_t kWakeHour = 0xEEE;
inline constexpr std::uint16_t kWakeMinute = 0xEEF;
// Hardware monitor: index and data port of its 256 registers.
inline constexpr std::uint16_t kHwmonIndex = 0xA35;
inline constexpr std::uint16_t kHwmonData = 0xA36;
// SMBus host controller; 0xE001 is not decoded.
inline constexpr std::uint16_t kSmbusStatus = 0xE000;
inline constexpr std::uint16_t kSmbusControl = 0xE002;
inline constexpr std::uint16_t kSmbusCommand = 0xE003;
inline constexpr std::uint16_t kSmbusAddress = 0xE004;
inline constexpr std::uint16_t kSmbusData0 = 0xE005;
inline constexpr std::uint16_t kSmbusData1 = 0xE006;
}  // namespace port

// 0xED5 bit 0: start a measurement / measurement running.
inline constexpr std::uint8_t kMeasureBusy = 0x01;
// 0xED8: controller inputs 1 and 2 on bits 4-5, panic latch on bit 7.
inline constexpr std::uint8_t kMcuInputShift = 4;
inline constexpr std::uint8_t kMcuInputMask = 0x30;
inline constexpr std::uint8_t kPanicLatch = 0x80;
// 0xEE0: ignition and car-battery-low sense lines.
inline constexpr std::uint8_t kStatusIgnition = 0x04;
inline constexpr std::uint8_t kStatusBatteryLow = 0x08;
// 0xEE5: timeout index (2^index seconds) and enable.
inline constexpr std::uint8_t kWatchdogIndexMask = 0x0F;
inline constexpr std::uint8_t kWatchdogMaxIndex = 8;
inline constexpr std::uint8_t kWatchdogEnable = 0x10;
// 0xEE9: the two halves of a commit.
inline constexpr std::uint8_t kCommitFirst = 0xAA;
inline constexpr std::uint8_t kCommitSecond = 0x55;
// 0xEEA bit 4: CAN data link active.
inline constexpr std::uint8_t kCanDataLink = 0x10;

// 0xE000 SMBus host status. Each bit is cleared by writing 1 to it; busy follows the
// transfer on the wire and does not clear that way.
inline constexpr std::uint8_t kSmbusBusy = 0x01;
inline constexpr std::uint8_t kSmbusDone = 0x02;
inline constexpr std::uint8_t kSmbusDeviceError = 0x04;
inline constexpr std::uint8_t kSmbusBusError = 0x08;
inline constexpr std::uint8_t kSmbusFailed = 0x10;
inline constexpr std::uint8_t kSmbusErrors = kSmbusDeviceError | kSmbusBusError | kSmbusFailed;
inline constexpr std::uint8_t kSmbusStatusBits = kSmbusBusy | kSmbusDone | kSmbusErrors;
// 0xE002 SMBus host control: bit 6 starts, bits 4-2 select the protocol.
inline constexpr std::uint8_t kSmbusStartByteData = 0x48;
inline constexpr std::uint8_t kSmbusStartWordData = 0x4C;
// 0xE004: 7-bit slave address in bits 7-1, bit 0 set for a read.
inline constexpr std::uint8_t kSmbusRead = 0x01;

// The owned bits of 0x71 depend on the selected CMOS byte; see kCmosBytes. The SMBus
// host registers and the hardware monitor index are the kit's to write whole; their
// rules are in their behaviours.
inline constexpr std::array kPorts{
    //       port                    name                   access      owned board  set   clear behaviour
    PortInfo{port::kCmosIndex,       "CMOS index",          kWrite,     0xFF, 0x00, 0x00, 0x00, kCmosIndexPort},
    PortInfo{port::kCmosData,        "CMOS data",           kReadWrite, 0x00, 0x00, 0x00, 0x00, kCmosDataPort},
    PortInfo{port::kGpioInputs,      "GPIO inputs",         kRead,      0x00, 0xFF, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kGpioOutputs,     "GPIO outputs",        kReadWrite, 0xFF, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kSerialMode,      "serial mode",         kReadWrite, 0x01, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kMeasure,         "voltage measurement", kReadWrite, 0x01, 0x00, 0x01, 0x00, kMeasurePort},
    PortInfo{port::kGpioDirection,   "GPIO direction",      kReadWrite, 0xFF, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kInterfacePower,  "interface power",     kReadWrite, 0xF8, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kMcuGpio,         "controller GPIO",     kReadWrite, 0x83, 0xB0, 0x00, 0x80, kMcuGpioPort},
    PortInfo{port::kVoltageLow,      "voltage low",         kRead,      0x00, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kVoltageHigh,     "voltage high",        kRead,      0x00, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kStatus,          "board status",        kRead,      0x00, 0x0C, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kWatchdog,        "watchdog",            kReadWrite, 0x1F, 0x00, 0x00, 0x00, kWatchdogPort},
    PortInfo{port::kPowerControl,    "power control",       kReadWrite, 0xFF, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kPowerDelay,      "power delay",         kReadWrite, 0xFF, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kCommit,          "commit",              kWrite,     0xFF, 0x00, 0x00, 0x00, kCommitPort},
    PortInfo{port::kCanControl,      "CAN control",         kReadWrite, 0x0A, 0x10, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kWakeHour,        "wake hour",           kWrite,     0xFF, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kWakeMinute,      "wake minute",         kWrite,     0xFF, 0x00, 0x00, 0x00, kPlainRegister},
    PortInfo{port::kHwmonIndex,      "monitor index",       kWrite,     0xFF, 0x00, 0x00, 0x00, kHwmonIndexPort},
    PortInfo{port::kHwmonData,       "monitor data",        kRead,      0x00, 0xFF, 0x00, 0x00, kHwmonDataPort},
    PortInfo{port::kSmbusStatus,     "SMBus host status",   kReadWrite, 0xFF, 0x00, 0x00, 0x00, kSmbusStatusPort},
    PortInfo{port::kSmbusControl,    "SMBus host control",  kWrite,     0xFF, 0x00, 0x00, 0x00, kSmbusControlPort},
    PortInfo{port::kSmbusCommand,    "SMBus host command",  kWrite,     0xFF, 0x00, 0x00, 0x00, kSmbusSetupPort},
    PortInfo{port::kSmbusAddress,    "SMBus slave address", kWrite,     0xFF, 0x00, 0x00, 0x00, kSmbusSetupPort},
    PortInfo{port::kSmbusData0,      "SMBus host data 0",   kReadWrite, 0xFF, 0x00, 0x00, 0x00, kSmbusDataPort},
    PortInfo{port::kSmbusData1,      "SMBus host data 1",   kReadWrite, 0xFF, 0x00, 0x00, 0x00, kSmbusDataPort},
};
inline constexpr std::size_t kRegisterCount = kPorts.size();

// Slot of a port in kPorts (and in the board state's register arrays), if mapped.
constexpr std::optional<std::size_t> slot_of(std::uint16_t port) {
  for (std::size_t i = 0; i < kPorts.size(); ++i) {
    if (kPorts[i].port == port) return i;
  }
  return std::nullopt;
}

constexpr std::size_t slot(std::uint16_t port) { return *slot_of(port); }

// The CMOS bytes the kit uses and the bits of each it may change. On 0x48 bits 2-3
// hold the input-voltage type the board reports; the kit writes them back as read.
struct CmosInfo {
  std::uint8_t index;
  std::uint8_t owned;
};

inline constexpr std::array kCmosBytes{
    CmosInfo{0x46, 0x30},
    CmosInfo{0x47, 0xFF},
    CmosInfo{0x48, 0x03},
    CmosInfo{0x4E, 0xFF},
    CmosInfo{0x4F, 0xFF},
};

inline constexpr std::size_t kCmosSize = 128;
inline constexpr std::uint8_t kCmosInputVoltageType = 0x48;
inline constexpr std::uint8_t kInputVoltageTypeShift = 2;
inline constexpr std::uint8_t kInputVoltageTypeMask = 0x0C;

constexpr std::optional<std::uint8_t> cmos_owned(std::uint8_t index) {
  for (const CmosInfo& c : kCmosBytes) {
    if (c.index == index) return c.owned;
  }
  return std::nullopt;
}

// The hardware monitor's register that holds the system temperature.
inline constexpr std::size_t kHwmonSize = 256;
inline constexpr std::uint8_t kHwmonSysTemp = 0x29;

// ---- The accelerometer behind the SMBus host controller ------------------------

inline constexpr std::uint8_t kAccelAddress = 0x1D;  // 7-bit slave address
inline constexpr std::size_t kAccelSize = 256;
inline constexpr std::uint8_t kAccelIdentification = 0xE5;  // register 0x00
inline constexpr std::uint8_t kAccelAxisData = 0x32;         // X low, X high, Y.., Z..

// Activity detection, as the sensor does it: each sample is compared with a threshold
// and an event is latched until the interrupt source register is read. The board's
// own account of these registers, kept apart from the service's, so that a wrong
// constant on either side shows up as a difference in behaviour.
namespace accel_reg {
inline constexpr std::uint8_t kThreshAct = 0x24;     // threshold, 62.5 mg a step
inline constexpr std::uint8_t kActInactCtl = 0x27;   // bit 7 AC-coupled, bits 6..4 X, Y, Z
inline constexpr std::uint8_t kActTapStatus = 0x2B;  // bits 6..4: axes of the last event
inline constexpr std::uint8_t kPowerCtl = 0x2D;      // bit 3: measuring
inline constexpr std::uint8_t kIntEnable = 0x2E;     // bit 4: activity
inline constexpr std::uint8_t kIntSource = 0x30;     // bit 4: activity; bits 6..2 clear on read
inline constexpr std::uint8_t kDataFormat = 0x31;    // bit 3 full resolution, bit 2 left-justified,
                                                     // bits 1..0 range 2/4/8/16 g
}  // namespace accel_reg

// One g in sample counts at a data format. Full resolution keeps 3.9 mg a count at
// every range (10 to 13 bits); 10-bit samples lose a bit of resolution each time the
// range doubles. Left-justified samples sit at the top of the 16-bit word.
constexpr unsigned accel_counts_per_g(std::uint8_t data_format) {
  const unsigned range_step = data_format & 3u;  // 0: 2 g .. 3: 16 g
  const bool full_resolution = (data_format >> 3 & 1u) != 0;
  const bool left_justified = (data_format >> 2 & 1u) != 0;
  const unsigned sample_bits = full_resolution ? 10u + range_step : 10u;
  // Right-justified: 2^(bits-1) counts span the range's positive half (2 << step g).
  unsigned counts = (1u << (sample_bits - 1)) / (2u << range_step);
  if (left_justified) counts <<= 16u - sample_bits;
  return counts;
}
static_assert(accel_counts_per_g(0x00) == 256 && accel_counts_per_g(0x03) == 32 &&
              accel_counts_per_g(0x0B) == 256 && accel_counts_per_g(0x04) == 256 << 6);

// How the kit may use an accelerometer register: reserved ones not at all, read-only
// ones (identification, status, axis data) only read. A write that reaches a
// read-only register changes nothing.
enum class AccelRegister : std::uint8_t { kReserved, kReadOnly, kReadWrite };

struct AccelRange {
  std::uint8_t first;
  std::uint8_t last;
  AccelRegister kind;
};

inline constexpr std::array kAccelRanges{
    AccelRange{0x00, 0x00, AccelRegister::kReadOnly},   // identification
    AccelRange{0x01, 0x1C, AccelRegister::kReserved},
    AccelRange{0x1D, 0x2A, AccelRegister::kReadWrite},  // configuration
    AccelRange{0x2B, 0x2B, AccelRegister::kReadOnly},   // status
    AccelRange{0x2C, 0x2F, AccelRegister::kReadWrite},  // configuration, 0x2D power mode
    AccelRange{0x30, 0x30, AccelRegister::kReadOnly},   // status
    AccelRange{0x31, 0x31, AccelRegister::kReadWrite},  // configuration
    AccelRange{0x32, 0x37, AccelRegister::kReadOnly},   // axis data
    AccelRange{0x38, 0x38, AccelRegister::kReadWrite},  // configuration
    AccelRange{0x39, 0x39, AccelRegister::kReadOnly},   // status
    AccelRange{0x3A, 0xFF, AccelRegister::kReadWrite},
};

constexpr AccelRegister accel_register(std::uint8_t reg) {
  for (const AccelRange& r : kAccelRanges) {
    if (reg >= r.first && reg <= r.last) return r.kind;
  }
  return AccelRegister::kReserved;
}

// The ranges cover every register once, in order.
constexpr bool accel_map_is_consistent() {
  unsigned next = 0;
  for (const AccelRange& r : kAccelRanges) {
    if (r.first != next || r.last < r.first) return false;
    next = r.last + 1u;
  }
  return next == kAccelSize;
}
static_assert(accel_map_is_consistent());

// Consistency of the table itself: board-driven bits are never the kit's to store,
// set-only / clear-only bits are owned ones, and every port appears once.
constexpr bool map_is_consistent() {
  for (std::size_t i = 0; i < kPorts.size(); ++i) {
    const PortInfo& p = kPorts[i];
    if (((p.set_only | p.clear_only) & ~p.owned) != 0) return false;
    if ((p.set_only & p.clear_only) != 0) return false;
    if ((p.owned & p.board_driven & ~p.clear_only) != 0) return false;
    for (std::size_t j = i + 1; j < kPorts.size(); ++j) {
      if (kPorts[j].port == p.port) return false;
    }
  }
  return true;
}
static_assert(map_is_consistent());

}  // namespace vboard
