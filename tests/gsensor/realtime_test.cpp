// The one time-out run on the real clock, through the library as shipped: a
// controller that stays busy is given up on after 1000 ms.
#include <chrono>

#include "gsensor_fixture.hpp"

namespace quarnel::test {
namespace {

using RealClock = GsensorTest;

TEST_F(RealClock, BusyControllerIsGivenUpOnAfterOneSecond) {
  VBoard_SetSmbusFaults(VBOARD_SMBUS_BUSY_STUCK);
  short value = kAxisUntouched;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(G_Sensor_Z_Axis(&value), -2);
  // The library counts whole milliseconds: its second may end up to a tick early.
  EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(999));
  EXPECT_EQ(value, kAxisUntouched);
  EXPECT_EQ(VBoard_SmbusTransfers(), 0u);
  EXPECT_EQ(accesses(), Accesses{"R E000 01"});  // the most recent polls the trace holds
}

}  // namespace
}  // namespace quarnel::test
