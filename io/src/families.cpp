// The board I/O library's driver and its families of exports. Each export binds a
// field of the register map to one of the generic routines, under the library's
// lock; the tables below are the whole list of one-bit reads, one-bit switches and
// GPIO lines.
#include "QUARNEL_IO.h"
#include "board_access.hpp"
#include "library.hpp"
#include "io_machine_lock.hpp"

using namespace quarnel::io;
using quarnel::locked;
using quarnel::PortDriver;

namespace quarnel {

// The board controller and CMOS ports are on the ISA/LPC bus. A commit left open by
// a call that was killed, or that never got the bus back for its 0x55, is finished
// by the next call that takes the machine-wide lock.
constinit PortDriver library_driver{kIsaBus, kIoMachineLock, &io::finish_commit};

}  // namespace quarnel

namespace {

int read_export(Field f) {
  return locked([f](PortDriver& d) { return read_bit(d, f); });
}

void switch_export(Field f, int argument) {
  locked([f, argument](PortDriver& d) { switch_bit(d, f, argument); });
}

// A power delay: its enable bit and its delay index are two separate passes over the
// register and its CMOS mirror, and an invalid argument skips only its own pass's
// writes; the commit ends it.
void power_delay_setting(Field enable_bit, Field delay_index, int enable, int index) {
  locked([=](PortDriver& d) {
    composite_step(d, enable_bit.port, cmos::kPowerDelay, switch_change(enable_bit, enable));
    composite_step(d, delay_index.port, cmos::kPowerDelay, index_change(delay_index, index));
    commit(d);
  });
}

}  // namespace

// One-bit reads: 1 or 0, -1 when the driver cannot be bound.
#define QUARNEL_BIT_READS(X)                          \
  X(LED_Control_GetIgnition, board_status::kIgnition) \
  X(Car_Battery_GetStatus, board_status::kBatteryLow) \
  X(CANbus_Read_Data_link_detect, can::kDataLink)     \
  X(MCU_GPIO_ReadGPI_Status_1, mcu::kInput1)          \
  X(MCU_GPIO_ReadGPI_Status_2, mcu::kInput2)          \
  X(MCU_GPIO_ReadPANIC_Status, mcu::kPanic)

// One-bit switches: 0 clears, 1 sets, anything else writes nothing.
#define QUARNEL_BIT_SWITCHES(X)                                    \
  X(Module_Wireless_WAN_Switch, power::kWwan)                      \
  X(Module_Wireless_LAN_Switch, power::kWlan)                      \
  X(EXTERNAL_12V_Power, power::kExternal12V)                       \
  X(Bypass_Car_Battery_Power, power::kBatteryBypass)               \
  X(SerialPort_Select, serial::kRs485)                             \
  X(WDT_Switch, watchdog::kEnable)                                 \
  X(CANbus_Reset, can::kReset)                                     \
  X(CANbus_Power_Reset, can::kPowerReset)                          \
  X(Module_Wireless_LAN_DIS2_L_Switch, interface_power::kWlanDis2) \
  X(Module_Wireless_LAN_DIS3_L_Switch, interface_power::kWlanDis3) \
  X(Module_USB2Con_Power_Switch, interface_power::kUsb2Connector)  \
  X(Module_USB3Con_Power_Switch, interface_power::kUsb3Connector)  \
  X(Module_GPS_Power_Switch, interface_power::kGps)                \
  X(MCU_GPIO_SetGPO_Status_1, mcu::kOutput1)                       \
  X(MCU_GPIO_SetGPO_Status_2, mcu::kOutput2)

// Four exports per GPIO line: output level, input level, direction, direction read.
#define QUARNEL_GPIO_LINES(X) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8)

