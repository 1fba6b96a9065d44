// The accelerometer library's exports: the frame, and each accelerometer function as
// its checks followed by one SMBus transfer.
#include <cstdint>

#include "QUARNEL_Gsensor.h"
#include "accelerometer.hpp"
#include "library.hpp"
#include "smbus.hpp"

using namespace quarnel::gsensor;
using quarnel::PortDriver;
using smbus::Protocol;

namespace {

constexpr int kVersionMajor = 1;
constexpr int kVersionMinor = 2;

// An axis sample: two's complement, low byte first.
constexpr short join(std::uint8_t low, std::uint8_t high) {
  return static_cast<short>(static_cast<std::uint16_t>((high << 8) | low));
}
static_assert(join(0x10, 0xFF) == -240 && join(0x00, 0x01) == 256);

int read_axis(std::uint8_t low_register, short* value) {
  return locked([=](PortDriver& d) {
    if (!d.bind()) return result::kNotBound;
    if (value == nullptr) return result::kRefused;
    const smbus::Outcome o = smbus::transfer(d, {Protocol::kReadWord, low_register});
    if (o.result == result::kDone) *value = join(o.data0, o.data1);
    return o.result;
  });
}

}  // namespace

extern "C" {

int Library_Initial(void) { return quarnel::library_initial(driver); }

void Library_Release(void) { quarnel::library_release(driver); }

void Get_DLL_Version(int* major, int* minor) {
  quarnel::store_version(major, minor, kVersionMajor, kVersionMinor);
}

// The only call that clears the whole status register first: it is the one made once
// at start-up, when whatever the controller holds is left over from before.
int InitAccelerometer(void) {
  return locked([](PortDriver& d) {
    if (!d.bind()) return result::kNotBound;
    return smbus::transfer(d, {Protocol::kWriteByte, kPowerMode, kPowerModeMeasure, true}).result;
  });
}

int G_Sensor_Read(unsigned char reg, unsigned char* value) {
  return locked([=](PortDriver& d) {
    if (!d.bind()) return result::kNotBound;
    if (!may_read(reg) || value == nullptr) return result::kRefused;
    const smbus::Outcome o = smbus::transfer(d, {Protocol::kReadByte, reg});
    if (o.result == result::kDone) *value = o.data0;
    return o.result;
  });
}

int G_Sensor_Write(unsigned char reg, unsigned char value) {
  return locked([=](PortDriver& d) {
    if (!d.bind()) return result::kNotBound;
    if (!may_write(reg)) return result::kRefused;
    return smbus::transfer(d, {Protocol::kWriteByte, reg, value}).result;
  });
}

int G_Sensor_X_Axis(short* value) { return read_axis(kAxisX, value); }
int G_Sensor_Y_Axis(short* value) { return read_axis(kAxisY, value); }
int G_Sensor_Z_Axis(short* value) { return read_axis(kAxisZ, value); }

}  // extern "C"
