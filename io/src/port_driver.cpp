#include "port_driver.hpp"

namespace quarnel {

namespace {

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
  return true;
}

bool PortDriver::bind() {
  if (binding_.bound != 0) return true;
  if (!attempt()) return false;
  binding_.bound = 1;
  return true;
}

void PortDriver::release() {
  if (binding_.module != nullptr) platform::unload(binding_.module);
  binding_ = Binding{};
  bus_.close();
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