extern "C" {

#define QUARNEL_DEFINE_READ(name, field) \
  int name(void) { return read_export(field); }
#define QUARNEL_DEFINE_SWITCH(name, field) \
  void name(int argument) { switch_export(field, argument); }
#define QUARNEL_DEFINE_GPIO_LINE(n)                                                                  \
  void GPIO_SetGPO_##n(int high) { switch_export(gpio::kLines[n - 1].output, high); }                \
  int GPIO_ReadGPI_##n(void) { return read_export(gpio::kLines[n - 1].input); }                      \
  void GPIO_SetGPIO_Status_##n(int output) { switch_export(gpio::kLines[n - 1].direction, output); } \
  int GPIO_ReadGPIO_Status_##n(void) { return read_export(gpio::kLines[n - 1].direction); }

QUARNEL_BIT_READS(QUARNEL_DEFINE_READ)
QUARNEL_BIT_SWITCHES(QUARNEL_DEFINE_SWITCH)
QUARNEL_GPIO_LINES(QUARNEL_DEFINE_GPIO_LINE)

// Source and slot each change their own bit; an argument other than 0 or 1 leaves
// its bit as read, and the register is written back in every case.
void SIM_CARD_Switch_Internal_or_External(int source, int slot) {
  locked([source, slot](PortDriver& d) {
    modify_register(d, port::kPowerControl,
                    {switch_change(power::kSimExternal, source), switch_change(power::kSimSlot2, slot)});
  });
}

void WDT_Time_Setting(int index) {
  locked([index](PortDriver& d) { set_index(d, watchdog::kTimeout, index); });
}

// The board controller restarts the watchdog count when the register is read.
void WDT_Clear_Timer(void) {
  locked([](PortDriver& d) {
    if (d.bound_check()) d.in(port::kWatchdog);
  });
}

void Wake_On_Wireless_WAN_Switch(int arm) {
  locked([arm](PortDriver& d) {
    composite_step(d, port::kPowerControl, cmos::kWakeFlags,
                   switch_change(power::kWakeOnWwan, arm));
    commit(d);
  });
}

// The wake time is stored whatever `arm` is, also when the event is disarmed.
void Wake_On_RTC_Switch_Setting(int arm, unsigned char hour, unsigned char minute) {
  locked([=](PortDriver& d) {
    composite_step(d, port::kPowerControl, cmos::kWakeFlags,
                   switch_change(power::kWakeOnRtc, arm));
    // The time goes to the controller and to CMOS even when the switch argument was
    // rejected. Where a bound check fails, the rest of that place's time is skipped:
    // a minute without its hour would be a wrong time, and a minute written to 0x71
    // after its index write failed would land on the hour's byte.
    if (d.guarded_out(port::kWakeHour, hour)) d.guarded_out(port::kWakeMinute, minute);
    if (d.guarded_out(port::kCmosIndex, cmos::kWakeHour)) {
      d.guarded_out(port::kCmosData, hour);
      cmos_write(d, cmos::kWakeMinute, minute);
    }
    commit(d);
  });
}

void Power_On_Delay_Setting(int enable, int index) {
  power_delay_setting(power_delay::kOnEnable, power_delay::kOnIndex, enable, index);
}

void Power_Off_Delay_Setting(int enable, int index) {
  power_delay_setting(power_delay::kOffEnable, power_delay::kOffIndex, enable, index);
}

int Voltage_Get(void) {
  return locked([](PortDriver& d) {
    const auto byte = cmos_read(d, voltage::kType.index);
    return byte ? voltage::kType.get(*byte) : -1;
  });
}

void Voltage_Select_Setting(int index) {
  locked([index](PortDriver& d) {
    cmos_modify(d, voltage::kSelection.index, index_change(voltage::kSelection, index));
  });
}

// Asks the board for a measurement, gives it 50 ms, and reads the result once:
// tenths of a volt, returned in millivolts.
int Voltage_Get_Value(void) {
  return locked([](PortDriver& d) {
    if (!modify_register(d, voltage::kMeasure.port, switch_change(voltage::kMeasure, 1))) return -1;
    d.pause(voltage::kSettleMs);
    if (!d.bound_check()) return -1;
    const int low = d.in(port::kVoltageLow);
    if (!d.bound_check()) return -1;
    const int high = d.in(port::kVoltageHigh);
    return (high * 256 + low) * voltage::kMillivoltsPerCount;
  });
}

// Writing the latch bit as 0 clears it; the other bits go back as read.
void MCU_GPIO_PANIC_Status_Clear(void) {
  locked([](PortDriver& d) { modify_register(d, port::kMcuGpio, switch_change(mcu::kPanic, 0)); });
}

}  // extern "C"
