// The named mutexes that serialise this kit with other programs driving the same
// buses.
//
// Hardware monitors and other tools on the computer reach the same hardware: Super-I/O
// chips through index/data port pairs on the ISA/LPC bus, memory modules and sensors
// through the chipset's SMBus host controller. An index write of one program followed
// by another program's index write before the data access reads the wrong register,
// and two SMBus transfers set up at once corrupt each other. The programs agree on one
// system-wide named mutex per bus, held around each burst of accesses.
//
// Windows only: elsewhere there is no such convention, and BusMutex does nothing.
#pragma once

#include <cstdint>

namespace quarnel {

// A bus shared with other programs: the name of its mutex, how long a call waits for
// it before it gives up, and how long it waits to finish a sequence the hardware has
// already begun (which it must not leave half done if it can help it).
struct SharedBus {
  const wchar_t* mutex_name;
  std::uint32_t wait_ms;
  std::uint32_t finishing_wait_ms;
};

// The ISA/LPC bus: the board controller, CMOS and hardware monitor ports. Other
// programs hold it for a few index/data accesses (microseconds to milliseconds); a
// quarter of a second without getting it means a program that is stuck or holds it
// far longer than a burst, and the call is better failed than blocked.
//
// The 0x55 that ends a begun commit waits up to two seconds: a tool that holds the
// bus through a whole sensor sweep or a slow chip access takes it for far less, so
// only a stuck holder outlasts that. Should the bus never come, the 0x55 is not
// written and the call that next takes the library's machine-wide lock finishes the
// commit (the lock's mark says one is open).
inline constexpr wchar_t kIsaMutexName[] = L"Global\\Access_ISABUS.HTP.Method";
inline constexpr SharedBus kIsaBus{kIsaMutexName, 250, 2000};

// The SMBus: one transfer at 100 kHz takes under a millisecond, but the mutex is held
// over a whole transfer and its waits. A program of this kit holds it for up to the
// second it gives a busy controller before it gives up (-2); two seconds outwait such
// a holder, so a second program does not answer "busy" merely because the first was
// waiting for the controller.
inline constexpr wchar_t kSmbusMutexName[] = L"Global\\Access_SMBUS.HTP.Method";
inline constexpr SharedBus kSmbusBus{kSmbusMutexName, 2000, 2000};

// One library's use of a shared bus's mutex. The handle is opened on the first
// acquire and kept until close(); acquire and release run on the same thread, under
// the library's own lock (the lock order is: library lock, then bus mutex).
class BusMutex {
 public:
  constexpr BusMutex() = default;  // no shared bus: acquire always succeeds
  constexpr explicit BusMutex(const SharedBus& bus) : bus_(&bus) {}
  BusMutex(const BusMutex&) = delete;
  BusMutex& operator=(const BusMutex&) = delete;

  // Takes the mutex, waiting at most `wait_ms`. A mutex abandoned by a program that
  // ended while holding it is taken as well: the hardware holds no half-finished
  // state of ours, and the other program is gone. False when the mutex stayed held by
  // another program, or exists but may not be opened.
#if defined(_WIN32)
  bool acquire(std::uint32_t wait_ms);
  void release();
#else
  bool acquire(std::uint32_t) { return true; }
  void release() {}
#endif
  // The bus's waits; 0 where no bus is shared.
  std::uint32_t wait_ms() const { return bus_ != nullptr ? bus_->wait_ms : 0; }
  std::uint32_t finishing_wait_ms() const { return bus_ != nullptr ? bus_->finishing_wait_ms : 0; }
  // Releases if held and closes the handle.
#if defined(_WIN32)
  void close();
  bool held() const { return held_; }
#else
  void close() {}
  bool held() const { return true; }
#endif

 private:
  const SharedBus* bus_ = nullptr;
  [[maybe_unused]] void* handle_ = nullptr;
  [[maybe_unused]] bool held_ = false;
};

}  // namespace quarnel
