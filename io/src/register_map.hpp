// The board controller's register map and the CMOS bytes the library uses.
//
// Every register is one byte. A field names the bits of one register that one
// function owns; every other bit of that register is written back as read.
//
// The virtual board (vboard/src/register_map.h) keeps a copy of these tables on
// purpose: it judges every access of the kit against the board's map, so it must not
// take that map from the kit it judges.
#pragma once

#include <cstdint>

#include "power_delay_register.hpp"
#include "watchdog_register.hpp"

namespace quarnel::io {

// The bits of one byte that one function owns: `width` bits from bit `shift`, holding
// values 0..`max` (a one-bit field holds 0..1). Descriptors are made at compile time
// only, where a field that leaves its byte, or a maximum its bits cannot hold (or
// that leaves nothing to choose), does not compile.
class Bits {
 public:
  consteval Bits(unsigned shift, unsigned width, unsigned max)
      : shift_(static_cast<std::uint8_t>(shift)), max_(static_cast<std::uint8_t>(max)), mask_(0) {
    if (width == 0 || width > 8 || shift > 8 - width) throw "a field lies within its byte";
    if (max == 0 || max >= (1u << width)) throw "a field's maximum fits its width";
    mask_ = static_cast<std::uint8_t>(((1u << width) - 1u) << shift);
  }

  constexpr std::uint8_t shift() const { return shift_; }
  constexpr std::uint8_t max() const { return max_; }
  constexpr std::uint8_t mask() const { return mask_; }

  // The field's value in a byte read.
  constexpr int get(std::uint8_t byte) const { return (byte & mask_) >> shift_; }

 private:
  std::uint8_t shift_;
  std::uint8_t max_;
  std::uint8_t mask_;
};

// A field of a board controller register, reached through its I/O port.
struct Field : Bits {
  std::uint16_t port;

  consteval Field(std::uint16_t register_port, Bits bits) : Bits(bits), port(register_port) {}
};

// A field of a CMOS byte, reached through the CMOS index and data ports.
struct CmosField : Bits {
  std::uint8_t index;

