/*
 * The virtual board: a port-I/O driver library that simulates the QUARNEL board.
 *
 * It stands where the real port-I/O driver stands (inpoutx64.dll, inpout32.dll,
 * libinpout.so) and serves the same four driver entries, so the kit's libraries load
 * it unchanged. Behind those entries it models the board controller registers, the
 * 128 bytes of battery-backed CMOS memory, and the board's own behaviour: status and
 * input bits that only the board sets, the watchdog restart on read, the voltage
 * measurement, the panic latch and the commit register. It also models the SMBus host
 * controller with the accelerometer behind it, and the hardware monitor.
 *
 * For tests and tools it also exports the control interface below: set the board's
 * inputs, look at registers and CMOS without disturbing them, read the trace of every
 * port access, and read the invariant violations the board recorded.
 *
 * The board's state lives in a memory-mapped file named by the environment variable
 * QUARNEL_VBOARD_FILE (default: quarnel-vboard-<uid>.bin in $TMPDIR or /tmp on Linux,
 * quarnel-vboard.bin in the user's temporary folder on Windows). Every process that
 * maps the same file sees and changes one board: a tool in one process sets an input
 * that the kit reads in another, and the CMOS contents survive a restart of the
 * programs, as the real board keeps them. Under Wine a Linux path (/tmp/board) names
 * the same file as for a native process. The file must be its user's alone: on Linux
 * one with a second hard link or any group or other permission bit is refused; on
 * Windows a reparse point, a hard-linked file or another user's file. When the file
 * is refused or cannot be mapped, the process gets a board of its own and says so on
 * standard error. Nothing read from the file is trusted to index past the board's
 * arrays: a damaged file gives wrong values, never an access outside the board.
 *
 * Every function is safe to call from several threads and processes at once. Nothing here allocates
 * memory that the caller must free; every output pointer is owned by the caller.
 */
#ifndef QUARNEL_VBOARD_H
#define QUARNEL_VBOARD_H

#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#  define VBOARD_CALL
#  define VBOARD_DRIVER_CALL __stdcall
#  ifdef QUARNEL_VBOARD_BUILD
#    define VBOARD_API
#  else
#    define VBOARD_API __declspec(dllimport)
#  endif
#else
#  define VBOARD_CALL
#  define VBOARD_DRIVER_CALL
#  define VBOARD_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- The port-I/O driver entries ------------------------------------------------
 * Ports travel as 16-bit patterns in a signed parameter: ports at or above 0x8000
 * arrive negative and are taken as unsigned. A read returns the byte with the upper
 * 8 bits 0. IsInpOutDriverOpen answers 0 while the board is switched "not open". */
VBOARD_API void VBOARD_DRIVER_CALL Out32(short port, short value);
VBOARD_API short VBOARD_DRIVER_CALL Inp32(short port);
VBOARD_API int VBOARD_DRIVER_CALL IsInpOutDriverOpen(void);
VBOARD_API int VBOARD_DRIVER_CALL IsXP64Bit(void);

/* ---- Whole board --------------------------------------------------------------- */

/* Puts the board in its power-on state, the one a new board file starts in too: a
 * parked vehicle. Ignition off, car battery OK, the next voltage measurement reports
 * 126 tenths (12.6 V), the hardware monitor's system temperature reads 40 (degrees C),
 * the accelerometer's axes read x = y = 0 and z = 256 (1 g at its power-on data
 * format). Every other controller register, input and accelerometer register is 0
 * (register 0x00 excepted), CMOS is cleared, the driver open, and the trace, the
 * violations and the counters are emptied. */
VBOARD_API void VBoard_Reset(void);

/* Copies the path of the board's file into text (NUL-terminated, cut to size) and
 * returns 0; returns -1 when this process has a board of its own. */
VBOARD_API int VBoard_BoardFile(char *text, size_t size);

/* Makes the driver report "not open" (0) or open (nonzero) from now on. */
VBOARD_API void VBoard_SetDriverOpen(int open);
VBOARD_API int VBoard_GetDriverOpen(void);

/* Number of IsInpOutDriverOpen calls since the last reset: one per binding attempt
 * that found the driver library and all its entries. */
VBOARD_API uint32_t VBoard_OpenQueries(void);

/* The board's clock is the wall clock (the one clock native and Wine processes share)
 * plus this offset in nanoseconds, 0 after reset. Changing it steps the board's clock
 * as a change of the system time steps the wall clock: a step forward counts as time
 * passed; a step back counts as no time passed, and the board's timed behaviour
 * (watchdog, measurement, SMBus transfer, commit gap) goes on from where it stood. */
VBOARD_API void VBoard_SetClockOffsetNs(int64_t offset_ns);

/* ---- The board's lock ------------------------------------------------------------
 * Every entry holds the board's lock (a word in the board's file) for the few
 * instructions of its access. A process that dies holding it is found by a waiting
 * one after about a second, which takes the lock over and says so on standard error;
 * one that is stopped is waited for. A holder of the other kind (a native Linux
 * process for a Wine process, or the other way round) cannot be looked at: the waiting
 * process says on standard error which file to delete, and goes on waiting.
 *
 * HoldLock takes the lock as an access does and keeps it for `ms` milliseconds, for
 * tests of a process that dies or stops meanwhile. LockHolder returns the process id
 * of the lock's holder (as the operating system numbers its processes), or 0 while
 * it is free, without taking the lock. */
