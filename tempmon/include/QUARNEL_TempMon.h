/*
 * QUARNEL_TempMon: the temperature library of the QUARNEL vehicle computer, version 1.0.
 *
 * Reads the system temperature from the board's hardware monitor, whose registers are
 * reached through an index port (0xA35, selects a register) and a data port (0xA36,
 * reads it); register 0x29 holds the system temperature. The ports are reached
 * through the port-I/O driver library (inpoutx64.dll in 64-bit processes, inpout32.dll
 * in 32-bit processes, libinpout.so on Linux), looked for in the folder of this
 * library first, then in the application's folder and the system folder; never in the
 * current directory.
 *
 * Binding. Nothing is loaded when this library is loaded. The driver is bound by
 * Library_Initial or by the first temperature read, and stays bound until
 * Library_Release. This library keeps its own binding, independent of the kit's other
 * libraries.
 *
 * Threads and other programs. Each reading is atomic against every other call of this
 * library, from any thread of any program on the computer: it holds the library's
 * machine-wide lock, so the index write and the data read of one reading are never
 * split by another reading. A reading that cannot have the lock within 1 s answers
 * 128, as without a driver. On Windows it also holds the named mutex
 * Global\Access_ISABUS.HTP.Method that hardware tools share for index/data port
 * sequences; when another program holds it for 250 ms, the reading answers 128 as
 * without a driver. Programs that set QUARNEL_LOCK_SCOPE use a lock of their own.
 *
 * The interface is plain C in the platform's default calling convention; every pointer
 * argument is owned by the caller.
 */
#ifndef QUARNEL_TEMPMON_H
#define QUARNEL_TEMPMON_H

#if defined(_WIN32)
#  if defined(QUARNEL_TEMPMON_BUILD)
#    define QUARNEL_TEMPMON_API
#  else
#    define QUARNEL_TEMPMON_API __declspec(dllimport)
#  endif
#else
#  define QUARNEL_TEMPMON_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Binds the port-I/O driver if it is not bound yet. Returns 1 when bound, 0 when the
 * driver cannot be bound. Optional: TempMon_GetSysTemp binds on its own. */
QUARNEL_TEMPMON_API int Library_Initial(void);

/* Unloads the port-I/O driver library if one is loaded and forgets the binding. Safe
 * to call any number of times. */
QUARNEL_TEMPMON_API void Library_Release(void);

/* Stores the library version, major 1 and minor 0. Needs no driver. A null pointer is
 * skipped. */
QUARNEL_TEMPMON_API void Get_DLL_Version(int *major, int *minor);

/* Reads the system temperature: selects monitor register 0x29 and reads it, anew at
 * every call. Returns the port-I/O driver's 16-bit read result widened to int with
 * its sign, unconverted: with a driver that returns the byte with its upper 8 bits 0,
 * as every port-I/O driver does, that is the byte the monitor holds, 0..255 (degrees
 * Celsius on the QUARNEL board). Returns 128 (0x80) when the driver cannot be bound, or
 * when another program kept the library's lock or (Windows) the ISA bus mutex; no
 * port is touched then. 128 is also a byte the monitor could hold: a caller that must
 * tell them apart calls Library_Initial first (1: bound). */
QUARNEL_TEMPMON_API int TempMon_GetSysTemp(void);

#ifdef __cplusplus
}
#endif

#endif