  consteval CmosField(std::uint8_t cmos_index, Bits bits) : Bits(bits), index(cmos_index) {
    if (cmos_index > 0x7F) throw "a CMOS byte number has bit 7 clear";
  }
};

consteval Field bit(std::uint16_t port, unsigned n) { return Field{port, Bits{n, 1, 1}}; }
consteval Field index_field(std::uint16_t port, unsigned shift, unsigned width, unsigned max) {
  return Field{port, Bits{shift, width, max}};
}
consteval CmosField cmos_field(std::uint8_t index, unsigned shift, unsigned width, unsigned max) {
  return CmosField{index, Bits{shift, width, max}};
}

namespace port {
// CMOS memory, standard index/data pair. The index carries the byte number with
// bit 7 clear.
constexpr std::uint16_t kCmosIndex = 0x70;
constexpr std::uint16_t kCmosData = 0x71;
// Board controller.
constexpr std::uint16_t kGpioInput = 0xED1;
constexpr std::uint16_t kGpioOutput = 0xED2;
constexpr std::uint16_t kSerialMode = 0xED4;
constexpr std::uint16_t kVoltageMeasure = 0xED5;
constexpr std::uint16_t kGpioDirection = 0xED6;
constexpr std::uint16_t kInterfacePower = 0xED7;
constexpr std::uint16_t kMcuGpio = 0xED8;
constexpr std::uint16_t kVoltageLow = 0xEDA;
constexpr std::uint16_t kVoltageHigh = 0xEDB;
constexpr std::uint16_t kBoardStatus = 0xEE0;
constexpr std::uint16_t kWatchdog = watchdog_register::kPort;
constexpr std::uint16_t kPowerControl = 0xEE6;
constexpr std::uint16_t kPowerDelay = power_delay_register::kPort;
constexpr std::uint16_t kCommit = 0xEE9;  // 0xAA, pause, 0x55 stores the settings
constexpr std::uint16_t kCanControl = 0xEEA;
constexpr std::uint16_t kWakeHour = 0xEEE;
constexpr std::uint16_t kWakeMinute = 0xEEF;
}  // namespace port

// CMOS bytes that mirror controller settings so that they survive power loss.
namespace cmos {
constexpr std::uint8_t kWakeFlags = 0x46;     // bits 4-5 as the power control register
constexpr std::uint8_t kPowerDelay = 0x47;    // same layout as the power delay register
constexpr std::uint8_t kInputVoltage = 0x48;  // bits 0-1 selection, bits 2-3 type
constexpr std::uint8_t kWakeHour = 0x4E;
constexpr std::uint8_t kWakeMinute = 0x4F;
}  // namespace cmos

namespace commit_code {
constexpr std::uint8_t kBegin = 0xAA;
constexpr std::uint8_t kEnd = 0x55;
constexpr std::uint32_t kPauseMs = 500;
}  // namespace commit_code

// Board status register: set by the board, read only.
namespace board_status {
constexpr Field kIgnition = bit(port::kBoardStatus, 2);     // 1 ignition on
constexpr Field kBatteryLow = bit(port::kBoardStatus, 3);  // 1 car battery low
}  // namespace board_status

// Power control register. Bits 4-5 arm the wake-up events and are mirrored in CMOS
// byte 0x46; the others switch power and choose the SIM card at once.
namespace power {
constexpr Field kWwan = bit(port::kPowerControl, 0);        // wireless WAN module powered
constexpr Field kWlan = bit(port::kPowerControl, 1);        // wireless LAN module powered
constexpr Field kExternal12V = bit(port::kPowerControl, 2);
constexpr Field kBatteryBypass = bit(port::kPowerControl, 3);
constexpr Field kWakeOnWwan = bit(port::kPowerControl, 4);
constexpr Field kWakeOnRtc = bit(port::kPowerControl, 5);
constexpr Field kSimExternal = bit(port::kPowerControl, 6);  // 1 external SIM card
constexpr Field kSimSlot2 = bit(port::kPowerControl, 7);    // 1 SIM card 2
}  // namespace power

// Serial mode register: bit 0 chooses the electrical mode of the serial port.
namespace serial {
constexpr Field kRs485 = bit(port::kSerialMode, 0);  // 1 RS-485, 0 RS-422
}

// Watchdog register. Every read restarts the watchdog count.
namespace watchdog {
namespace r = watchdog_register;
constexpr Field kTimeout = index_field(port::kWatchdog, r::kTimeoutShift, r::kTimeoutWidth, r::kTimeoutMax);  // 2^index s
constexpr Field kEnable = bit(port::kWatchdog, r::kEnableBit);
}  // namespace watchdog

// Power delay register, mirrored with the same layout in CMOS byte 0x47.
namespace power_delay {
namespace r = power_delay_register;
constexpr Field kOffIndex = index_field(port::kPowerDelay, r::kOffIndexShift, r::kIndexWidth, r::kIndexMax);
constexpr Field kOnIndex = index_field(port::kPowerDelay, r::kOnIndexShift, r::kIndexWidth, r::kIndexMax);
constexpr Field kOffEnable = bit(port::kPowerDelay, r::kOffEnableBit);
constexpr Field kOnEnable = bit(port::kPowerDelay, r::kOnEnableBit);
}  // namespace power_delay

// Input voltage: the selection lives only in CMOS byte 0x48 (bits 0-1); the board's
// input-voltage type beside it (bits 2-3) is read, never written. A measurement is
// asked for by setting bit 0 of the measurement register, which the board clears
// itself; its result, in tenths of a volt, appears in the low and high byte
// registers.
namespace voltage {
constexpr CmosField kSelection = cmos_field(cmos::kInputVoltage, 0, 2, 3);
constexpr CmosField kType = cmos_field(cmos::kInputVoltage, 2, 2, 3);
constexpr Field kMeasure = bit(port::kVoltageMeasure, 0);
constexpr std::uint32_t kSettleMs = 50;
constexpr int kMillivoltsPerCount = 100;
}  // namespace voltage

// CAN control register. Bit 4 is the module's data-link status, set by the board and
// written back as read.
namespace can {
constexpr Field kReset = bit(port::kCanControl, 1);
constexpr Field kPowerReset = bit(port::kCanControl, 3);
constexpr Field kDataLink = bit(port::kCanControl, 4);
}  // namespace can

// GPIO lines 1-8: line n is bit n-1 of the input, output and direction registers.
namespace gpio {
struct Line {
  Field input;
  Field output;
  Field direction;  // 1 output, 0 input
};
consteval Line line(unsigned n) {
  return Line{bit(port::kGpioInput, n - 1), bit(port::kGpioOutput, n - 1),
              bit(port::kGpioDirection, n - 1)};
}
// Line n is kLines[n - 1]. A table rather than calls of line() in the exports: clang
// 14 (the fuzz build's compiler) crashes on a consteval call made as an argument.
constexpr Line kLines[] = {line(1), line(2), line(3), line(4), line(5), line(6), line(7), line(8)};
}  // namespace gpio

// Interface power register. Bits 0-2 are not the kit's. The two wireless-disable
// lines of the mini-PCIe slots are active low: 1 leaves the module working.
namespace interface_power {
constexpr Field kWlanDis2 = bit(port::kInterfacePower, 3);
constexpr Field kWlanDis3 = bit(port::kInterfacePower, 4);
constexpr Field kUsb2Connector = bit(port::kInterfacePower, 5);
constexpr Field kUsb3Connector = bit(port::kInterfacePower, 6);
constexpr Field kGps = bit(port::kInterfacePower, 7);
}  // namespace interface_power

// Controller GPIO register: the board controller's own outputs (bits 0-1), inputs
// (bits 4-5, set by the board) and panic latch (bit 7: set by the board when a panic
// event is recorded, cleared by writing it as 0).
namespace mcu {
constexpr Field kOutput1 = bit(port::kMcuGpio, 0);
constexpr Field kOutput2 = bit(port::kMcuGpio, 1);
constexpr Field kInput1 = bit(port::kMcuGpio, 4);
constexpr Field kInput2 = bit(port::kMcuGpio, 5);
constexpr Field kPanic = bit(port::kMcuGpio, 7);
}  // namespace mcu

}  // namespace quarnel::io
