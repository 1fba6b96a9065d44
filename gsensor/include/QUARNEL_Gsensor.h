/*
 * QUARNEL_Gsensor: the accelerometer library of the QUARNEL vehicle computer,
 * version 1.2.
 *
 * Reads and configures the board's three-axis accelerometer, a device at 7-bit
 * address 0x1D on the SMBus behind the chipset's SMBus host controller (I/O ports
 * 0xE000-0xE006). Each call is one SMBus transfer: Write Byte for G_Sensor_Write and
 * InitAccelerometer, Read Byte for G_Sensor_Read, Read Word for the axis reads. The
 * ports are reached through the port-I/O driver library (inpoutx64.dll in 64-bit
 * processes, inpout32.dll in 32-bit processes, libinpout.so on Linux), looked for in
 * the folder of this library first, then in the application's folder and the system
 * folder; never in the current directory.
 *
 * Binding. Nothing is loaded when this library is loaded. The driver is bound by
 * Library_Initial or by the first function that needs the hardware, and stays bound
 * until Library_Release. This library keeps its own binding, independent of the
 * kit's other libraries.
 *
 * Results of the accelerometer functions, the first failing check decides, in this
 * order:
 *    1  done; an output was stored.
 *    0  the driver cannot be bound; nothing was sent.
 *   -1  refused: a register the function may not reach, or a null output pointer;
 *       nothing was sent.
 *   -2  the bus was busy: the host controller was still busy 1000 ms after the call
 *       began to wait for it (another user of the bus, or a hung controller), or
 *       other programs' calls of this library kept the library's lock for 10 s, or,
 *       on Windows, another program held the shared SMBus mutex for 2000 ms; nothing
 *       was sent.
 *   -3  the transfer had not finished 5000 ms after it started. Nothing was read; the
 *       controller may still be busy.
 *   -4  the transfer failed: the device did not answer or the bus reported an error
 *       (a collision or a failed transfer). The controller's error bits are cleared,
 *       so the next call starts clean.
 * On any result but 1 the output is left as it was. No call retries: a caller that
 * wants another attempt after -2, -3 or -4 calls again.
 *
 * Status bits left by others. Before its transfer every call clears the outcome bits
 * the controller still holds, the error bits and a done bit (only those set), whoever
 * left them: an earlier call given up on, or another program that uses the SMBus.
 * Another user's leftover bits are thus cleared too; they neither fail this call nor
 * pass for the end of its transfer. InitAccelerometer clears every status bit first.
 *
 * End of a transfer. The data is read only once the controller has set the done bit
 * or an error bit after busy cleared, or 1000 ms have passed since busy read clear: a
 * controller that sets busy a moment after the start (within that second) is waited
 * for, its end within the transfer's 5000 ms counted from its start, rather than
 * taken as finished with the previous transfer's data; one still busy when that time
 * is up answers -3. A controller that never sets done is waited for 1000 ms after
 * busy cleared: the call then reads the data as the controller holds it and returns
 * 1, a little over 1000 ms after busy cleared.
 *
 * Duration. A call takes one transfer on the bus (about 0.3-0.5 ms at 100 kHz) plus
 * the controller's wait. Its own worst case is about 9 seconds: on Windows up to 2 s
 * for the shared SMBus mutex, then 1 s for a busy controller, 5 s for the transfer and
 * 1 s for its done bit. Before that it may wait up to 10 s for the calls of this
 * library that other programs made before it (the machine-wide lock below): in all at
 * most about 19 s.
 *
 * Threads and other programs. Each call is atomic against every other call of this
 * library, from any thread of any program on the computer: it holds the library's
 * machine-wide lock for its whole transfer, waits included. A call that cannot have
 * the lock within 10 s answers -2, nothing sent. A program killed inside a call leaves
 * nothing blocked. On Windows each transfer also holds the named mutex
 * Global\Access_SMBUS.HTP.Method that hardware tools share for the SMBus; elsewhere
 * the busy wait before each transfer is what keeps out of other users' way. Programs
 * that set QUARNEL_LOCK_SCOPE use a lock of their own (test rigs, virtual boards).
 *
 * The library keeps no record of the sensor: each call reads or writes the device
 * itself. The interface is plain C in the platform's default calling convention; every
 * pointer argument is owned by the caller.
 */
#ifndef QUARNEL_GSENSOR_H
#define QUARNEL_GSENSOR_H

#if defined(_WIN32)
#  if defined(QUARNEL_GSENSOR_BUILD)
#    define QUARNEL_GSENSOR_API
#  else
#    define QUARNEL_GSENSOR_API __declspec(dllimport)
#  endif
#else
#  define QUARNEL_GSENSOR_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Frame --------------------------------------------------------------------- */

/* Binds the port-I/O driver if it is not bound yet. Returns 1 when bound, 0 when the
 * driver cannot be bound. Optional: every other function binds on its own. */
QUARNEL_GSENSOR_API int Library_Initial(void);

/* Unloads the port-I/O driver library if one is loaded and forgets the binding. Safe
 * to call any number of times. */
QUARNEL_GSENSOR_API void Library_Release(void);

/* Stores the library version, major 1 and minor 2. Needs no driver. A null pointer is
 * skipped. */
QUARNEL_GSENSOR_API void Get_DLL_Version(int *major, int *minor);

/* ---- Accelerometer --------------------------------------------------------------- */

/* Starts measuring: clears every bit of the host controller's status, then writes
 * 0x08 (measure) to the power mode register 0x2D. Call it once after power-up before
 * reading the axes. Returns 1, 0, -2, -3 or -4. */
QUARNEL_GSENSOR_API int InitAccelerometer(void);

/* Reads accelerometer register `reg` into *value. Registers 0x01-0x1C are reserved
 * and refused (-1); every other register may be read. Returns 1, 0, -1 (reserved
 * register, or value null), -2, -3 or -4. */
QUARNEL_GSENSOR_API int G_Sensor_Read(unsigned char reg, unsigned char *value);

/* Writes `value` to accelerometer register `reg`. The identification register 0x00,
 * the reserved registers 0x01-0x1C, the status registers 0x2B, 0x30 and 0x39 and the
 * axis data 0x32-0x37 are refused (-1); the configuration registers and 0x3A-0xFF may
 * be written. Returns 1, 0, -1, -2, -3 or -4. */
QUARNEL_GSENSOR_API int G_Sensor_Write(unsigned char reg, unsigned char value);

/* Read the acceleration along one axis into *value: the two's-complement 16-bit
 * sample of the axis data registers (X 0x32/0x33, Y 0x34/0x35, Z 0x36/0x37, low byte
 * first), both bytes from one transfer, in the device's units (its configured range
 * and resolution). Return 1, 0, -1 (value null), -2, -3 or -4. */
QUARNEL_GSENSOR_API int G_Sensor_X_Axis(short *value);
QUARNEL_GSENSOR_API int G_Sensor_Y_Axis(short *value);
QUARNEL_GSENSOR_API int G_Sensor_Z_Axis(short *value);

#ifdef __cplusplus
}
#endif

#endif
