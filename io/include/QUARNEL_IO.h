/*
 * QUARNEL_IO: the board I/O library of the QUARNEL vehicle computer, version 1.6.
 *
 * Reads and sets the board's vehicle hardware through one-byte accesses of x86 I/O
 * ports: the board controller registers (ports 0xED1-0xEEF) and a few bytes of the
 * battery-backed CMOS memory (index port 0x70, data port 0x71). The ports are reached
 * through the port-I/O driver library (inpoutx64.dll in 64-bit processes, inpout32.dll
 * in 32-bit processes, libinpout.so on Linux), looked for in the folder of this
 * library first, then in the application's folder and the system folder; never in the
 * current directory.
 *
 * Binding. Nothing is loaded when this library is loaded. The driver is bound by
 * Library_Initial or by the first function that needs the hardware, and stays bound
 * until Library_Release. While the driver cannot be bound (the driver library is
 * missing, lacks an entry, or reports its driver not open), every read returns -1 and
 * every switch or setting returns without touching the hardware.
 *
 * Results. Reads return the bit (0 or 1) or the value read, or -1 when the driver
 * cannot be bound. Switches take 0 (off, disable, low, input) or 1 (on, enable, high,
 * output); any other value changes nothing. Switches and settings report nothing.
 *
 * Threads and other programs. Each call is atomic against every other call of this
 * library, from any thread of any program on the computer, whatever user or session
 * it runs in: it holds the library's machine-wide lock for its whole sequence of port
 * accesses, the commit and measurement pauses included, so no program loses
 * another's bits, changes a CMOS byte another selected, or interleaves its commit with
 * another's. Calls take turns in the order they asked, so a call waits only for the
 * calls ahead of it, and at most 6 s for the lock (the longest call takes about 5 s);
 * a call that cannot have it then answers as without a driver. A program killed
 * inside a call leaves nothing blocked, and a commit it had begun is finished by the
 * next call. On Windows each burst of port accesses also holds the named mutex
 * Global\Access_ISABUS.HTP.Method that hardware tools share for the ISA/LPC bus
 * (given back across the pauses); a call that cannot have it within 250 ms answers
 * as without a driver, but the 0x55 that ends a begun commit waits for it up to 2 s.
 * Programs that set QUARNEL_LOCK_SCOPE use a lock of their own (test rigs, virtual
 * boards). Where the lock lives and who may take it: the kit's guide.
 *
 * Duration. The wake-up and power-delay settings end with the board's commit sequence
 * and block for about 500 ms; Voltage_Get_Value blocks for about 50 ms. Any call may
 * first wait for the calls of this library that other programs made before it.
 *
 * The interface is plain C in the platform's default calling convention; no object,
 * buffer or string crosses it, and every pointer argument is owned by the caller.
 */
#ifndef QUARNEL_IO_H
#define QUARNEL_IO_H

#if defined(_WIN32)
#  if defined(QUARNEL_IO_BUILD)
#    define QUARNEL_IO_API
#  else
#    define QUARNEL_IO_API __declspec(dllimport)
#  endif
#else
#  define QUARNEL_IO_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Frame --------------------------------------------------------------------- */

/* Binds the port-I/O driver if it is not bound yet. Returns 1 when bound, 0 when the
 * driver cannot be bound. Optional: every other function binds on its own. */
QUARNEL_IO_API int Library_Initial(void);

/* Unloads the port-I/O driver library if one is loaded and forgets the binding. Safe
 * to call any number of times. Call it before unloading this library when the driver
 * library should be unloaded too. */
QUARNEL_IO_API void Library_Release(void);

/* Stores the library version, major 1 and minor 6. Needs no driver. A null pointer is
 * skipped. */
QUARNEL_IO_API void Get_DLL_Version(int *major, int *minor);

/* ---- Board status (board status register 0xEE0) ------------------------------ */

/* 1 ignition on, 0 off, -1 driver not bound. */
QUARNEL_IO_API int LED_Control_GetIgnition(void);
/* 1 car battery at low voltage, 0 battery OK, -1 driver not bound. */
QUARNEL_IO_API int Car_Battery_GetStatus(void);

/* ---- Power and peripheral switches (power control register 0xEE6, serial mode
 * register 0xED4) --------------------------------------------------------------- */

