// The waits of the accelerometer library on a clock of the test's own: the library's
// sources are built into this program, whose clock advances a set step per reading,
// so every time-out runs at once and to the exact poll, also across the clock's
// wrap-around.
#include <chrono>

#include "clock.hpp"
#include "gsensor_fixture.hpp"

namespace quarnel::test {
namespace {

// Each reading returns the current time, then the time advances by `step`, except
// for the first `still` readings. A wait that never ends on its own (a fault of the
// library) ends after a runaway number of readings with a time-out instead of
// hanging the test. With `real_ns` set, each reading also lets that much real time
// pass, for a board whose own behaviour runs on the real clock.
struct FakeClock {
  static inline std::uint32_t now = 0;
  static inline std::uint32_t step = 0;
  static inline std::uint64_t still = 0;
  static inline std::uint64_t readings = 0;
  static inline std::int64_t real_ns = 0;
  // Called once, at reading number `act_at`: a change of the board at a set time.
  static inline std::uint64_t act_at = 0;
  static inline void (*act)() = nullptr;

  static std::uint32_t read() {
    if (real_ns > 0) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(real_ns);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    const std::uint32_t t = now;
    ++readings;
    if (act != nullptr && readings == act_at) act();
    if (readings > 10'000'000) {
      now += 1000;
    } else if (readings > still) {
      now += step;
    }
    return t;
  }

  static void set(std::uint32_t start, std::uint32_t per_reading, std::uint64_t still_readings = 0) {
    now = start;
    step = per_reading;
    still = still_readings;
    readings = 0;
    real_ns = 0;
    act_at = 0;
    act = nullptr;
  }
};

constexpr std::uint32_t kNearWrap = 0xFFFFFFFFu - 505u;

class Timeouts : public GsensorTest {
 protected:
  void SetUp() override {
    GsensorTest::SetUp();
    FakeClock::set(0, 0);
    gsensor::clock_ms = &FakeClock::read;
    VBoard_SetSmbusClockHz(0);  // transfers end at once: the fake clock alone sets the pace
  }
  void TearDown() override {
    gsensor::clock_ms = &gsensor::monotonic_ms;
    GsensorTest::TearDown();
  }

  static void expect_outputs_untouched() {
    EXPECT_EQ(g_byte, kByteUntouched);
    EXPECT_EQ(g_axis, kAxisUntouched);
  }
};

// -2: the controller stays busy; only status reads, 1000 ms of them at 10 ms each,
// nothing written but InitAccelerometer's clear.
TEST_F(Timeouts, BusyControllerGivesUpAfter1000msAndSendsNothing) {
  VBoard_SetSmbusFaults(VBOARD_SMBUS_BUSY_STUCK);
  for (const std::uint32_t start : {0u, kNearWrap}) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(::testing::Message() << op.name << ", clock from " << start);
      VBoard_TraceClear();
      FakeClock::set(start, 10);
      EXPECT_EQ(op.call(), -2);
      EXPECT_EQ(count_of("R E000 01"), 100u);
      const bool init = op.name == std::string("InitAccelerometer");
      const Accesses expected =
          init ? Accesses{"W E000 FF", "R E000 01"} : Accesses{"R E000 01"};
      EXPECT_EQ(accesses(), expected);
      EXPECT_EQ(VBoard_SmbusTransfers(), 0u);
      expect_outputs_untouched();
    }
  }
}

// The time is tested before the busy bit: a poll made once the time is up is a
// time-out even when it finds the controller idle.
TEST_F(Timeouts, PollAtTheTimeLimitCountsAsTimeOut) {
  struct Case {
    std::uint32_t step;
    int result;
  };
  for (const Case c : {Case{999, 1}, Case{1000, -2}}) {
    SCOPED_TRACE(c.step);
    VBoard_TraceClear();
    FakeClock::set(0, c.step);
    EXPECT_EQ(G_Sensor_X_Axis(&g_axis), c.result);
    if (c.result == -2) {
      EXPECT_EQ(accesses(), Accesses{"R E000 00"});
    }
  }
}

