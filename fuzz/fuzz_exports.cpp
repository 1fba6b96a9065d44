// Fuzzer of the kit's 80 exports (board I/O 67, accelerometer 9, temperature 4) on
// the virtual board. Each input is a sequence of operations: calls of any export with
// any arguments, changes of the board's inputs and registers, SMBus host controller
// faults, the driver switching between open and not open, and Library_Release.
//
// It fails on a crash or sanitizer report, on an invariant violation the board
// records (a port outside the map, a foreign bit changed, ...), and on a result the
// export's documentation does not allow: a value out of range, a failure result while
// the driver is bound or can be bound, an access or a stored output where the call
// failed, a switch or setting whose bits do not read back as asked.
//
// The libraries are the hooked builds (bin/hooked/): their pauses return at once and
// the accelerometer library's clock advances 7 ms per reading, so composites and
// SMBus time-outs run without real waiting.
#include <fuzzer/FuzzedDataProvider.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "accelerometer.hpp"
#include "hooked_kit.hpp"

namespace {

using quarnel::test::HookedKit;

std::unique_ptr<HookedKit> kit;

std::uint32_t fake_now = 0;
std::uint32_t fake_clock() { return fake_now += 7; }
void no_pause(std::uint32_t) {}

enum Lib { kIo, kGsensor, kTempmon, kLibs };

// What the fuzzer knows of the libraries: whether each is bound, whether the driver
// reports itself open, the SMBus faults in force.
struct Model {
  bool open = true;
  bool bound[kLibs] = {};
  std::uint32_t faults = 0;

  // A call binds when bound already or when the driver can be bound.
  bool effective(Lib l) const { return bound[l] || open; }
} model;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz_exports: %s\n", what.c_str());
  for (const auto& v : kit->board.violations()) std::fprintf(stderr, "  violation: %s\n", v.c_str());
  std::abort();
}

void expect(bool ok, const char* name, const std::string& what) {
  if (!ok) fail(std::string(name) + ": " + what);
}

int reg(std::uint16_t port) { return kit->board.VBoard_GetRegister(port); }
int cmos(std::uint8_t index) { return kit->board.VBoard_GetCmos(index); }
int bit_of(int byte, int n) { return (byte >> n) & 1; }

// ---- Board I/O library --------------------------------------------------------------

struct Bit {
  std::uint16_t port;
  std::uint8_t n;
};
struct BitExport {
  const char* name;
  Bit bit;
};

const BitExport kReads[] = {
    {"LED_Control_GetIgnition", {0xEE0, 2}}, {"Car_Battery_GetStatus", {0xEE0, 3}},
    {"CANbus_Read_Data_link_detect", {0xEEA, 4}}, {"MCU_GPIO_ReadGPI_Status_1", {0xED8, 4}},
    {"MCU_GPIO_ReadGPI_Status_2", {0xED8, 5}}, {"MCU_GPIO_ReadPANIC_Status", {0xED8, 7}},
    {"GPIO_ReadGPI_1", {0xED1, 0}}, {"GPIO_ReadGPI_2", {0xED1, 1}}, {"GPIO_ReadGPI_3", {0xED1, 2}},
    {"GPIO_ReadGPI_4", {0xED1, 3}}, {"GPIO_ReadGPI_5", {0xED1, 4}}, {"GPIO_ReadGPI_6", {0xED1, 5}},
    {"GPIO_ReadGPI_7", {0xED1, 6}}, {"GPIO_ReadGPI_8", {0xED1, 7}},
    {"GPIO_ReadGPIO_Status_1", {0xED6, 0}}, {"GPIO_ReadGPIO_Status_2", {0xED6, 1}},
    {"GPIO_ReadGPIO_Status_3", {0xED6, 2}}, {"GPIO_ReadGPIO_Status_4", {0xED6, 3}},
    {"GPIO_ReadGPIO_Status_5", {0xED6, 4}}, {"GPIO_ReadGPIO_Status_6", {0xED6, 5}},
    {"GPIO_ReadGPIO_Status_7", {0xED6, 6}}, {"GPIO_ReadGPIO_Status_8", {0xED6, 7}},
};

