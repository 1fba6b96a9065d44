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
//
// Other programs reach the same bus; on Windows they serialise through a named mutex
// per bus (bus_mutex.hpp). A PortDriver made for a shared bus takes that mutex on
// the first bound check of a call, after the library's lock, and gives it back when
// the call ends (Hold) and across each pause. When it cannot be had in time, every
// further bound check of the call fails, exactly as when the driver cannot be bound:
// reads answer their failure value and nothing is written.
#pragma once

#include <cstdint>

#include "bus_mutex.hpp"
#include "platform.hpp"

namespace quarnel {

// How a pause between two bursts of accesses is waited. Not exported: a test or
// fuzzing program that builds these sources points it at a wait of its own, so the
// board's 500 ms commit pause does not set the pace of thousands of calls.
using PauseFn = void (*)(std::uint32_t ms);
inline constinit PauseFn pause_wait = &platform::sleep_ms;

class PortDriver {
 public:
  constexpr PortDriver() = default;  // a bus no other program shares
  constexpr explicit PortDriver(const SharedBus& bus) : bus_(bus) {}
  PortDriver(const PortDriver&) = delete;
  PortDriver& operator=(const PortDriver&) = delete;

  platform::Lock& lock() { return lock_; }

  // The binding alone: go on when bound, otherwise make one binding attempt and note
  // its success. False means the driver cannot be bound now.
  bool bind();

  // The bound check before every access: the binding, and the bus for this call
  // (taking its mutex if the call does not hold it yet). False means the caller
  // abandons the current step: the driver cannot be bound now, or the bus is another
  // program's; in the latter case every later bound check of the call fails too.
  bool bound_check() {
    if (bus_refused_) return false;
    if (!bind()) return false;
    if (bus_.held() || bus_.acquire()) return true;
    bus_refused_ = true;
    return false;
  }

  // A pause between two bursts: the bus mutex is given back for its length, so other
  // programs are not kept off the bus while nothing happens on it, and taken again by
  // the next bound check.
  void pause(std::uint32_t ms) {
    bus_.release();
    pause_wait(ms);
  }

  // The end of an exported call: gives the bus back, and the next call starts anew.
  void end_call() {
    bus_.release();
    bus_refused_ = false;
  }

  // Unloads the driver library, if one is loaded, forgets the binding, and closes the
  // bus mutex.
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
  BusMutex bus_{};
  bool bus_refused_ = false;
};

// Holds a PortDriver's lock for the life of a scope: one exported call. The bus
// mutex, taken within it, is given back before the lock.
class Hold {
 public:
  explicit Hold(PortDriver& driver) : driver_(driver) { driver_.lock().lock(); }
  ~Hold() {
    driver_.end_call();
    driver_.lock().unlock();
  }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  PortDriver& driver_;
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
// 0 when it cannot be, and touches no port, so it does not need the bus;
// Library_Release unloads the driver library and forgets the binding;
// Get_DLL_Version needs no driver and skips null pointers.
int library_initial(PortDriver& driver);
void library_release(PortDriver& driver);
void store_version(int* major, int* minor, int major_value, int minor_value);

}  // namespace quarnel