// -3: the transfer starts and never ends; after 5000 ms of polls the call gives up
// without reading data and without waiting for or clearing done.
TEST_F(Timeouts, UnfinishedTransferGivesUpAfter5000ms) {
  for (const std::uint32_t start : {0u, kNearWrap}) {
    for (const Operation& op : kOperations) {
      SCOPED_TRACE(::testing::Message() << op.name << ", clock from " << start);
      VBoard_SetSmbusFaults(VBOARD_SMBUS_NEVER_FINISHES);
      VBoard_TraceClear();
      const std::uint32_t transfers = VBoard_SmbusTransfers();
      FakeClock::set(start, 10);
      EXPECT_EQ(op.call(), -3);
      EXPECT_EQ(count_of("R E000 01"), 500u);
      const Accesses all = accesses();
      ASSERT_FALSE(all.empty());
      EXPECT_EQ(all.back().rfind("W E002 ", 0), 0u) << testing::PrintToString(all);
      EXPECT_EQ(VBoard_SmbusTransfers(), transfers + 1);
      expect_outputs_untouched();

      // Once the controller lets the transfer end, the next call goes through.
      VBoard_SetSmbusFaults(0);
      FakeClock::set(0, 0);
      EXPECT_EQ(op.call(), 1);
      g_byte = kByteUntouched;
      g_axis = kAxisUntouched;
    }
  }
}

// A transfer given up on (-3) that later ends with an error leaves its error bit;
// the next call clears it before its own transfer and succeeds.
TEST_F(Timeouts, LateErrorOfAnAbandonedTransferIsClearedByTheNextCall) {
  VBoard_SetSmbusFaults(VBOARD_SMBUS_NEVER_FINISHES | VBOARD_SMBUS_BUS_ERROR);
  FakeClock::set(0, 10);
  ASSERT_EQ(G_Sensor_X_Axis(&g_axis), -3);
  VBoard_SetSmbusFaults(VBOARD_SMBUS_BUS_ERROR);  // it ends now, with a bus error
  VBoard_SetSmbusFaults(0);
  VBoard_TraceClear();
  VBoard_SetAxes(-5, 0, 0);
  EXPECT_EQ(G_Sensor_X_Axis(&g_axis), 1);
  EXPECT_EQ(g_axis, -5);
  const Accesses all = accesses();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(Accesses(all.begin(), all.begin() + 3), (Accesses{"R E000 0A", "W E000 0A", "W E004 3B"}));
}

// A controller that sets busy only a while after the start: the first polls find it
// idle, with neither done nor an error bit. The call waits on for the done bit and
// only then reads the data, within the transfer's time-out. The fake clock stands
// still, so only the board's own time ends the wait.
TEST_F(Timeouts, LateBusyIsWaitedForUntilDone) {
  VBoard_SetSmbusStartDelayNs(20'000'000);
  VBoard_SetRegister(0xE005, 0x11);
  VBoard_SetRegister(0xE006, 0x22);
  VBoard_SetAxes(-300, 0, 0);
  EXPECT_EQ(G_Sensor_X_Axis(&g_axis), 1);
  EXPECT_EQ(g_axis, -300);
  const Accesses all = accesses();
  ASSERT_GE(all.size(), 5u);
  EXPECT_EQ(Accesses(all.end() - 5, all.end()),
            (Accesses{"R E000 02", "R E005 D4", "R E006 FE", "R E000 02", "W E000 02"}));
  EXPECT_GE(count_of("R E000 00"), 2u);  // idle before, and idle after the start
}

// A done bit left over from an earlier transfer, and a controller that sets busy a
// moment after the start: the leftover bit must not pass for this transfer's end.
TEST_F(Timeouts, LeftoverDoneBitIsNotTakenForTheEndOfALateTransfer) {
  VBoard_SetSmbusStartDelayNs(20'000'000);
  VBoard_SetRegister(0xE000, 0x02);
  VBoard_SetRegister(0xE005, 0x11);
  VBoard_SetRegister(0xE006, 0x22);
  VBoard_SetAxes(-300, 0, 0);
  EXPECT_EQ(G_Sensor_X_Axis(&g_axis), 1);
  EXPECT_EQ(g_axis, -300);
  EXPECT_EQ(VBoard_GetRegister(0xE000), 0x00);
}

