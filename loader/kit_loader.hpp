// The kit's three libraries, loaded the way any client program may load them: by
// full path from the folder of this program (else by the system loader's search on
// Linux), each on its own, since all three export the same frame functions. Shared by
// quarnelctl and quarneld.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "QUARNEL_Gsensor.h"
#include "QUARNEL_IO.h"
#include "QUARNEL_TempMon.h"

namespace quarnel::kit {

// A failure to load a library or to reach the hardware, with what to do about it.
struct HardwareError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

#define QUARNEL_FRAME(X) X(Library_Initial) X(Library_Release) X(Get_DLL_Version)
#define QUARNEL_IO_CALLS(X)                                                                \
  QUARNEL_FRAME(X)                                                                         \
  X(LED_Control_GetIgnition) X(Car_Battery_GetStatus) X(Module_Wireless_WAN_Switch)        \
  X(Module_Wireless_LAN_Switch) X(EXTERNAL_12V_Power) X(Bypass_Car_Battery_Power)          \
  X(SIM_CARD_Switch_Internal_or_External) X(SerialPort_Select) X(WDT_Switch)              \
  X(WDT_Time_Setting) X(WDT_Clear_Timer) X(Wake_On_Wireless_WAN_Switch)                    \
  X(Wake_On_RTC_Switch_Setting) X(Power_On_Delay_Setting) X(Power_Off_Delay_Setting)       \
  X(Voltage_Get) X(Voltage_Select_Setting) X(Voltage_Get_Value) X(CANbus_Reset)            \
  X(CANbus_Power_Reset) X(CANbus_Read_Data_link_detect)                                    \
  X(GPIO_SetGPO_1) X(GPIO_SetGPO_2) X(GPIO_SetGPO_3) X(GPIO_SetGPO_4)                      \
  X(GPIO_SetGPO_5) X(GPIO_SetGPO_6) X(GPIO_SetGPO_7) X(GPIO_SetGPO_8)                      \
  X(GPIO_ReadGPI_1) X(GPIO_ReadGPI_2) X(GPIO_ReadGPI_3) X(GPIO_ReadGPI_4)                  \
  X(GPIO_ReadGPI_5) X(GPIO_ReadGPI_6) X(GPIO_ReadGPI_7) X(GPIO_ReadGPI_8)                  \
  X(GPIO_SetGPIO_Status_1) X(GPIO_SetGPIO_Status_2) X(GPIO_SetGPIO_Status_3)               \
  X(GPIO_SetGPIO_Status_4) X(GPIO_SetGPIO_Status_5) X(GPIO_SetGPIO_Status_6)               \
  X(GPIO_SetGPIO_Status_7) X(GPIO_SetGPIO_Status_8)                                        \
  X(GPIO_ReadGPIO_Status_1) X(GPIO_ReadGPIO_Status_2) X(GPIO_ReadGPIO_Status_3)            \
  X(GPIO_ReadGPIO_Status_4) X(GPIO_ReadGPIO_Status_5) X(GPIO_ReadGPIO_Status_6)            \
  X(GPIO_ReadGPIO_Status_7) X(GPIO_ReadGPIO_Status_8)                                      \
  X(Module_Wireless_LAN_DIS2_L_Switch) X(Module_Wireless_LAN_DIS3_L_Switch)                \
  X(Module_USB2Con_Power_Switch) X(Module_USB3Con_Power_Switch) X(Module_GPS_Power_Switch) \
  X(MCU_GPIO_SetGPO_Status_1) X(MCU_GPIO_SetGPO_Status_2) X(MCU_GPIO_ReadGPI_Status_1)     \
  X(MCU_GPIO_ReadGPI_Status_2) X(MCU_GPIO_ReadPANIC_Status) X(MCU_GPIO_PANIC_Status_Clear)
#define QUARNEL_GSENSOR_CALLS(X)                                                  \
  QUARNEL_FRAME(X)                                                                \
  X(InitAccelerometer) X(G_Sensor_Read) X(G_Sensor_Write) X(G_Sensor_X_Axis)       \
  X(G_Sensor_Y_Axis) X(G_Sensor_Z_Axis)
#define QUARNEL_TEMPMON_CALLS(X) QUARNEL_FRAME(X) X(TempMon_GetSysTemp)

#define QUARNEL_MEMBER(name) decltype(&::name) name = nullptr;
struct IoLibrary {
  QUARNEL_IO_CALLS(QUARNEL_MEMBER)
};
struct GsensorLibrary {
  QUARNEL_GSENSOR_CALLS(QUARNEL_MEMBER)
};
struct TempMonLibrary {
  QUARNEL_TEMPMON_CALLS(QUARNEL_MEMBER)
};
#undef QUARNEL_MEMBER

// The libraries, each loaded on first use and bound to the port-I/O driver; a
// library that cannot be loaded or bound raises HardwareError with what to do.
class Kit {
 public:
  explicit Kit(std::filesystem::path folder);
  ~Kit();
  Kit(const Kit&) = delete;
  Kit& operator=(const Kit&) = delete;

  // Each library, bound to the driver unless `bind` is false (its version needs no
  // driver).
  const IoLibrary& io(bool bind = true);
  const GsensorLibrary& gsensor(bool bind = true);
  const TempMonLibrary& tempmon(bool bind = true);

  // Asks the temperature library whether it is still bound, binding it again if it
  // lost its binding: a failure raises the same HardwareError as a first binding.
  void rebind_tempmon();

  // The entries as loaded and bound, changeable: for a test that stands a fault in
  // for one of them (a setter whose write the board does not keep).
  IoLibrary& io_entries() {
    io();
    return io_.entries;
  }
  GsensorLibrary& gsensor_entries() {
    gsensor();
    return gsensor_.entries;
  }

  // The port-I/O driver library as the kit finds it, opened here too: for the
  // virtual board's control interface. Null when there is none.
  void* driver_module();
  std::string driver_file() const;
  const std::filesystem::path& folder() const { return folder_; }

 private:
  // One library: its file, its module once loaded, its entries once resolved, and
  // whether it is bound to the driver.
  template <class Entries>
  struct Library {
    const char* file;
    void* module = nullptr;
    bool bound = false;
    Entries entries{};
  };

  // Loads the library and resolves its entries on first use; binds it when `bind`.
  template <class Entries>
  const Entries& open(Library<Entries>& library, bool bind);
  void* load(const char* name);
  void bind(int (*initial)(), const char* library, void* module);

  std::filesystem::path folder_;
  void* driver_ = nullptr;
  Library<IoLibrary> io_;
  Library<GsensorLibrary> gsensor_;
  Library<TempMonLibrary> tempmon_;
};

// The system temperature as the temperature library reads it, or why there is none.
// 128 is both the library's failure value and a byte the monitor could hold. A 128
// counts as a temperature only when the library is still bound (Library_Initial
// answers 1) and the reading came back sooner than a refused one can: a reading
// refused for another program's lock (or, on Windows, the ISA bus mutex) waits at
// least 250 ms first. A real 128 read while another program held the lock for most
// of that time is taken as a failure too, and read again at the caller's next try.
struct TemperatureReading {
  std::optional<int> celsius;
  std::string failure;  // "the port-I/O driver is not bound", "another program kept ..."
};
TemperatureReading read_system_temperature(int (*get_sys_temp)(), int (*library_initial)());
inline TemperatureReading read_system_temperature(const TempMonLibrary& tempmon) {
  return read_system_temperature(tempmon.TempMon_GetSysTemp, tempmon.Library_Initial);
}

void* symbol(void* module, const char* name);

// Folder of the running program.
std::filesystem::path program_folder();

}  // namespace quarnel::kit
