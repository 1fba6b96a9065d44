#include "port_driver.hpp"

namespace quarnel {

namespace {

// Each successful binding gets a number of its own, so that a thread's port-access
// check (bind_slowly) is made again for a new binding.
std::atomic<std::uint64_t> g_bindings{0};

}  // namespace

namespace call_state {
thread_local Call t_call QUARNEL_FAST_TLS;
thread_local Checked t_checked QUARNEL_FAST_TLS;
}  // namespace call_state

namespace {

using call_state::Call;
using call_state::t_call;
using call_state::t_checked;

template <class Fn>
Fn entry(platform::Module module, const char* name) {
  return reinterpret_cast<Fn>(platform::lookup(module, name));
}

class Guard {
 public:
  explicit Guard(platform::Lock& lock) : lock_(lock) { lock_.lock(); }
  ~Guard() { lock_.unlock(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  platform::Lock& lock_;
};

}  // namespace

// One binding attempt. It loads the driver library, looks up its four entries and
// asks whether the driver is open. A library that lacks one of the three entries the
// kit calls is not a usable driver. Whenever the attempt fails after the library was
// loaded, the library is unloaded again, so failed attempts hold no reference to it
// and the next attempt starts from the beginning.
bool PortDriver::attempt() {
  Binding b;
  b.module = platform::load_driver();
  if (b.module == nullptr) return false;
  b.out32 = entry<Out32Fn>(b.module, "Out32");
  b.inp32 = entry<Inp32Fn>(b.module, "Inp32");
  b.is_driver_open = entry<QueryFn>(b.module, "IsInpOutDriverOpen");
  b.is_xp64_bit = entry<QueryFn>(b.module, "IsXP64Bit");
  if (b.out32 == nullptr || b.inp32 == nullptr || b.is_driver_open == nullptr ||
      b.is_driver_open() == 0) {
    platform::unload(b.module);
    return false;
  }
  binding_ = b;
  generation_.store(++g_bindings, std::memory_order_relaxed);
  return true;
}

// A binding attempt, or a thread new to the binding. A Windows port-I/O driver serves
// the whole process once it is open. Linux grants port access per thread (ioperm):
// each further thread asks the driver once per binding, and a thread it refuses gets
// the failure results instead of reading the 0xFF of a port it may not reach, while
// the binding stays good for the threads that may.
bool PortDriver::bind_slowly() {
  const Guard guard(binding_lock_);
  if (bound_.load(std::memory_order_relaxed) == 0) {
    if (!attempt()) return false;
    bound_.store(1, std::memory_order_release);
    t_checked.allowed = true;  // the attempt has just asked the driver, on this thread
  } else {
#if defined(_WIN32)
    t_checked.allowed = true;
#else
    t_checked.allowed = binding_.is_driver_open() != 0;
#endif
  }
  t_checked.binding = generation_.load(std::memory_order_relaxed);
  return t_checked.allowed;
}

// A call without a driver fails at once, without waiting for the lock; once it holds
// the lock it checks the binding again, as Library_Release may have come between.
bool PortDriver::bound_check(std::uint32_t bus_wait_ms) {
  Call& call = t_call;
  if (call.refused) return false;
  if (!call.holds) {
    if (!bind()) return false;
    if (!take_machine_lock()) {
      call.refused = true;
      return false;
    }
  }
  if (!bind()) return false;
  if (bus_.held() || bus_.acquire(bus_wait_ms)) return true;
  call.refused = true;
  return false;
}

// The machine-wide lock of the call. A mark on it means that the call that held it
// last left a sequence unfinished: it was killed between the two writes of a commit,
// or the bus never came back for the second. The library finishes it first, so the
// board is never left half way for a new sequence to begin on.
bool PortDriver::take_machine_lock() {
  if (lock_refusal != nullptr && lock_refusal()) return false;
  const MachineLock::Taken taken = machine_.take();
  if (taken == MachineLock::Taken::kTimedOut || taken == MachineLock::Taken::kUnavailable) {
    return false;
  }
  t_call.holds = true;
  if (finish_ != nullptr && machine_.marked()) finish_(*this);
  return !t_call.refused;
}

// The inline bound check has just taken the lock and found it marked, or the binding
// changed before it got it.
bool PortDriver::check_after_taking() {
  if (finish_ != nullptr && machine_.marked()) finish_(*this);
  return bound_check(bus_.wait_ms());
}

void PortDriver::end_call() {
  Call& call = t_call;
  if (call.holds) {
    bus_.release();
    machine_.give();
  }
  call = Call{};
}

// The driver library may be unloaded only while no call uses it: calls use it while
// they hold the machine-wide lock, and bind anew under binding_lock_. When another
// program keeps the lock past its wait, a call of this program may take it any moment
// after; the binding then stays as it is. When the lock cannot be opened at all, no
// call ever reaches the driver.
//
// Lock order: the machine-wide lock, then binding_lock_, as in a call that binds anew.
void PortDriver::release() {
  const MachineLock::Taken taken = machine_.take();
  if (taken == MachineLock::Taken::kTimedOut) return;
  const Guard guard(binding_lock_);
  if (binding_.module != nullptr) platform::unload(binding_.module);
  binding_ = Binding{};
  bound_.store(0, std::memory_order_release);
  bus_.close();
  if (taken != MachineLock::Taken::kUnavailable) machine_.give();
}

// Ports travel to the driver as 16-bit patterns in a signed parameter: ports at or
// above 0x8000 go as negative values. Only the low byte of a read is used.
std::uint8_t PortDriver::in(std::uint16_t port) const {
  const auto word = static_cast<std::uint16_t>(binding_.inp32(static_cast<short>(port)));
  return static_cast<std::uint8_t>(word & 0xFFu);
}

std::int16_t PortDriver::in_word(std::uint16_t port) const {
  return binding_.inp32(static_cast<short>(port));
}

void PortDriver::out(std::uint16_t port, std::uint8_t value) const {
  binding_.out32(static_cast<short>(port), static_cast<short>(value));
}

}  // namespace quarnel
