// The board controller's register map and the CMOS bytes the library uses.
//
// Every register is one byte. A field names the bits of one register that one
// function owns; every other bit of that register is written back as read.
#pragma once

#include <cstdint>

namespace quarnel::io {

// A bit field of one register: `width` bits from bit `shift`, holding values
// 0..`max` (a one-bit field holds 0..1).
struct Field {
  std::uint16_t port;
  std::uint8_t shift;
  std::uint8_t width = 1;
  std::uint8_t max = 1;

  constexpr std::uint8_t mask() const {
    return static_cast<std::uint8_t>(((1u << width) - 1u) << shift);
  }
};

constexpr Field bit(std::uint16_t port, std::uint8_t n) { return Field{port, n, 1, 1}; }
constexpr Field index_field(std::uint16_t port, std::uint8_t shift, std::uint8_t width,
                            std::uint8_t max) {
  return Field{port, shift, width, max};
}

namespace port {
// CMOS memory, standard index/data pair. The index carries the byte number with
// bit 7 clear.
constexpr std::uint16_t cmos_index = 0x70;
constexpr std::uint16_t cmos_data = 0x71;
// Board controller.
constexpr std::uint16_t gpio_input = 0xED1;
constexpr std::uint16_t gpio_output = 0xED2;
constexpr std::uint16_t serial_mode = 0xED4;
constexpr std::uint16_t voltage_measure = 0xED5;
constexpr std::uint16_t gpio_direction = 0xED6;
constexpr std::uint16_t interface_power = 0xED7;
constexpr std::uint16_t mcu_gpio = 0xED8;
constexpr std::uint16_t voltage_low = 0xEDA;
constexpr std::uint16_t voltage_high = 0xEDB;
constexpr std::uint16_t board_status = 0xEE0;
constexpr std::uint16_t watchdog = 0xEE5;
constexpr std::uint16_t power_control = 0xEE6;
constexpr std::uint16_t power_delay = 0xEE7;
constexpr std::uint16_t commit = 0xEE9;  // 0xAA, pause, 0x55 stores the settings
constexpr std::uint16_t can_control = 0xEEA;
constexpr std::uint16_t wake_hour = 0xEEE;
constexpr std::uint16_t wake_minute = 0xEEF;
}  // namespace port

// CMOS bytes that mirror controller settings so that they survive power loss.
namespace cmos {
constexpr std::uint8_t wake_flags = 0x46;     // bits 4-5 as the power control register
constexpr std::uint8_t power_delay = 0x47;    // same layout as the power delay register
constexpr std::uint8_t input_voltage = 0x48;  // bits 0-1 selection, bits 2-3 type
constexpr std::uint8_t wake_hour = 0x4E;
constexpr std::uint8_t wake_minute = 0x4F;
}  // namespace cmos

namespace commit_code {
constexpr std::uint8_t begin = 0xAA;
constexpr std::uint8_t end = 0x55;
constexpr std::uint32_t pause_ms = 500;
}  // namespace commit_code

// Board status register: set by the board, read only.
namespace board_status {
constexpr Field ignition = bit(port::board_status, 2);     // 1 ignition on
constexpr Field battery_low = bit(port::board_status, 3);  // 1 car battery low
}  // namespace board_status

// Power control register. Bits 4-5 arm the wake-up events and are mirrored in CMOS
// byte 0x46; the others switch power and choose the SIM card at once.
namespace power {
constexpr Field wwan = bit(port::power_control, 0);        // wireless WAN module powered
constexpr Field wlan = bit(port::power_control, 1);        // wireless LAN module powered
constexpr Field external_12v = bit(port::power_control, 2);
constexpr Field battery_bypass = bit(port::power_control, 3);
constexpr Field wake_on_wwan = bit(port::power_control, 4);
constexpr Field wake_on_rtc = bit(port::power_control, 5);
constexpr Field sim_external = bit(port::power_control, 6);  // 1 external SIM card
constexpr Field sim_slot_2 = bit(port::power_control, 7);    // 1 SIM card 2
}  // namespace power

// Serial mode register: bit 0 chooses the electrical mode of the serial port.
namespace serial {
constexpr Field rs485 = bit(port::serial_mode, 0);  // 1 RS-485, 0 RS-422
}

// Watchdog register. Every read restarts the watchdog count.
namespace watchdog {
constexpr Field timeout = index_field(port::watchdog, 0, 4, 8);  // 2^index seconds
constexpr Field enable = bit(port::watchdog, 4);
}  // namespace watchdog

// Power delay register, mirrored with the same layout in CMOS byte 0x47.
namespace power_delay {
constexpr Field off_index = index_field(port::power_delay, 0, 3, 7);
constexpr Field on_index = index_field(port::power_delay, 3, 3, 7);
constexpr Field off_enable = bit(port::power_delay, 6);
constexpr Field on_enable = bit(port::power_delay, 7);
}  // namespace power_delay

// Input voltage: the selection lives only in CMOS byte 0x48 (bits 0-1); the board's
// input-voltage type beside it (bits 2-3) is read, never written. A measurement is
// asked for by setting bit 0 of the measurement register, which the board clears
// itself; its result, in tenths of a volt, appears in the low and high byte
// registers.
namespace voltage {
constexpr Field selection = index_field(0, 0, 2, 3);  // a CMOS field, no port
constexpr Field type = index_field(0, 2, 2, 3);
constexpr Field measure = bit(port::voltage_measure, 0);
constexpr std::uint32_t settle_ms = 50;
constexpr int millivolts_per_count = 100;
}  // namespace voltage

// CAN control register. Bit 4 is the module's data-link status, set by the board and
// written back as read.
namespace can {
constexpr Field reset = bit(port::can_control, 1);
constexpr Field power_reset = bit(port::can_control, 3);
constexpr Field data_link = bit(port::can_control, 4);
}  // namespace can

// GPIO lines 1-8: bit n-1 of the input, output and direction registers.
namespace gpio {
constexpr Field input(int line) { return bit(port::gpio_input, static_cast<std::uint8_t>(line - 1)); }
constexpr Field output(int line) { return bit(port::gpio_output, static_cast<std::uint8_t>(line - 1)); }
constexpr Field direction(int line) {  // 1 output, 0 input
  return bit(port::gpio_direction, static_cast<std::uint8_t>(line - 1));
}
}  // namespace gpio

// Interface power register. Bits 0-2 are not the kit's. The two wireless-disable
// lines of the mini-PCIe slots are active low: 1 leaves the module working.
namespace interface_power {
constexpr Field wlan_dis2 = bit(port::interface_power, 3);
constexpr Field wlan_dis3 = bit(port::interface_power, 4);
constexpr Field usb2_connector = bit(port::interface_power, 5);
constexpr Field usb3_connector = bit(port::interface_power, 6);
constexpr Field gps = bit(port::interface_power, 7);
}  // namespace interface_power

// Controller GPIO register: the board controller's own outputs (bits 0-1), inputs
// (bits 4-5, set by the board) and panic latch (bit 7: set by the board when a panic
// event is recorded, cleared by writing it as 0).
namespace mcu {
constexpr Field output_1 = bit(port::mcu_gpio, 0);
constexpr Field output_2 = bit(port::mcu_gpio, 1);
constexpr Field input_1 = bit(port::mcu_gpio, 4);
constexpr Field input_2 = bit(port::mcu_gpio, 5);
constexpr Field panic = bit(port::mcu_gpio, 7);
}  // namespace mcu

}  // namespace quarnel::io
