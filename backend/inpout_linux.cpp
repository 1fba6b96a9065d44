// The port-I/O driver for Linux on the real board: the driver entries the kit's
// libraries bind to, served by the processor's port instructions after the kernel has
// granted access with ioperm().
//
// Access is asked for exactly the kit's port ranges and nothing else is ever touched:
// an access outside them is dropped (a read answers 0xFF, as a port nobody decodes).
// The kernel grants port access per thread, so each thread asks once before its
// first access. Where the kernel refuses (no root or CAP_SYS_RAWIO, a locked-down
// kernel), the driver reports "not open" and touches no port.
#include <sys/io.h>

#include <cstdint>
#include <iterator>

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

// Asks for the ranges for the calling thread; on any refusal gives back what was
// granted, so a thread holds all of them or none.
bool grant() {
  std::size_t granted = 0;
  for (const Range& r : kRanges) {
    if (ioperm(r.first, r.count, 1) != 0) break;
    ++granted;
  }
  if (granted == std::size(kRanges)) return true;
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
