// The virtual board's commands: board show, and the inputs a test or demo sets.
#include <cstdint>
#include <cstdio>

#include "commands.hpp"
#include "kit.hpp"
#include "quarnel_vboard.h"

namespace quarnelctl::commands {

namespace {

// The virtual board's control interface, from the driver library the kit has bound.
struct Board {
// One list of entry points drives three expansions below: a pointer member for each name, the
// lookup that fills it and the check that it was found. A name added here takes part in all three,
// so a library without it is refused from then on.
#define QUARNEL_BOARD_CONTROL(X)                                                            \
  X(VBoard_GetRegister) X(VBoard_GetCmos) X(VBoard_SetIgnition) X(VBoard_SetCarBatteryLow) \
  X(VBoard_TriggerPanic) X(VBoard_SetGpioInputs) X(VBoard_SetMcuInputs)                    \
  X(VBoard_SetCanDataLink) X(VBoard_SetInputVoltageType) X(VBoard_SetMeasuredVoltage)      \
  X(VBoard_SetTemperature) X(VBoard_SetAxes) X(VBoard_BoardFile)
// The leading :: picks the global function from the header, since the member carries the same
// name. decltype never evaluates its operand, so the pointer gets the header's exact signature
// without a link-time reference to the library.
#define QUARNEL_MEMBER(name) decltype(&::name) name = nullptr;
  QUARNEL_BOARD_CONTROL(QUARNEL_MEMBER)
#undef QUARNEL_MEMBER

  explicit Board(Kit& kit) {
    // With no module each pointer stays null, which ends in the same UsageError as a library that
    // lacks the functions.
    void* module = kit.driver_module();
// #name turns the identifier into the string symbol() looks up, so a member and the symbol it is
// bound to cannot drift apart.
#define QUARNEL_RESOLVE(name) \
  name = module ? reinterpret_cast<decltype(&::name)>(symbol(module, #name)) : nullptr;
    QUARNEL_BOARD_CONTROL(QUARNEL_RESOLVE)
#undef QUARNEL_RESOLVE
#define QUARNEL_CHECK(name) complete = complete && name != nullptr;
    bool complete = true;
    // One missing function is enough to refuse the library. The commands below rely on this and
    // call the pointers without a null test.
    QUARNEL_BOARD_CONTROL(QUARNEL_CHECK)
#undef QUARNEL_CHECK
    if (!complete) {
      throw UsageError("the board commands need the virtual board, and the port-I/O driver " +
                       kit.driver_file() + " in use is not the virtual board");
    }
  }
};

// What `board show` lists, in order: the controller's registers the kit uses, then
// the CMOS bytes it keeps its settings in.
constexpr std::uint16_t kShownPorts[] = {0xED1, 0xED2, 0xED4, 0xED5, 0xED6, 0xED7, 0xED8,
                                         0xEDA, 0xEDB, 0xEE0, 0xEE5, 0xEE6, 0xEE7, 0xEEA};
constexpr std::uint8_t kShownCmos[] = {0x46, 0x47, 0x48, 0x4E, 0x4F};

}  // namespace

void board_show(Context& c) {
  Board b(c.kit);
  char path[1024];
  // The call fills path before the conditional reads it; on a non-zero result the buffer is not
  // looked at, as it may hold nothing usable.
  c.report.text("board_file", b.VBoard_BoardFile(path, sizeof path) == 0 ? path : "(private to this process)");
  // "port_ED1", "cmos_46": the place in hexadecimal, as the board documents it.
  const auto show = [&c](const char* kind, unsigned where, int value) {
    char key[16];
    // %02X sets a minimum width, not a maximum: 0x46 gives "cmos_46" and 0xED1 gives "port_ED1".
    // Both fit the 16 bytes with their terminator.
    std::snprintf(key, sizeof key, "%s_%02X", kind, where);
    c.report.byte(key, static_cast<unsigned>(value));
  };
  for (const std::uint16_t port : kShownPorts) show("port", port, b.VBoard_GetRegister(port));
  for (const std::uint8_t index : kShownCmos) show("cmos", index, b.VBoard_GetCmos(index));
}
void board_ignition(Context& c) { Board(c.kit).VBoard_SetIgnition(c.args.on_off(0, "ignition")); }
// The order of the words is the encoding: choice gives the position, so "ok" passes 0 and "low"
// passes 1.
void board_battery(Context& c) { Board(c.kit).VBoard_SetCarBatteryLow(c.args.choice(0, "car battery", {"ok", "low"})); }
void board_panic(Context& c) { Board(c.kit).VBoard_TriggerPanic(); }
void board_gpio_in(Context& c) {
  // The range 0 to 255 is what lets the cast to eight bits keep the number as typed.
  Board(c.kit).VBoard_SetGpioInputs(static_cast<std::uint8_t>(c.args.number(0, "GPIO input levels", 0, 255)));
}
void board_mcu_in(Context& c) {
  Board(c.kit).VBoard_SetMcuInputs(static_cast<std::uint8_t>(c.args.number(0, "controller input levels", 0, 3)));
}
void board_can_link(Context& c) { Board(c.kit).VBoard_SetCanDataLink(c.args.on_off(0, "data link")); }
void board_voltage_type(Context& c) {
  Board(c.kit).VBoard_SetInputVoltageType(static_cast<std::uint8_t>(c.args.number(0, "input-voltage type", 0, 3)));
}
void board_voltage(Context& c) {
  // The unit is a tenth of a volt, so 12.5 V is entered as 125; the upper bound is the largest
  // value 16 bits hold.
  Board(c.kit).VBoard_SetMeasuredVoltage(
      static_cast<std::uint16_t>(c.args.number(0, "voltage (tenths of a volt)", 0, 65535)));
}
void board_temp(Context& c) {
  Board(c.kit).VBoard_SetTemperature(static_cast<std::uint8_t>(c.args.number(0, "temperature", 0, 255)));
}
void board_axes(Context& c) {
  // The bounds are those of a signed 16-bit integer, so the cast cannot change an accepted value.
  const auto axis = [&](std::size_t i, const char* name) {
    return static_cast<std::int16_t>(c.args.number(i, name, -32768, 32767));
  };
  Board(c.kit).VBoard_SetAxes(axis(0, "x"), axis(1, "y"), axis(2, "z"));
}

}  // namespace quarnelctl::commands
