#include "port_driver.hpp"

#include <atomic>

namespace quarnel {

namespace {

// Each successful binding gets a number of its own, so that a thread's port-access
// check (thread_may_access) is made again for a new binding.
std::atomic<std::uint64_t> g_bindings{0};

#if !defined(_WIN32)
// The binding a thread last asked the driver about, and its answer. Read on every
// call: the initial-exec model makes that one load from the thread's block instead of
// a call into the dynamic loader (two words of the static TLS reserve, which the
// loader keeps for libraries loaded at run time).
#define QUARNEL_FAST_TLS __attribute__((tls_model("initial-exec")))
thread_local std::uint64_t t_checked QUARNEL_FAST_TLS = 0;
thread_local bool t_allowed QUARNEL_FAST_TLS = false;
#endif

template <class Fn>
Fn entry(platform::Module module, const char* name) {
  return reinterpret_cast<Fn>(platform::lookup(module, name));
}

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
  generation_ = ++g_bindings;
  return true;
}

#if defined(_WIN32)
// A Windows port-I/O driver serves the whole process once it is open.
bool PortDriver::thread_may_access() { return true; }
#else
// Linux grants port access per thread (ioperm): the driver's answer at binding time
// holds for the binding thread and the threads it starts afterwards, not for the
// others. So each further thread asks the driver once per binding; a thread it
// refuses gets the failure results instead of reading the 0xFF of a port it may not
// reach, and the binding stays good for the threads that may.
bool PortDriver::thread_may_access() {
  if (t_checked != generation_) {
    t_allowed = binding_.is_driver_open() != 0;
    t_checked = generation_;
  }
  return t_allowed;
}
#endif

bool PortDriver::bind() {
  if (binding_.bound == 0) {
    if (!attempt()) return false;
    binding_.bound = 1;
#if !defined(_WIN32)
    // The binding attempt has just asked the driver, on this thread.
    t_checked = generation_;
    t_allowed = true;
#endif
    return true;
  }
  return thread_may_access();
}

bool PortDriver::bound_check(std::uint32_t bus_wait_ms) {
  if (refused_) return false;
  if (!bind()) return false;
  if (!machine_.held() && !take_machine_lock()) {
    refused_ = true;
    return false;
  }
  if (bus_.held() || bus_.acquire(bus_wait_ms)) return true;
  refused_ = true;
  return false;
}

// The machine-wide lock of the call. A mark on it means that the call that held it
// last left a sequence unfinished: it was killed between the two writes of a commit,
// or the bus never came back for the second. The library finishes it first, so the
// board is never left half way for a new sequence to begin on.
bool PortDriver::take_machine_lock() {
  const MachineLock::Taken taken = machine_.take();
  if (taken == MachineLock::Taken::kTimedOut || taken == MachineLock::Taken::kUnavailable) {
    return false;
  }
  if (finish_ != nullptr && machine_.marked()) finish_(*this);
  return !refused_;
}

void PortDriver::release() {
  if (binding_.module != nullptr) platform::unload(binding_.module);
  binding_ = Binding{};
  bus_.close();
  machine_.close();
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

int library_initial(PortDriver& driver) {
  return exclusive(driver, [](PortDriver& d) { return d.bind() ? 1 : 0; });
}

void library_release(PortDriver& driver) {
  exclusive(driver, [](PortDriver& d) { d.release(); });
}

void store_version(int* major, int* minor, int major_value, int minor_value) {
  if (major != nullptr) *major = major_value;
  if (minor != nullptr) *minor = minor_value;
}

}  // namespace quarnel
