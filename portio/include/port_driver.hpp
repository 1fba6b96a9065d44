// The port-I/O driver binding that each of the kit's libraries builds in.
//
// Every hardware access of the kit is a one-byte read or write of an x86 I/O port,
// made through an outside port-I/O driver library that is loaded by file name at run
// time. A library owns exactly one PortDriver, in static storage: it holds the
// binding record (the loaded driver library, its looked-up entries and the bound
// flag) and the library's machine-wide lock (machine_lock.hpp).
//
// One exported call is one Hold (exclusive()). Its first bound check takes the
// machine-wide lock, which is owned by one thread at a time in every process, and
// the call keeps it to its end, pauses included: threads of one program and programs
// on one computer never interleave their calls of the same library, nor lose one
// another's read-modify-writes. Two locks, taken in this order and given back in the
// reverse:
//   1. the library's machine-wide lock, for the whole call;
//   2. the shared bus mutex (bus_mutex.hpp, Windows): other vendors' tools on the
//      same bus, taken by the first bound check too, but given back across each pause
//      so that those tools are not kept off the bus while nothing happens on it.
// Both waits are bounded, so nothing can block for good. The binding itself (bind())
// needs neither: it is guarded by a lock of the process of its own, taken only while
// a binding is made or released.
//
// When the machine-wide lock or the bus cannot be had in time, every further bound
// check of the call fails, exactly as when the driver cannot be bound: reads answer
// their failure value and nothing is written.
//
// All members but bind(), bound() and release() are for the thread inside a call.
#pragma once

#include <atomic>
#include <cstdint>

#include "bus_mutex.hpp"
#include "machine_lock.hpp"
#include "platform.hpp"

namespace quarnel {

// How a pause between two bursts of accesses is waited. Not exported: a test or
// fuzzing program that builds these sources points it at a wait of its own, so the
// board's 500 ms commit pause does not set the pace of thousands of calls.
using PauseFn = void (*)(std::uint32_t ms);
inline constinit PauseFn pause_wait = &platform::sleep_ms;

// Whether a call's machine-wide lock is to be refused as if another program kept it
// past its wait. Not exported, null in the delivered libraries: a fuzzing or test
// program that builds these sources reaches the refused paths with it, without
// waiting seconds for a held lock.
using RefusalFn = bool (*)();
inline constinit RefusalFn lock_refusal = nullptr;

class PortDriver;

namespace call_state {
// The call the thread is in, of this library (every library has its own copy of this
// code), and the binding the thread last asked the driver about, with its answer.
struct Call {
  bool holds = false;    // the machine-wide lock is the call's
  bool refused = false;  // the lock or the bus was refused: every bound check fails
};
struct Checked {
  std::uint64_t binding = 0;
  bool allowed = false;
};
extern thread_local Call t_call QUARNEL_FAST_TLS;
extern thread_local Checked t_checked QUARNEL_FAST_TLS;
}  // namespace call_state

// What a library does when it takes its machine-wide lock and finds it marked: the
// call that held it last began a sequence that must be finished and did not finish
// it (it was killed, or the bus never came back). Runs inside the bound check, with
// the machine-wide lock held.
using FinishFn = void (*)(PortDriver& driver);

class PortDriver {
 public:
  constexpr PortDriver() = default;  // no shared bus, no machine-wide lock
  constexpr PortDriver(const SharedBus& bus, const MachineLockSpec& lock, FinishFn finish = nullptr)
      : bus_(bus), machine_(lock), finish_(finish) {}
  PortDriver(const PortDriver&) = delete;
  PortDriver& operator=(const PortDriver&) = delete;

  // The binding alone: go on when bound, otherwise make one binding attempt and note
  // its success. False means the driver cannot be bound now, or (where the system
  // grants port access per thread) not for the calling thread. Takes no lock when
  // the binding is made.
  bool bind() { return bound_for_this_thread() ? call_state::t_checked.allowed : bind_slowly(); }

  // The bound check before every access: the binding, then the machine-wide lock and
  // the bus for this call (taking them if the call does not hold them yet). False
  // means the caller abandons the current step: the driver cannot be bound now, or
  // another program kept the lock or the bus; in the latter case every later bound
  // check of the call fails too. The usual case, bound and the lock free or already
  // the call's, is decided here, inline.
  bool bound_check() {
    call_state::Call& call = call_state::t_call;
    if (!call.refused && bound_for_this_thread() && call_state::t_checked.allowed && bus_.held()) {
      if (call.holds) return true;
      if (lock_refusal == nullptr && machine_.take_if_free()) {
        call.holds = true;
        if (!machine_.marked() && bound_for_this_thread()) return true;
        return check_after_taking();
      }
    }
    return bound_check(bus_.wait_ms());
  }

  // The same with a longer wait for the bus, for the step that finishes a sequence
  // the board has already begun (the 0x55 of a commit): other programs' holds that a
  // new call would give up on are outwaited.
  bool bound_check_finishing() { return bound_check(bus_.finishing_wait_ms()); }

  // A pause between two bursts: the bus mutex is given back for its length, so other
  // programs are not kept off the bus while nothing happens on it, and taken again by
  // the next bound check. The machine-wide lock stays held: the call goes on after
  // the pause, and no other call of the library may come in between.
  void pause(std::uint32_t ms) {
    bus_.release();
    pause_wait(ms);
  }

  // The mark of the machine-wide lock (MachineLock::mark): set while a begun sequence
  // waits for its last step.
  void mark_unfinished(bool on) { machine_.mark(on); }

  // The end of an exported call: gives the bus and the machine-wide lock back, and
  // the next call starts anew.
  void end_call();

  // Library_Release: waits for the library's calls to end (the machine-wide lock),
  // then unloads the driver library, forgets the binding and closes the bus mutex.
  // While another program's call holds the lock past its wait, nothing is released.
  void release();

  bool bound() const { return bound_.load(std::memory_order_acquire) != 0; }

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

  // The entries, written only while no binding is published (bound_ 0) and under
  // binding_lock_; read by calls after they saw bound_ 1.
  struct Binding {
    platform::Module module = nullptr;
    Out32Fn out32 = nullptr;
    Inp32Fn inp32 = nullptr;
    QueryFn is_driver_open = nullptr;
    QueryFn is_xp64_bit = nullptr;  // looked up and kept, never called
  };

  bool bound_for_this_thread() const {
    return bound_.load(std::memory_order_acquire) != 0 &&
           call_state::t_checked.binding == generation_.load(std::memory_order_relaxed);
  }
  bool attempt();
  bool bind_slowly();
  bool bound_check(std::uint32_t bus_wait_ms);
  bool take_machine_lock();
  bool check_after_taking();

  Binding binding_{};
  std::atomic<std::uint8_t> bound_{0};  // the bound flag: 1 publishes binding_
  std::atomic<std::uint64_t> generation_{0};  // of the binding: which one a thread was checked for
  platform::Lock binding_lock_{};
  BusMutex bus_{};                // used by the machine-wide lock's holder only
  MachineLock machine_{};
  FinishFn finish_ = nullptr;
};

// One exported call: the machine-wide lock and the bus mutex that its bound checks
// take are given back when it ends.
class Hold {
 public:
  explicit Hold(PortDriver& driver) : driver_(driver) {}
  ~Hold() { driver_.end_call(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  PortDriver& driver_;
};

// Runs fn(driver) as one call and returns its result: the body of every exported
// function that touches the hardware.
template <class Fn>
decltype(auto) exclusive(PortDriver& driver, Fn&& fn) {
  Hold hold(driver);
  return fn(driver);
}

}  // namespace quarnel
