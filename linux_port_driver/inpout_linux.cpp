// The port-I/O driver for Linux on the real board: the driver entries the kit's
// libraries bind to, served by the processor's port instructions after the kernel has
// granted access with ioperm().
//
// Access is asked for exactly the kit's port ranges and nothing else is ever touched:
// an access outside them is dropped (a read answers 0xFF, as a port nobody decodes).
// The kernel grants port access per thread, so each thread asks once before its
// first access. Where the kernel refuses (no root or CAP_SYS_RAWIO, a locked-down
// kernel), the driver reports "not open" and touches no port.
//
// A thread also inherits the access of the thread that started it. A program that
// gave up its privileges after its main thread was granted access (as services do)
// starts threads that hold access but whose own request is refused; such a thread
// must go on working. When the request is refused, the driver therefore tries one
// harmless read (the board status register) with the processor's fault caught: a
// thread without access faults, and is refused; one with access reads.
#include <setjmp.h>
#include <signal.h>
#include <sys/io.h>

#include <atomic>
#include <cstdint>
#include <iterator>
#include <mutex>

#define INPOUT_API extern "C" __attribute__((visibility("default")))

namespace {

struct Range {
  std::uint16_t first;
  std::uint16_t count;
};

// CMOS index/data, hardware monitor index/data, board controller, SMBus host.
constexpr Range kRanges[] = {{0x70, 2}, {0xA35, 2}, {0xED1, 0xEEF - 0xED1 + 1}, {0xE000, 7}};

bool in_ranges(std::uint16_t port) {
  for (const Range& r : kRanges) {
    if (port >= r.first && port - r.first < r.count) return true;
  }
  return false;
}

// The board status register: reading it changes nothing on the board.
constexpr std::uint16_t kProbePort = 0xEE0;

thread_local sigjmp_buf* t_probe = nullptr;
struct sigaction g_previous_fault_action {};

// While a probe runs, a fault of the probing thread ends the probe. A fault of any
// other thread is not ours: the previous action is put back and the faulting
// instruction, run again, meets it.
void on_fault(int, siginfo_t*, void*) {
  if (t_probe != nullptr) siglongjmp(*t_probe, 1);
  sigaction(SIGSEGV, &g_previous_fault_action, nullptr);
}

// Whether this thread can already reach the kit's ports (inherited from the thread
// that started it). The signal action is process-wide, so probes take turns.
bool has_inherited_access() {
  static std::mutex probes;
  const std::lock_guard<std::mutex> one_at_a_time(probes);
  struct sigaction ours {};
  ours.sa_sigaction = &on_fault;
  ours.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&ours.sa_mask);
  if (sigaction(SIGSEGV, &ours, &g_previous_fault_action) != 0) return false;
  sigjmp_buf jump;
  volatile bool reached = false;
  if (sigsetjmp(jump, 1) == 0) {
    t_probe = &jump;
    // The port instruction touches no memory the compiler knows of: the fences keep
    // the handler's view of t_probe in order around it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    static_cast<void>(inb(kProbePort));
    std::atomic_signal_fence(std::memory_order_seq_cst);
    reached = true;
  }
  t_probe = nullptr;
  sigaction(SIGSEGV, &g_previous_fault_action, nullptr);
  return reached;
}

// Asks for the ranges for the calling thread; on any refusal gives back what this
// request granted, so a thread holds all of them or none. A refused thread that
// already holds access from the thread that started it keeps it: nothing it holds
// is given back then, and it counts as granted.
bool grant() {
  std::size_t granted = 0;
  for (const Range& r : kRanges) {
    if (ioperm(r.first, r.count, 1) != 0) break;
    ++granted;
  }
  if (granted == std::size(kRanges)) return true;
  if (has_inherited_access()) return true;
  for (std::size_t i = 0; i < granted; ++i) ioperm(kRanges[i].first, kRanges[i].count, 0);
  return false;
}

enum class Access { unknown, granted, refused };
thread_local Access t_access = Access::unknown;

bool permitted(std::uint16_t port) {
  if (!in_ranges(port)) return false;
  if (t_access == Access::unknown) t_access = grant() ? Access::granted : Access::refused;
  return t_access == Access::granted;
}

}  // namespace

INPOUT_API void Out32(short port, short value) {
  const auto p = static_cast<std::uint16_t>(port);
  if (permitted(p)) outb(static_cast<unsigned char>(value & 0xFF), p);
}

INPOUT_API short Inp32(short port) {
  const auto p = static_cast<std::uint16_t>(port);
  return static_cast<short>(permitted(p) ? inb(p) : 0xFF);
}

// Open when the kernel grants the calling thread the kit's ports.
INPOUT_API int IsInpOutDriverOpen(void) {
  if (t_access != Access::granted) t_access = grant() ? Access::granted : Access::refused;
  return t_access == Access::granted ? 1 : 0;
}

INPOUT_API int IsXP64Bit(void) { return sizeof(void*) == 8 ? 1 : 0; }
