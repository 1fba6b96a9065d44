// The thin platform layer under the driver binding: load the port-I/O driver
// library from trusted places, look up an entry, unload it, sleep, and a lock.
#pragma once

#include <cstdint>

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

#if defined(_WIN32) && !defined(_WIN64)
#define QUARNEL_DRIVER_CALL __stdcall
#else
#define QUARNEL_DRIVER_CALL
#endif

// Thread-local variables read on every call: on Linux the initial-exec model makes
// each one load from the thread's block instead of a call into the dynamic loader. It
// takes a few bytes of the static TLS reserve that the loader keeps for libraries
// loaded at run time.
#if defined(_WIN32)
#define QUARNEL_FAST_TLS
#else
#define QUARNEL_FAST_TLS __attribute__((tls_model("initial-exec")))
#endif

namespace quarnel::platform {

using Module = void*;
using Proc = void (*)();

// File name of the port-I/O driver library for this build.
const char* driver_file_name();

// Loads the port-I/O driver library by full path, never from the current directory.
// Windows: from the folder of the library that contains this code, else from the
// application's folder, else from System32. Linux: from the library's own folder,
// else from the absolute folders of the dynamic loader's search. Null when not found.
Module load_driver();
Proc lookup(Module module, const char* name);
void unload(Module module);

void sleep_ms(std::uint32_t ms);

#if defined(_WIN32)
// How the driver library is loaded: LoadLibraryExW when null. Not exported: a test
// program that builds these sources plays an older loader with it.
using LoadLibraryFn = HMODULE(WINAPI*)(LPCWSTR file, HANDLE reserved, DWORD flags);
inline constinit LoadLibraryFn load_library_hook = nullptr;
#endif

// A process-wide lock with constant initialisation, so it exists before any
// exported function can be called.
class Lock {
 public:
  constexpr Lock() = default;
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;
#if defined(_WIN32)
  void lock() { AcquireSRWLockExclusive(&lock_); }
  void unlock() { ReleaseSRWLockExclusive(&lock_); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
#else
  void lock() { pthread_mutex_lock(&lock_); }
  void unlock() { pthread_mutex_unlock(&lock_); }

 private:
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

}  // namespace quarnel::platform
