// The time-outs of one second run on the real clock, through the library as shipped:
// a controller that stays busy is given up on after 1000 ms, and one that never sets
// done is waited for 1000 ms after busy cleared.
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

// The transfer ends at once without done: the call answers 1 a little over a second
// later, with the data the controller holds, well before the transfer's 5 s time-out.
TEST_F(RealClock, MissingDoneIsWaitedForOneSecond) {
  VBoard_SetSmbusFaults(VBOARD_SMBUS_NO_DONE);
  VBoard_SetAxes(0, 0, -77);
  short value = kAxisUntouched;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(G_Sensor_Z_Axis(&value), 1);
  const auto spent = std::chrono::steady_clock::now() - begin;
  EXPECT_GE(spent, std::chrono::milliseconds(999));
  EXPECT_LT(spent, std::chrono::milliseconds(4000));
  EXPECT_EQ(value, -77);
}

}  // namespace
}  // namespace quarnel::test
