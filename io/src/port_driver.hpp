// The port-I/O driver binding that each of the kit's libraries builds in.
//
// Every hardware access of the kit is a one-byte read or write of an x86 I/O port,
// made through an outside port-I/O driver library that is loaded by file name at run
// time. A library owns exactly one PortDriver, in static storage: it holds the
// binding record (the loaded driver library, its looked-up entries and the bound
// flag) and the lock that serialises the library's exported functions.
//
// Every member except the constructor requires the caller to hold lock(): the
// exported functions take it for their whole sequence of port accesses, so threads
// sharing a library never lose one another's read-modify-writes.
#pragma once

#include <cstdint>

#include "platform.hpp"

namespace quarnel {

class PortDriver {
 public:
  constexpr PortDriver() = default;
  PortDriver(const PortDriver&) = delete;
  PortDriver& operator=(const PortDriver&) = delete;

  platform::Lock& lock() { return lock_; }

  // The bound check: go on when bound, otherwise make one binding attempt and note
  // its success. False means the driver cannot be bound now; the caller abandons the
  // current step.
  bool bound_check();

  // Unloads the driver library, if one is loaded, and forgets the binding.
  void release();

  bool bound() const { return binding_.bound != 0; }

  // Raw accesses; the caller has passed a bound check in this call. in() is the
  // byte read (the low byte of the driver's result); in_word() the driver's whole
  // 16-bit result, for the callers that pass it on as it comes.
  std::uint8_t in(std::uint16_t port) const;
  std::int16_t in_word(std::uint16_t port) const;
  void out(std::uint16_t port, std::uint8_t value) const;

  // Guarded write: a bound check and, when it passes, one port write.
  bool guarded_out(std::uint16_t port, std::uint8_t value) {
    if (!bound_check()) return false;
    out(port, value);
    return true;
  }

 private:
  // The driver's entries. 32-bit drivers export them in the stdcall convention.
  using Out32Fn = void(QUARNEL_DRIVER_CALL*)(short port, short value);
  using Inp32Fn = short(QUARNEL_DRIVER_CALL*)(short port);
  using QueryFn = int(QUARNEL_DRIVER_CALL*)();

  struct Binding {
    platform::Module module = nullptr;
    Out32Fn out32 = nullptr;
    Inp32Fn inp32 = nullptr;
    QueryFn is_driver_open = nullptr;
    QueryFn is_xp64_bit = nullptr;  // looked up and kept, never called
    std::uint8_t bound = 0;
  };

  bool attempt();

  Binding binding_{};
  platform::Lock lock_{};
};

// Holds a PortDriver's lock for the life of a scope.
class Hold {
 public:
  explicit Hold(PortDriver& driver) : lock_(driver.lock()) { lock_.lock(); }
  ~Hold() { lock_.unlock(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  platform::Lock& lock_;
};

// Runs fn(driver) under the driver's lock and returns its result: the body of every
// exported function that touches the hardware.
template <class Fn>
decltype(auto) exclusive(PortDriver& driver, Fn&& fn) {
  Hold hold(driver);
  return fn(driver);
}

// The frame every kit library exports over its own driver, each under the driver's
// lock: Library_Initial answers 1 when the driver is bound (binding it if needed) and
// 0 when it cannot be; Library_Release unloads the driver library and forgets the
// binding; Get_DLL_Version needs no driver and skips null pointers.
int library_initial(PortDriver& driver);
void library_release(PortDriver& driver);
void store_version(int* major, int* minor, int major_value, int minor_value);

}  // namespace quarnel