const BitExport kSwitches[] = {
    {"Module_Wireless_WAN_Switch", {0xEE6, 0}}, {"Module_Wireless_LAN_Switch", {0xEE6, 1}},
    {"EXTERNAL_12V_Power", {0xEE6, 2}}, {"Bypass_Car_Battery_Power", {0xEE6, 3}},
    {"SerialPort_Select", {0xED4, 0}}, {"WDT_Switch", {0xEE5, 4}}, {"CANbus_Reset", {0xEEA, 1}},
    {"CANbus_Power_Reset", {0xEEA, 3}}, {"Module_Wireless_LAN_DIS2_L_Switch", {0xED7, 3}},
    {"Module_Wireless_LAN_DIS3_L_Switch", {0xED7, 4}}, {"Module_USB2Con_Power_Switch", {0xED7, 5}},
    {"Module_USB3Con_Power_Switch", {0xED7, 6}}, {"Module_GPS_Power_Switch", {0xED7, 7}},
    {"MCU_GPIO_SetGPO_Status_1", {0xED8, 0}}, {"MCU_GPIO_SetGPO_Status_2", {0xED8, 1}},
    {"GPIO_SetGPO_1", {0xED2, 0}}, {"GPIO_SetGPO_2", {0xED2, 1}}, {"GPIO_SetGPO_3", {0xED2, 2}},
    {"GPIO_SetGPO_4", {0xED2, 3}}, {"GPIO_SetGPO_5", {0xED2, 4}}, {"GPIO_SetGPO_6", {0xED2, 5}},
    {"GPIO_SetGPO_7", {0xED2, 6}}, {"GPIO_SetGPO_8", {0xED2, 7}},
    {"GPIO_SetGPIO_Status_1", {0xED6, 0}}, {"GPIO_SetGPIO_Status_2", {0xED6, 1}},
    {"GPIO_SetGPIO_Status_3", {0xED6, 2}}, {"GPIO_SetGPIO_Status_4", {0xED6, 3}},
    {"GPIO_SetGPIO_Status_5", {0xED6, 4}}, {"GPIO_SetGPIO_Status_6", {0xED6, 5}},
    {"GPIO_SetGPIO_Status_7", {0xED6, 6}}, {"GPIO_SetGPIO_Status_8", {0xED6, 7}},
};

// The exports with arguments or results of their own, and the frame of each library.
enum Special {
  kSimCard, kWdtTime, kWdtClear, kWakeWwan, kWakeRtc, kPowerOnDelay, kPowerOffDelay,
  kVoltageGet, kVoltageSelect, kVoltageValue, kPanicClear,
  kInitial, kRelease, kVersion,          // of the library chosen by the input
  kAccelInit, kAccelRead, kAccelWrite, kAxisX, kAxisY, kAxisZ, kSysTemp, kSpecials
};

const char* const kLibFiles[kLibs] = {"board I/O", "accelerometer", "temperature"};

const quarnel::test::DynamicLibrary& library(Lib l) {
  return l == kIo ? kit->io : l == kGsensor ? kit->gsensor : kit->tempmon;
}

template <class F>
F io(const char* name) {
  return kit->io.get<F>(name);
}

// Arguments: mostly the values that mean something, sometimes any int.
int any_int(FuzzedDataProvider& in) {
  static constexpr int kInteresting[] = {0, 1, -1, 2, 3, 7, 8, 9, 255, 256, INT_MIN, INT_MAX};
  const auto pick = in.ConsumeIntegralInRange<unsigned>(0, std::size(kInteresting));
  return pick < std::size(kInteresting) ? kInteresting[pick] : in.ConsumeIntegral<int>();
}

bool is_switch_value(int v) { return v == 0 || v == 1; }

// The bits of a field after a call: asked values read back, a rejected argument
// leaves them as they were.
void expect_field(const char* name, int before, int after, int shift, int mask, int arg, int max) {
  const int field = (after >> shift) & mask;
  if (arg >= 0 && arg <= max) {
    expect(field == arg, name, "field does not read back as set");
  } else {
    expect(field == ((before >> shift) & mask), name, "rejected argument changed the field");
  }
}

void call_read(const BitExport& e) {
  const bool effective = model.effective(kIo);
  const int before = reg(e.bit.port);
  const int r = io<int (*)()>(e.name)();
  if (!effective) {
    expect(r == -1, e.name, "read succeeded without a driver");
    expect(kit->board.VBoard_TraceCount() == 0, e.name, "port accessed without a driver");
  } else {
    expect(r == bit_of(before, e.bit.n), e.name, "read " + std::to_string(r) + " is not the register's bit");
  }
}

void call_switch(const BitExport& e, int arg) {
  const int before = reg(e.bit.port);
  io<void (*)(int)>(e.name)(arg);
  const int after = reg(e.bit.port);
  if (model.effective(kIo) && is_switch_value(arg)) {
    expect(bit_of(after, e.bit.n) == arg, e.name, "bit does not read back as switched");
  } else {
    expect(bit_of(after, e.bit.n) == bit_of(before, e.bit.n), e.name, "bit changed by a rejected switch");
  }
}