VBOARD_API void VBoard_HoldLock(uint32_t ms);
VBOARD_API uint32_t VBoard_LockHolder(void);

/* ---- Registers and CMOS, without side effects -----------------------------------
 * These neither trace nor check invariants nor trigger board behaviour (a peek at
 * the watchdog register does not restart the watchdog). SetRegister sets every bit
 * of the register, those that only the board drives included, so a test can make a
 * register "read 0x5A". Both return -1 for a port that is not a board register;
 * SetRegister returns 0 on success. */
VBOARD_API int VBoard_SetRegister(uint16_t port, uint8_t value);
VBOARD_API int VBoard_GetRegister(uint16_t port);

/* CMOS bytes 0..127. Set returns 0, or -1 for an index above 127; Get returns the
 * byte or -1. */
VBOARD_API int VBoard_SetCmos(uint8_t index, uint8_t value);
VBOARD_API int VBoard_GetCmos(uint8_t index);

/* ---- The board's inputs, as the vehicle would set them ------------------------ */
VBOARD_API void VBoard_SetIgnition(int on);              /* 0xEE0 bit 2 */
VBOARD_API void VBoard_SetCarBatteryLow(int low);        /* 0xEE0 bit 3 */
VBOARD_API void VBoard_SetGpioInputs(uint8_t levels);    /* 0xED1, bit n-1 = line n */
VBOARD_API void VBoard_SetMcuInputs(uint8_t levels);     /* bit 0 input 1, bit 1 input 2 -> 0xED8 bits 4-5 */
VBOARD_API void VBoard_TriggerPanic(void);               /* sets the panic latch, 0xED8 bit 7 */
VBOARD_API void VBoard_SetCanDataLink(int active);       /* 0xEEA bit 4 */
VBOARD_API void VBoard_SetInputVoltageType(uint8_t type);/* CMOS 0x48 bits 2-3, 0..3 */
/* Input voltage in tenths of a volt that the next measurement will report. */
VBOARD_API void VBoard_SetMeasuredVoltage(uint16_t tenths);
/* How long a measurement takes, in milliseconds (default 10): until it is done,
 * 0xED5 bit 0 reads 1 and 0xEDA/0xEDB still hold the previous result. */
VBOARD_API void VBoard_SetMeasurementTime(uint32_t ms);

/* ---- SMBus host controller (ports 0xE000-0xE006) and the accelerometer ----------
 * A write of 0x48 (byte data) or 0x4C (word data) to host control 0xE002 starts a
 * transfer with the slave address byte, command and data written before it. While
 * it runs, host status 0xE000 bit 0 (busy) reads 1; then busy clears and bit 1
 * (done) sets together with the outcome's error bits: bit 2 device error (no device
 * answered: any address other than the accelerometer's, 0x1D), bit 3 bus error,
 * bit 4 failed. Status bits are cleared by writing 1 to them; busy follows the
 * transfer only. VBoard_SetRegister on 0xE000 sets the done and error bits. The
 * board records a violation for a host control value other than 0x48 or 0x4C, a
 * start, or a write of address, command or data, while the controller is busy, a read
 * of host data while a transfer runs, and a transfer that reads a reserved
 * accelerometer register (0x01-0x1C) or writes a reserved or read-only one (0x00,
 * 0x2B, 0x30, 0x32-0x37, 0x39); such a write changes nothing. */

/* The bus clock that transfers started from now on run at, in hertz (default 100000).
 * 0 makes transfers finish at once. */
VBOARD_API void VBoard_SetSmbusClockHz(uint32_t hz);
/* How long the transfer that `control` starts towards slave address byte
 * `address_byte` takes at the current bus clock, in nanoseconds: one bit time for
 * start, repeated start and stop, nine for each byte with its acknowledge; an address
 * nobody acknowledges ends the transfer after it. 0 for a value that starts nothing. */
VBOARD_API uint64_t VBoard_SmbusTransferNs(uint8_t control, uint8_t address_byte);
/* How long after a start the controller sets busy, in nanoseconds, for transfers
 * started from now on (default 0: busy reads 1 at once). Until then host status reads
 * as it did before the start (busy clear; done and error bits as they were), though
 * the transfer is under way: host data still holds the previous data, and reading
 * it or writing the controller counts as during busy. The transfer's own time counts
 * from the moment busy sets. */
VBOARD_API void VBoard_SetSmbusStartDelayNs(uint64_t ns);
/* Transfers started since reset. */
VBOARD_API uint32_t VBoard_SmbusTransfers(void);

/* Faults of the host controller, any combination; each holds until a later call
 * leaves it out (0 clears them all). */