QUARNEL_IO_API void Module_Wireless_WAN_Switch(int on);   /* 1 powered, 0 off */
QUARNEL_IO_API void Module_Wireless_LAN_Switch(int on);   /* 1 powered, 0 off */
QUARNEL_IO_API void EXTERNAL_12V_Power(int on);           /* 1 on, 0 off */
QUARNEL_IO_API void Bypass_Car_Battery_Power(int on);     /* 1 bypass on, 0 off */
/* source: 0 internal SIM card, 1 external; slot: 0 SIM card 1, 1 SIM card 2. An
 * argument other than 0 or 1 leaves its bit as it was; the register is written back
 * in every case. */
QUARNEL_IO_API void SIM_CARD_Switch_Internal_or_External(int source, int slot);
QUARNEL_IO_API void SerialPort_Select(int rs485);         /* 1 RS-485, 0 RS-422 */

/* ---- Watchdog (watchdog register 0xEE5) --------------------------------------- */

QUARNEL_IO_API void WDT_Switch(int enable);               /* 1 enabled, 0 disabled */
/* Timeout index 0..8: 1, 2, 4, 8, 16, 32, 64, 128, 256 seconds. Others change nothing. */
QUARNEL_IO_API void WDT_Time_Setting(int index);
/* Restarts the watchdog count (one read of the watchdog register). */
QUARNEL_IO_API void WDT_Clear_Timer(void);

/* ---- Wake-up (power control register and CMOS byte 0x46; wake time in ports
 * 0xEEE/0xEEF and CMOS bytes 0x4E/0x4F). Both end with the commit sequence. ------- */

QUARNEL_IO_API void Wake_On_Wireless_WAN_Switch(int arm); /* 1 armed, 0 disarmed */
/* arm: 1 armed, 0 disarmed, other values leave the event as it was. The hour and
 * minute are stored unchanged (no range check, no BCD), whatever arm is. */
QUARNEL_IO_API void Wake_On_RTC_Switch_Setting(int arm, unsigned char hour, unsigned char minute);

/* ---- Power delays (power delay register 0xEE7 and CMOS byte 0x47). Both end with
 * the commit sequence. ---------------------------------------------------------- */

/* enable: 1 enabled, 0 disabled. index 0..7: 10 s, 30 s, 1 min, 5 min, 10 min,
 * 15 min, 30 min, 1 hour. An invalid argument skips only its own part. */
QUARNEL_IO_API void Power_On_Delay_Setting(int enable, int index);
/* enable: 1 enabled, 0 disabled. index 0..7: 20 s, 1 min, 5 min, 10 min, 30 min,
 * 1 hour, 6 hours, 18 hours. An invalid argument skips only its own part. */
QUARNEL_IO_API void Power_Off_Delay_Setting(int enable, int index);

/* ---- Input voltage (CMOS byte 0x48, measurement registers 0xED5, 0xEDA, 0xEDB) -- */

/* The board's input-voltage type 0..3 as stored in CMOS, or -1 driver not bound. */
QUARNEL_IO_API int Voltage_Get(void);
/* Stores the voltage selection index 0..3 in CMOS. Others change nothing. */
QUARNEL_IO_API void Voltage_Select_Setting(int index);
/* Measures the input voltage: millivolts (0 to 6553500), or -1 driver not bound.
 * Blocks for about 50 ms. */
QUARNEL_IO_API int Voltage_Get_Value(void);

/* ---- CAN bus module (CAN control register 0xEEA) ------------------------------ */

/* 1 holds the CAN module in reset, 0 releases it; the library never releases it by
 * itself. */
QUARNEL_IO_API void CANbus_Reset(int reset);
/* 1 asserts the CAN module's power reset, 0 releases it. */
QUARNEL_IO_API void CANbus_Power_Reset(int reset);
/* 1 data link active, 0 no data transfer, -1 driver not bound. */
QUARNEL_IO_API int CANbus_Read_Data_link_detect(void);

/* ---- General-purpose I/O lines 1..8 (inputs 0xED1, outputs 0xED2, direction
 * 0xED6; bit n-1 belongs to line n) --------------------------------------------- */