void call_special(Special s, Lib lib, FuzzedDataProvider& in) {
  const bool effective = model.effective(s <= kPanicClear ? kIo : s <= kVersion ? lib : s == kSysTemp ? kTempmon : kGsensor);
  switch (s) {
    case kSimCard: {
      const int source = any_int(in), slot = any_int(in);
      const int before = reg(0xEE6);
      io<void (*)(int, int)>("SIM_CARD_Switch_Internal_or_External")(source, slot);
      const int after = effective ? reg(0xEE6) : -1;
      if (effective) {
        expect_field("SIM_CARD_Switch_Internal_or_External", before, after, 6, 1, source, 1);
        expect_field("SIM_CARD_Switch_Internal_or_External", before, after, 7, 1, slot, 1);
      }
      break;
    }
    case kWdtTime: {
      const int index = any_int(in);
      const int before = reg(0xEE5);
      io<void (*)(int)>("WDT_Time_Setting")(index);
      if (effective) expect_field("WDT_Time_Setting", before, reg(0xEE5), 0, 0xF, index, 8);
      break;
    }
    case kWdtClear:
      io<void (*)()>("WDT_Clear_Timer")();
      break;
    case kWakeWwan: {
      const int arm = any_int(in);
      const int before = reg(0xEE6), before_cmos = cmos(0x46);
      io<void (*)(int)>("Wake_On_Wireless_WAN_Switch")(arm);
      if (effective) {
        expect_field("Wake_On_Wireless_WAN_Switch", before, reg(0xEE6), 4, 1, arm, 1);
        expect_field("Wake_On_Wireless_WAN_Switch", before_cmos, cmos(0x46), 4, 1, arm, 1);
      }
      break;
    }
    case kWakeRtc: {
      const int arm = any_int(in);
      const auto hour = in.ConsumeIntegral<unsigned char>();
      const auto minute = in.ConsumeIntegral<unsigned char>();
      const int before = reg(0xEE6), before_cmos = cmos(0x46);
      io<void (*)(int, unsigned char, unsigned char)>("Wake_On_RTC_Switch_Setting")(arm, hour, minute);
      if (effective) {
        const char* name = "Wake_On_RTC_Switch_Setting";
        expect_field(name, before, reg(0xEE6), 5, 1, arm, 1);
        expect_field(name, before_cmos, cmos(0x46), 5, 1, arm, 1);
        expect(reg(0xEEE) == hour && reg(0xEEF) == minute, name, "wake time not in the registers");
        expect(cmos(0x4E) == hour && cmos(0x4F) == minute, name, "wake time not in CMOS");
      }
      break;
    }
    case kPowerOnDelay:
    case kPowerOffDelay: {
      const bool on = s == kPowerOnDelay;
      const char* name = on ? "Power_On_Delay_Setting" : "Power_Off_Delay_Setting";
      const int enable = any_int(in), index = any_int(in);
      const int before = reg(0xEE7), before_cmos = cmos(0x47);
      const std::uint32_t commits = kit->board.VBoard_CommitCount();
      io<void (*)(int, int)>(name)(enable, index);
      if (effective) {
        for (const auto& [now, was] : {std::pair{reg(0xEE7), before}, std::pair{cmos(0x47), before_cmos}}) {
          expect_field(name, was, now, on ? 7 : 6, 1, enable, 1);
          expect_field(name, was, now, on ? 3 : 0, 7, index, 7);
        }
        expect(kit->board.VBoard_CommitCount() == commits + 1, name, "no commit");
      }
      break;
    }
    case kVoltageGet: {
      const int r = io<int (*)()>("Voltage_Get")();
      expect(effective ? r == ((cmos(0x48) >> 2) & 3) : r == -1, "Voltage_Get",
             "result " + std::to_string(r) + " is not the stored type");
      break;
    }
    case kVoltageSelect: {
      const int index = any_int(in);
      const int before = cmos(0x48);
      io<void (*)(int)>("Voltage_Select_Setting")(index);
      if (effective) expect_field("Voltage_Select_Setting", before, cmos(0x48), 0, 3, index, 3);
      expect(((cmos(0x48) ^ before) & 0xFC) == 0, "Voltage_Select_Setting", "type bits changed");
      break;
    }
    case kVoltageValue: {
      const int r = io<int (*)()>("Voltage_Get_Value")();
      expect(effective ? r >= 0 && r <= 6553500 && r % 100 == 0 : r == -1, "Voltage_Get_Value",
             "result " + std::to_string(r));
      break;
    }
    case kPanicClear:
      io<void (*)()>("MCU_GPIO_PANIC_Status_Clear")();
      if (effective) expect(bit_of(reg(0xED8), 7) == 0, "MCU_GPIO_PANIC_Status_Clear", "latch still set");
      break;
    case kInitial: {
      const int r = library(lib).get<int (*)()>("Library_Initial")();
      expect(r == (effective ? 1 : 0), kLibFiles[lib], "Library_Initial answered " + std::to_string(r));
      break;
    }
    case kRelease:
      library(lib).get<void (*)()>("Library_Release")();
      model.bound[lib] = false;
      return;
    case kVersion: {
      int major = -7, minor = -7;
      const bool with_major = in.ConsumeBool(), with_minor = in.ConsumeBool();
      library(lib).get<void (*)(int*, int*)>("Get_DLL_Version")(with_major ? &major : nullptr,
                                                               with_minor ? &minor : nullptr);
      static constexpr int kMinor[kLibs] = {6, 2, 0};
      expect(major == (with_major ? 1 : -7) && minor == (with_minor ? kMinor[lib] : -7), kLibFiles[lib],
             "Get_DLL_Version");
      return;  // binds nothing
    }
    case kSysTemp: {
      const int r = kit->tempmon.get<int (*)()>("TempMon_GetSysTemp")();
      expect(effective ? r == reg(0xA36) : r == 128, "TempMon_GetSysTemp", "result " + std::to_string(r));
      break;
    }
    default: {  // the accelerometer
      static unsigned char byte;
      static short axis;
      const bool null_output = in.ConsumeIntegralInRange(0, 7) == 0;
      const auto r_reg = in.ConsumeIntegral<unsigned char>();
      const auto value = in.ConsumeIntegral<unsigned char>();
      byte = 0x5A;
      axis = 12345;
      int r = 0;
      bool refused = false;
            const char* name = "";
      switch (s) {
        case kAccelInit:
          name = "InitAccelerometer";
          r = kit->gsensor.get<int (*)()>(name)();
          break;
        case kAccelRead:
          name = "G_Sensor_Read";
          refused = null_output || !quarnel::gsensor::may_read(r_reg);
          r = kit->gsensor.get<int (*)(unsigned char, unsigned char*)>(name)(r_reg, null_output ? nullptr : &byte);
          if (r == 1) expect(byte == kit->board.VBoard_GetAccelRegister(r_reg), name, "value is not the register's");
          break;
        case kAccelWrite:
          name = "G_Sensor_Write";
          refused = !quarnel::gsensor::may_write(r_reg);
          r = kit->gsensor.get<int (*)(unsigned char, unsigned char)>(name)(r_reg, value);
          if (r == 1) expect(kit->board.VBoard_GetAccelRegister(r_reg) == value, name, "register not written");
          break;
        default: {
          static constexpr const char* kAxes[] = {"G_Sensor_X_Axis", "G_Sensor_Y_Axis", "G_Sensor_Z_Axis"};
          const int a = s - kAxisX;
          name = kAxes[a];
          refused = null_output;
          r = kit->gsensor.get<int (*)(short*)>(name)(null_output ? nullptr : &axis);
          const auto low = static_cast<unsigned>(kit->board.VBoard_GetAccelRegister(static_cast<unsigned char>(0x32 + 2 * a)));
          const auto high = static_cast<unsigned>(kit->board.VBoard_GetAccelRegister(static_cast<unsigned char>(0x33 + 2 * a)));
          if (r == 1) expect(axis == static_cast<short>((high << 8) | low), name, "sample is not the registers'");
          break;
        }
      }
      if (!effective) {
        expect(r == 0, name, "result " + std::to_string(r) + " without a driver");
      } else if (refused) {
        expect(r == -1, name, "refused call answered " + std::to_string(r));
      } else if (model.faults == 0 || model.faults == VBOARD_SMBUS_NO_DONE) {
        expect(r == 1, name, "healthy controller answered " + std::to_string(r));
      } else {
        expect(r == 1 || (r >= -4 && r <= -2), name, "result " + std::to_string(r));
      }
      if (r != 1) expect(byte == 0x5A && axis == 12345, name, "output stored on failure");
      break;
    }
  }
  if (!effective) expect(kit->board.VBoard_TraceCount() == 0, "call", "port accessed without a driver");
}

