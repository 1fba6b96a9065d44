// The temperature library: its driver, and the system temperature read from the
// hardware monitor.
#include <cstdint>

#include "QUARNEL_TempMon.h"
#include "library.hpp"

namespace quarnel {

// The hardware monitor's index/data pair is on the ISA/LPC bus, which hardware
// monitors of other programs read through the same pair. A reading's longest
// legitimate call waits 250 ms for the bus; the machine-wide lock's wait of one
// second outlasts it.
constexpr MachineLockSpec kMachineLock{"QUARNEL_TempMon", 1000};
constinit PortDriver library_driver{kIsaBus, kMachineLock};

namespace tempmon {
namespace {

constexpr std::uint16_t kIndexPort = 0xA35;
constexpr std::uint16_t kDataPort = 0xA36;
constexpr std::uint8_t kSysTempRegister = 0x29;

// What a temperature read answers when the driver cannot be bound; callers compare
// against it.
constexpr int kNotBound = 0x80;

}  // namespace
}  // namespace tempmon
}  // namespace quarnel

using namespace quarnel::tempmon;

extern "C" {

// The index is written at every call: another program may have selected a different
// monitor register since. The monitor answers at once, so there is no wait. The ISA
// bus mutex, taken by the first bound check, keeps other programs from moving the
// index between the write and the read.
int TempMon_GetSysTemp(void) {
  return quarnel::locked([](quarnel::PortDriver& d) {
    if (!d.bound_check()) return kNotBound;
    d.out(kIndexPort, kSysTempRegister);
    if (!d.bound_check()) return kNotBound;
    // The driver's result as it comes, widened with its sign: the monitor's byte,
    // 0..255, from a driver that returns it zero-extended.
    return static_cast<int>(d.in_word(kDataPort));
  });
}

}  // extern "C"