/* Output level: 1 drives the line high, 0 low. */
QUARNEL_IO_API void GPIO_SetGPO_1(int high);
QUARNEL_IO_API void GPIO_SetGPO_2(int high);
QUARNEL_IO_API void GPIO_SetGPO_3(int high);
QUARNEL_IO_API void GPIO_SetGPO_4(int high);
QUARNEL_IO_API void GPIO_SetGPO_5(int high);
QUARNEL_IO_API void GPIO_SetGPO_6(int high);
QUARNEL_IO_API void GPIO_SetGPO_7(int high);
QUARNEL_IO_API void GPIO_SetGPO_8(int high);

/* Input level: 1 high, 0 low, -1 driver not bound. */
QUARNEL_IO_API int GPIO_ReadGPI_1(void);
QUARNEL_IO_API int GPIO_ReadGPI_2(void);
QUARNEL_IO_API int GPIO_ReadGPI_3(void);
QUARNEL_IO_API int GPIO_ReadGPI_4(void);
QUARNEL_IO_API int GPIO_ReadGPI_5(void);
QUARNEL_IO_API int GPIO_ReadGPI_6(void);
QUARNEL_IO_API int GPIO_ReadGPI_7(void);
QUARNEL_IO_API int GPIO_ReadGPI_8(void);

/* Direction: 1 output, 0 input. */
QUARNEL_IO_API void GPIO_SetGPIO_Status_1(int output);
QUARNEL_IO_API void GPIO_SetGPIO_Status_2(int output);
QUARNEL_IO_API void GPIO_SetGPIO_Status_3(int output);
QUARNEL_IO_API void GPIO_SetGPIO_Status_4(int output);
QUARNEL_IO_API void GPIO_SetGPIO_Status_5(int output);
QUARNEL_IO_API void GPIO_SetGPIO_Status_6(int output);
QUARNEL_IO_API void GPIO_SetGPIO_Status_7(int output);
QUARNEL_IO_API void GPIO_SetGPIO_Status_8(int output);

/* Direction read back: 1 output, 0 input, -1 driver not bound. */
QUARNEL_IO_API int GPIO_ReadGPIO_Status_1(void);
QUARNEL_IO_API int GPIO_ReadGPIO_Status_2(void);
QUARNEL_IO_API int GPIO_ReadGPIO_Status_3(void);
QUARNEL_IO_API int GPIO_ReadGPIO_Status_4(void);
QUARNEL_IO_API int GPIO_ReadGPIO_Status_5(void);
QUARNEL_IO_API int GPIO_ReadGPIO_Status_6(void);
QUARNEL_IO_API int GPIO_ReadGPIO_Status_7(void);
QUARNEL_IO_API int GPIO_ReadGPIO_Status_8(void);

/* ---- Interface power (interface power register 0xED7) ------------------------- */

/* Wireless-disable lines of the mini-PCIe slots, active low: 1 module on, 0 off. */
QUARNEL_IO_API void Module_Wireless_LAN_DIS2_L_Switch(int on);
QUARNEL_IO_API void Module_Wireless_LAN_DIS3_L_Switch(int on);
/* Power of the two USB connectors and the GPS module: 1 enabled, 0 disabled. */
QUARNEL_IO_API void Module_USB2Con_Power_Switch(int on);
QUARNEL_IO_API void Module_USB3Con_Power_Switch(int on);
QUARNEL_IO_API void Module_GPS_Power_Switch(int on);

/* ---- Controller GPIO and panic latch (controller GPIO register 0xED8) --------- */

QUARNEL_IO_API void MCU_GPIO_SetGPO_Status_1(int high);   /* 1 high, 0 low */
QUARNEL_IO_API void MCU_GPIO_SetGPO_Status_2(int high);   /* 1 high, 0 low */
QUARNEL_IO_API int MCU_GPIO_ReadGPI_Status_1(void);       /* 1 high, 0 low, -1 not bound */
QUARNEL_IO_API int MCU_GPIO_ReadGPI_Status_2(void);       /* 1 high, 0 low, -1 not bound */
/* 1 a panic event is recorded, 0 none, -1 driver not bound. Reading does not clear. */
QUARNEL_IO_API int MCU_GPIO_ReadPANIC_Status(void);
/* Clears the panic latch. */
QUARNEL_IO_API void MCU_GPIO_PANIC_Status_Clear(void);

#ifdef __cplusplus
}
#endif

#endif