#define VBOARD_SMBUS_BUSY_STUCK 0x01u     /* status reads busy even when idle */
#define VBOARD_SMBUS_NEVER_FINISHES 0x02u /* a transfer stays busy; once cleared, it ends */
#define VBOARD_SMBUS_NO_DONE 0x04u        /* transfers end without setting done */
#define VBOARD_SMBUS_DEVICE_ERROR 0x08u   /* transfers end with device error */
#define VBOARD_SMBUS_BUS_ERROR 0x10u      /* transfers end with bus error */
#define VBOARD_SMBUS_FAILED 0x20u         /* transfers end with failed */
/* A transfer ending with an error bit neither reads nor writes the device. */
VBOARD_API void VBoard_SetSmbusFaults(uint32_t faults);

/* The accelerometer's 256 registers, without side effects and for every register,
 * read-only ones included. After reset register 0x00 holds 0xE5, the z axis data
 * (0x36, 0x37) 0x00 and 0x01 (256, 1 g at rest), the others 0. */
VBOARD_API void VBoard_SetAccelRegister(uint8_t reg, uint8_t value);
VBOARD_API int VBoard_GetAccelRegister(uint8_t reg);
/* The acceleration the axis data registers 0x32-0x37 report: X low, X high, Y low,
 * Y high, Z low, Z high, two's complement. Each call is a new sample for the
 * activity detection below.
 *
 * Activity detection: on while the sensor measures (0x2D bit 3), activity is enabled
 * (0x2E bit 4) and an axis takes part (0x27 bits 6-4: X, Y, Z), each switch made by a
 * write through the bus. When it is switched on, the current sample becomes the
 * reference. A sample whose change on a taking-part axis exceeds the threshold (0x24,
 * 1/16 g a step, at the counts a g of the data format 0x31) sets 0x30 bit 4 and names
 * the axes over it in 0x2B bits 6-4. The change is counted from the reference when
 * 0x27 bit 7 is set (AC-coupled), from 0 g otherwise. A read of 0x30 through the bus
 * clears its bits 6-2. VBoard_SetAccelRegister switches nothing on or off. */
VBOARD_API void VBoard_SetAxes(int16_t x, int16_t y, int16_t z);

/* ---- Hardware monitor (index port 0xA35, data port 0xA36) ------------------------
 * The index port selects one of 256 registers, the data port reads it. Register 0x29
 * holds the system temperature, 40 after reset. VBoard_SetRegister/GetRegister on 0xA36 reach the
 * selected register. */
VBOARD_API void VBoard_SetTemperature(uint8_t value);

/* ---- Board behaviour observed --------------------------------------------------- */

/* Watchdog: restarts counted since reset (one per read of 0xEE5), and whether an
 * enabled watchdog has run out since its last restart (the board would have reset). */
VBOARD_API uint32_t VBoard_WatchdogRestarts(void);
VBOARD_API int VBoard_WatchdogExpired(void);

/* Commit register: complete 0xAA-then-0x55 sequences since reset, and the time
 * between the two writes of the last one, in nanoseconds. */
VBOARD_API uint32_t VBoard_CommitCount(void);
VBOARD_API uint64_t VBoard_LastCommitGapNs(void);

/* Voltage measurements started since reset. */
VBOARD_API uint32_t VBoard_MeasurementCount(void);

/* ---- Trace of every port access ---------------------------------------------- */
typedef struct VBoardAccess {
  uint64_t time_ns; /* wall clock, nanoseconds since 1970 */
  uint16_t port;    /* unsigned port number */
  uint8_t value;    /* byte written, or byte returned */
  char kind;        /* 'R' read, 'W' write */
} VBoardAccess;

/* The trace keeps the most recent VBOARD_TRACE_CAPACITY accesses; Count says how
 * many are held, Dropped how many older ones were overwritten since the last clear.
 * Get copies entry i (0 = oldest held) and returns 0, or -1 when i is out of range. */
#define VBOARD_TRACE_CAPACITY 8192
VBOARD_API size_t VBoard_TraceCount(void);
VBOARD_API uint64_t VBoard_TraceDropped(void);
VBOARD_API int VBoard_TraceGet(size_t i, VBoardAccess *entry);
VBOARD_API void VBoard_TraceClear(void);

/* ---- Invariant violations --------------------------------------------------------
 * The board checks every access: no port outside the kit's register map, no CMOS
 * byte outside the kit's, no write to a read-only register, no write that changes
 * bits the kit does not own relative to the last read of that register, and no
 * watchdog timeout index above 8 written to 0xEE5 unless it is the index the kit last
 * read there (the kit writes it back as read when it changes the enable bit). Each
 * violation is recorded with a one-line description; the first
 * VBOARD_VIOLATION_CAPACITY descriptions are kept, all are counted. Get copies
 * description i into text (always NUL-terminated, cut to size) and returns 0, or -1
 * when i is out of range. */
#define VBOARD_VIOLATION_CAPACITY 32
VBOARD_API size_t VBoard_ViolationCount(void);
VBOARD_API int VBoard_ViolationGet(size_t i, char *text, size_t size);
VBOARD_API void VBoard_ViolationsClear(void);

#ifdef __cplusplus
}
#endif

#endif
