// The accelerometer library's driver and its exports: each accelerometer function as
// its checks followed by one SMBus transfer.
#include <cstdint>

#include "QUARNEL_Gsensor.h"
#include "accelerometer.hpp"
#include "library.hpp"
#include "smbus.hpp"

using namespace quarnel::gsensor;
using quarnel::locked;
using quarnel::PortDriver;
using smbus::Protocol;

namespace quarnel {

// The accelerometer is reached through the SMBus, whose mutex other programs hold
// around their own transfers; it is taken by the transfer's first bound check
// (smbus::transfer), not by the exports' binding check, so a call refused for its
// arguments never waits for the bus.
//
// The machine-wide lock makes one transfer atomic against every other program's use
// of this library. Its longest legitimate call waits 2 s for the SMBus mutex, 1 s for
// an idle controller, 5 s for the transfer and 1 s for its done bit: 9 s. Ten seconds
// outwait it.
constexpr MachineLockSpec kMachineLock{"QUARNEL_Gsensor", 10000};
constinit PortDriver library_driver{kSmbusBus, kMachineLock};

}  // namespace quarnel

namespace {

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