// ---- Board operations -----------------------------------------------------------------

// Registers a fuzzer may set to any value: every state the board or a previous
// owner can leave. The watchdog index above 8 is no state the board can hold.
constexpr std::uint16_t kSettable[] = {0xEE0, 0xED1, 0xED2, 0xED4, 0xED6, 0xED7, 0xED8,
                                       0xEE5, 0xEE6, 0xEE7, 0xEEA, 0xEEE, 0xEEF, 0xEDA, 0xEDB};
constexpr std::uint8_t kCmos[] = {0x46, 0x47, 0x48, 0x4E, 0x4F};

void board_operation(FuzzedDataProvider& in) {
  auto& b = kit->board;
  switch (in.ConsumeIntegralInRange(0, 11)) {
    case 0: {
      const std::uint16_t port = kSettable[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kSettable) - 1)];
      auto value = in.ConsumeIntegral<std::uint8_t>();
      if (port == 0xEE5 && (value & 0xF) > 8) value = static_cast<std::uint8_t>(value & 0xF8);
      b.VBoard_SetRegister(port, value);
      break;
    }
    case 1:
      b.VBoard_SetCmos(kCmos[in.ConsumeIntegralInRange<std::size_t>(0, std::size(kCmos) - 1)],
                       in.ConsumeIntegral<std::uint8_t>());
      break;
    case 2: b.VBoard_SetIgnition(in.ConsumeBool()); break;
    case 3: b.VBoard_SetGpioInputs(in.ConsumeIntegral<std::uint8_t>()); break;
    case 4: b.VBoard_SetMcuInputs(in.ConsumeIntegral<std::uint8_t>()); break;
    case 5: b.VBoard_TriggerPanic(); break;
    case 6: b.VBoard_SetCanDataLink(in.ConsumeBool()); break;
    case 7:
      b.VBoard_SetAxes(in.ConsumeIntegral<std::int16_t>(), in.ConsumeIntegral<std::int16_t>(),
                       in.ConsumeIntegral<std::int16_t>());
      break;
    case 8: b.VBoard_SetTemperature(in.ConsumeIntegral<std::uint8_t>()); break;
    case 9:
      // Only faults that end quickly: the fake clock runs out every wait.
      model.faults = in.ConsumeIntegralInRange<std::uint32_t>(0, 0x3F);
      b.VBoard_SetSmbusFaults(model.faults);
      break;
    case 10:
      b.VBoard_SetMeasuredVoltage(in.ConsumeIntegral<std::uint16_t>());
      b.VBoard_SetInputVoltageType(in.ConsumeIntegralInRange<std::uint8_t>(0, 3));
      break;
    default:
      // A driver that reports itself not open is no driver to bind; a program gives up
      // its bindings first (a bound library keeps using the driver it bound).
      if (model.open) {
        kit->release_all();
        for (bool& bound : model.bound) bound = false;
      }
      model.open = !model.open;
      b.VBoard_SetDriverOpen(model.open);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  quarnel::test::use_private_board();
  kit = std::make_unique<HookedKit>(quarnel::test::program_folder() / "hooked");
  kit->set_pause(&no_pause);
  kit->set_clock(&fake_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  kit->release_all();
  kit->board.VBoard_Reset();
  kit->board.VBoard_SetSmbusClockHz(0);
  model = Model{};
  constexpr std::size_t kOperations = std::size(kReads) + std::size(kSwitches) + kSpecials + 1;
  while (in.remaining_bytes() > 0) {
    kit->board.VBoard_TraceClear();
    const auto op = in.ConsumeIntegralInRange<std::size_t>(0, kOperations - 1);
    if (op < std::size(kReads)) {
      call_read(kReads[op]);
      model.bound[kIo] = model.effective(kIo);
    } else if (op < std::size(kReads) + std::size(kSwitches)) {
      const bool effective = model.effective(kIo);
      call_switch(kSwitches[op - std::size(kReads)], any_int(in));
      if (!effective) expect(kit->board.VBoard_TraceCount() == 0, "switch", "port accessed without a driver");
      model.bound[kIo] = model.effective(kIo);
    } else if (op < kOperations - 1) {
      const auto s = static_cast<Special>(op - std::size(kReads) - std::size(kSwitches));
      const auto lib = static_cast<Lib>(in.ConsumeIntegralInRange(0, 2));
      const Lib bound_lib = s <= kPanicClear ? kIo : s <= kVersion ? lib : s == kSysTemp ? kTempmon : kGsensor;
      call_special(s, lib, in);
      if (s != kRelease && s != kVersion) model.bound[bound_lib] = model.effective(bound_lib);
    } else {
      board_operation(in);
    }
    if (kit->board.VBoard_ViolationCount() != 0) fail("the board recorded an invariant violation");
  }
  return 0;
}