// A controller that sets busy late and then never finishes: the transfer has not
// ended when the time is up, so it is unfinished, and no data is read.
TEST_F(Timeouts, LateBusyThatNeverEndsIsUnfinished) {
  // Late: the board sets busy 50 us of real time after the start. The 1 s wait for
  // the outcome on the fake clock is about 100 readings, and each lets 1 us of real
  // time pass, so busy comes within the wait on a machine of any speed (without that,
  // a fast machine could finish all the readings before busy comes, and the transfer
  // would pass for one that never showed busy).
  VBoard_SetSmbusStartDelayNs(50'000);
  VBoard_SetSmbusFaults(VBOARD_SMBUS_NEVER_FINISHES);
  FakeClock::set(0, 10);
  FakeClock::real_ns = 1000;
  EXPECT_EQ(G_Sensor_X_Axis(&g_axis), -3);
  expect_outputs_untouched();
  EXPECT_EQ(count_of("R E005"), 0u);
}

// A late busy that ends with an error: the error is found, not the old data.
TEST_F(Timeouts, LateBusyEndingInAnErrorFails) {
  VBoard_SetSmbusStartDelayNs(20'000'000);
  VBoard_SetSmbusFaults(VBOARD_SMBUS_BUS_ERROR);
  EXPECT_EQ(G_Sensor_X_Axis(&g_axis), -4);
  expect_outputs_untouched();
  EXPECT_EQ(VBoard_GetRegister(0xE000), 0x00);
}

// A done bit that never comes: once busy clears, the call polls for done (or an error
// bit) until more than 1000 ms have passed, also across the clock's wrap-around; it
// then reads the data and returns 1, with no done wait after that. The idle waits
// before read the clock twice each and see no time pass.
TEST_F(Timeouts, MissingDoneIsAwaitedForOneSecondAfterBusyCleared) {
  struct Case {
    std::uint32_t fault;
    std::uint32_t start;
    std::uint32_t step;
    size_t polls;  // status reads after the one that found busy clear
  };
  const Case cases[] = {
      {VBOARD_SMBUS_NO_DONE, 0, 10, 100},
      {VBOARD_SMBUS_NO_DONE, kNearWrap, 10, 100},
      {VBOARD_SMBUS_NO_DONE, 0, 500, 2},
      {VBOARD_SMBUS_NO_DONE, 0, 1000, 1},  // at 1000 ms it still polls
      {VBOARD_SMBUS_NO_DONE, 0, 1001, 0},
      {0, 0, 1000, 1},  // done is there: the done wait finds it on its first poll
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "fault " << c.fault << ", start " << c.start << ", step "
                                      << c.step);
    VBoard_Reset();
    VBoard_SetSmbusClockHz(0);
    VBoard_SetSmbusFaults(c.fault);
    VBoard_SetAxes(-300, 0, 0);
    FakeClock::set(c.start, c.step, 4);
    g_axis = kAxisUntouched;
    EXPECT_EQ(G_Sensor_X_Axis(&g_axis), 1);
    EXPECT_EQ(g_axis, -300);
    const bool done = c.fault == 0;
    const char* polled = done ? "R E000 02" : "R E000 00";
    // The idle waits' reads: one before the transfer (00), one after it (as polled).
    EXPECT_EQ(count_of(polled), c.polls + (done ? 1u : 2u));
    EXPECT_EQ(count_of("W E000 02"), done ? 1u : 0u);
    const Accesses all = accesses();
    EXPECT_EQ(all.back(), done ? "W E000 02" : "R E006 FE") << testing::PrintToString(all);
  }
}

// A controller that is busy for 3000 ms and then never sets done: the second of the
// done wait counts from when busy cleared, not from the start.
TEST_F(Timeouts, DoneWaitCountsFromWhenBusyCleared) {
  VBoard_SetSmbusFaults(VBOARD_SMBUS_NEVER_FINISHES | VBOARD_SMBUS_NO_DONE);
  FakeClock::set(0, 10);
  // The reading that gives 3000 ms ends the transfer, without done.
  FakeClock::act_at = 301;
  FakeClock::act = [] { VBoard_SetSmbusFaults(VBOARD_SMBUS_NO_DONE); };
  EXPECT_EQ(G_Sensor_X_Axis(&g_axis), 1);
  EXPECT_GE(FakeClock::now, 3000u + 1000u);
  EXPECT_LE(FakeClock::now, 3000u + 1100u);
}

}  // namespace
}  // namespace quarnel::test
