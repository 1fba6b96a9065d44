// P/Invoke declarations of the QUARNEL hardware-control kit's three libraries, one
// static class a library, each function under its C name with the C types:
// int -> int, unsigned char -> byte, short -> short, T * -> out T.
//
// The libraries are plain C in the C calling convention (which is also the only one
// on x64). The process's bitness must match the DLLs': a 64-bit process loads the
// x64 kit, a 32-bit process (x86, or AnyCPU with "prefer 32-bit") the x86 kit. Ship
// QUARNEL_IO.dll (and the others you use) beside the program; on Linux the runtime
// finds libQUARNEL_IO.so through the loader's search path.
//
// The three libraries export the same frame functions (Library_Initial,
// Library_Release, Get_DLL_Version); each class reaches its own library's.
// Accelerometer results: 1 done, 0 no driver, -1 refused, -2 bus busy, -3 timed out,
// -4 transfer failed; the output is written only on 1.
using System.Runtime.InteropServices;

namespace Quarnel
{
    /// <summary>The board I/O library (QUARNEL_IO.h).</summary>
    public static class IO
    {
        public const string Library = "QUARNEL_IO";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int Library_Initial();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Library_Release();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Get_DLL_Version(out int major, out int minor);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int LED_Control_GetIgnition();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int Car_Battery_GetStatus();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Module_Wireless_WAN_Switch(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Module_Wireless_LAN_Switch(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void EXTERNAL_12V_Power(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Bypass_Car_Battery_Power(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void SIM_CARD_Switch_Internal_or_External(int source, int slot);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void SerialPort_Select(int rs485);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void WDT_Switch(int enable);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void WDT_Time_Setting(int index);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void WDT_Clear_Timer();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Wake_On_Wireless_WAN_Switch(int arm);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Wake_On_RTC_Switch_Setting(int arm, byte hour, byte minute);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Power_On_Delay_Setting(int enable, int index);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Power_Off_Delay_Setting(int enable, int index);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int Voltage_Get();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Voltage_Select_Setting(int index);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int Voltage_Get_Value();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void CANbus_Reset(int reset);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void CANbus_Power_Reset(int reset);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int CANbus_Read_Data_link_detect();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPO_1(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPO_2(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPO_3(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPO_4(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPO_5(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPO_6(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPO_7(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPO_8(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPI_1();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPI_2();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPI_3();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPI_4();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPI_5();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPI_6();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPI_7();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPI_8();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPIO_Status_1(int output);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPIO_Status_2(int output);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPIO_Status_3(int output);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPIO_Status_4(int output);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPIO_Status_5(int output);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPIO_Status_6(int output);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPIO_Status_7(int output);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void GPIO_SetGPIO_Status_8(int output);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPIO_Status_1();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPIO_Status_2();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPIO_Status_3();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPIO_Status_4();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPIO_Status_5();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPIO_Status_6();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPIO_Status_7();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int GPIO_ReadGPIO_Status_8();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Module_Wireless_LAN_DIS2_L_Switch(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Module_Wireless_LAN_DIS3_L_Switch(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Module_USB2Con_Power_Switch(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Module_USB3Con_Power_Switch(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Module_GPS_Power_Switch(int on);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void MCU_GPIO_SetGPO_Status_1(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void MCU_GPIO_SetGPO_Status_2(int high);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int MCU_GPIO_ReadGPI_Status_1();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int MCU_GPIO_ReadGPI_Status_2();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int MCU_GPIO_ReadPANIC_Status();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void MCU_GPIO_PANIC_Status_Clear();

    }

    /// <summary>The accelerometer library (QUARNEL_Gsensor.h).</summary>
    public static class Gsensor
    {
        public const string Library = "QUARNEL_Gsensor";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int Library_Initial();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Library_Release();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Get_DLL_Version(out int major, out int minor);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int InitAccelerometer();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int G_Sensor_Read(byte reg, out byte value);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int G_Sensor_Write(byte reg, byte value);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int G_Sensor_X_Axis(out short value);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int G_Sensor_Y_Axis(out short value);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int G_Sensor_Z_Axis(out short value);

    }

    /// <summary>The temperature library (QUARNEL_TempMon.h).</summary>
    public static class TempMon
    {
        public const string Library = "QUARNEL_TempMon";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int Library_Initial();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Library_Release();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern void Get_DLL_Version(out int major, out int minor);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int TempMon_GetSysTemp();

    }
}
