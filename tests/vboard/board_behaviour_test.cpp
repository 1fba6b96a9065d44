// The board's own behaviour: inputs only the board drives, the panic latch, the
// watchdog, the voltage measurement, the commit register, peeks and reset.
#include <chrono>
#include <iterator>
#include <thread>

#include "vboard_fixture.h"

namespace vboard_test {
namespace {

using namespace std::chrono_literals;

using BoardBehaviour = BoardTest;

constexpr std::uint16_t kCmos = 0;  // marks a case about CMOS byte `index`, not a port

TEST_F(BoardBehaviour, VehicleInputsSetTheirBitsOnly) {
  struct Case {
    const char* name;
    std::uint16_t port;  // or kCmos
    std::uint8_t index;  // CMOS byte when port is kCmos
    std::uint8_t preset;
    void (*input)();
    std::uint8_t expected;
  };
  const Case cases[] = {
      {"ignition on", 0xEE0, 0, 0xF3, [] { VBoard_SetIgnition(1); }, 0xF7},
      {"ignition off", 0xEE0, 0, 0xFF, [] { VBoard_SetIgnition(0); }, 0xFB},
      {"battery low", 0xEE0, 0, 0x00, [] { VBoard_SetCarBatteryLow(1); }, 0x08},
      {"battery ok", 0xEE0, 0, 0xFF, [] { VBoard_SetCarBatteryLow(0); }, 0xF7},
      {"GPIO inputs", 0xED1, 0, 0x00, [] { VBoard_SetGpioInputs(0xA5); }, 0xA5},
      {"controller input 2", 0xED8, 0, 0x03, [] { VBoard_SetMcuInputs(0x02); }, 0x23},
      {"controller inputs masked", 0xED8, 0, 0x80, [] { VBoard_SetMcuInputs(0xFF); }, 0xB0},
      {"controller inputs low", 0xED8, 0, 0xB1, [] { VBoard_SetMcuInputs(0x00); }, 0x81},
      {"panic", 0xED8, 0, 0x31, [] { VBoard_TriggerPanic(); }, 0xB1},
      {"CAN data link", 0xEEA, 0, 0x0A, [] { VBoard_SetCanDataLink(1); }, 0x1A},
      {"CAN data link off", 0xEEA, 0, 0xFF, [] { VBoard_SetCanDataLink(0); }, 0xEF},
      {"input voltage type 2", kCmos, 0x48, 0x03, [] { VBoard_SetInputVoltageType(2); }, 0x0B},
      {"input voltage type 0", kCmos, 0x48, 0xFF, [] { VBoard_SetInputVoltageType(0); }, 0xF3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBoard_Reset();
    if (c.port == kCmos) {
      VBoard_SetCmos(c.index, c.preset);
      c.input();
      EXPECT_EQ(VBoard_GetCmos(c.index), c.expected);
    } else {
      VBoard_SetRegister(c.port, c.preset);
      c.input();
      EXPECT_EQ(VBoard_GetRegister(c.port), c.expected);
      EXPECT_EQ(in(c.port), c.expected);
    }
  }
}

TEST_F(BoardBehaviour, KitWritesNeverChangeBoardDrivenBits) {
  struct Case {
    std::uint16_t port;
    std::uint8_t preset;
    std::uint8_t write;
    std::uint8_t reads;
  };
  const Case cases[] = {
      {0xED8, 0x30, 0x03, 0x33},  // controller inputs stay
      {0xED8, 0x00, 0x33, 0x03},  // and cannot be set
      {0xED8, 0x00, 0x80, 0x00},  // the kit cannot set the panic latch
      {0xEEA, 0x10, 0x0A, 0x1A},  // CAN data link stays
      {0xEEA, 0x00, 0x1A, 0x0A},
      {0xEE0, 0x0C, 0x00, 0x0C},  // read-only registers ignore writes
      {0xED1, 0x5A, 0x00, 0x5A},
      {0xEDA, 0x12, 0x00, 0x12},
      {0xEDB, 0x34, 0xFF, 0x34},
      {0xED2, 0x00, 0xFF, 0xFF},  // an ordinary register stores the whole byte
  };
  for (const Case& c : cases) {
    VBoard_Reset();
    VBoard_SetRegister(c.port, c.preset);
    out(c.port, c.write);
    EXPECT_EQ(in(c.port), c.reads) << std::hex << "port 0x" << c.port << " write 0x"
                                   << int{c.write};
  }
}

TEST_F(BoardBehaviour, PanicLatchIsSetByTheBoardAndClearedByWritingZero) {
  VBoard_SetMcuInputs(0x01);
  VBoard_TriggerPanic();
  EXPECT_EQ(in(0xED8), 0x90);

  out(0xED8, 0x91);  // bit 7 written back as 1: the latch stays
  EXPECT_EQ(in(0xED8), 0x91);
  out(0xED8, 0x11);  // bit 7 written 0: the latch clears
  EXPECT_EQ(in(0xED8), 0x11);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();

  out(0xED8, 0x91);  // the kit cannot set it, and must not try
  EXPECT_EQ(VBoard_GetRegister(0xED8), 0x11);
  ASSERT_EQ(VBoard_ViolationCount(), 1u);
  EXPECT_NE(violations()[0].find("clear-only"), std::string::npos) << violations()[0];

  VBoard_TriggerPanic();
  EXPECT_EQ(VBoard_GetRegister(0xED8), 0x91);
}

TEST_F(BoardBehaviour, EveryWatchdogReadRestartsItPeeksAndWritesDoNot) {
  VBoard_SetRegister(0xEE5, 0x18);
  for (std::uint32_t n = 1; n <= 3; ++n) {
    EXPECT_EQ(in(0xEE5), 0x18);
    EXPECT_EQ(VBoard_WatchdogRestarts(), n);
  }
  out(0xEE5, 0x18);
  VBoard_GetRegister(0xEE5);
  EXPECT_EQ(VBoard_WatchdogRestarts(), 3u);
  EXPECT_EQ(VBoard_WatchdogExpired(), 0);
}

TEST_F(BoardBehaviour, WatchdogExpiresOnlyWhenEnabledAndCountsFromEnabling) {
  out(0xEE5, 0x00);  // 1 s timeout, disabled
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(VBoard_WatchdogExpired(), 0);

  out(0xEE5, 0x10);  // enabled now: the second already gone does not count
  EXPECT_EQ(VBoard_WatchdogExpired(), 0);
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(VBoard_WatchdogExpired(), 1);

  in(0xEE5);  // a late restart does not undo the reset the board would have made
  EXPECT_EQ(VBoard_WatchdogExpired(), 1);
}

TEST_F(BoardBehaviour, LongestWatchdogTimeoutHasNotExpiredRightAfterEnabling) {
  out(0xEE5, 0x18);
  EXPECT_EQ(VBoard_WatchdogExpired(), 0);
}

// A step back of the wall clock counts as no time passed: nothing timed ends early,
// and a commit's gap does not come out as the step's underflow.
TEST_F(BoardBehaviour, ClockStepBackEndsNothingEarly) {
  constexpr std::int64_t kHourNs = 3'600'000'000'000;
  struct Case {
    const char* name;
    void (*before)();
    bool (*unchanged)();
  };
  const Case cases[] = {
      {"watchdog", [] { out(0xEE5, 0x10); }, [] { return VBoard_WatchdogExpired() == 0; }},
      {"measurement",
       [] {
         VBoard_SetMeasurementTime(60'000);
         out(0xED5, 0x01);
       },
       [] { return in(0xED5) == 0x01; }},
      {"SMBus transfer",
       [] {
         VBoard_SetSmbusClockHz(1);
         out(0xE004, 0x3B);
         out(0xE003, 0x00);
         out(0xE002, 0x48);
       },
       [] { return in(0xE000) == 0x01; }},
      {"commit gap", [] { out(0xEE9, 0xAA); },
       [] {
         out(0xEE9, 0x55);
         return VBoard_LastCommitGapNs() < 1'000'000'000u;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBoard_Reset();
    c.before();
    VBoard_SetClockOffsetNs(-kHourNs);
    EXPECT_TRUE(c.unchanged());
    EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
  }
}

// After a step back the board goes on from where it stood: a measurement still ends
// after its own time, not after the step's length.
TEST_F(BoardBehaviour, ClockStepBackResumesTimedBehaviour) {
  VBoard_SetMeasurementTime(20);
  out(0xED5, 0x01);
  VBoard_SetClockOffsetNs(-3'600'000'000'000);
  EXPECT_EQ(in(0xED5), 0x01);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(in(0xED5), 0x00);

  out(0xEE5, 0x10);  // 1 s watchdog: a step forward counts as time passed
  VBoard_SetClockOffsetNs(0);
  EXPECT_EQ(VBoard_WatchdogExpired(), 1);
}

TEST_F(BoardBehaviour, RunningMeasurementKeepsThePreviousResult) {
  VBoard_SetRegister(0xEDA, 0x11);
  VBoard_SetRegister(0xEDB, 0x22);
  VBoard_SetMeasuredVoltage(0x0123);
  VBoard_SetMeasurementTime(60'000);

  EXPECT_EQ(in(0xED5), 0x00);
  out(0xED5, 0x01);
  EXPECT_EQ(VBoard_MeasurementCount(), 1u);
  EXPECT_EQ(in(0xED5), 0x01);
  EXPECT_EQ(in(0xEDA), 0x11);
  EXPECT_EQ(in(0xEDB), 0x22);

  out(0xED5, 0x01);  // writing the busy bit back does not start another one
  EXPECT_EQ(VBoard_MeasurementCount(), 1u);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

TEST_F(BoardBehaviour, FinishedMeasurementShowsTheVoltageAndClearsBit0) {
  struct Case {
    std::uint16_t tenths;
    std::uint8_t low;
    std::uint8_t high;
  };
  const Case cases[] = {{0x0123, 0x23, 0x01}, {245, 245, 0}, {0xFFFF, 0xFF, 0xFF}};
  VBoard_SetMeasurementTime(1);
  std::uint32_t started = 0;
  for (const Case& c : cases) {
    VBoard_SetMeasuredVoltage(c.tenths);
    out(0xED5, 0x01);
    ++started;
    std::this_thread::sleep_for(20ms);
    // A peek brings the measurement up to date as an access would.
    EXPECT_EQ(VBoard_GetRegister(0xEDA), c.low) << c.tenths;
    EXPECT_EQ(VBoard_GetRegister(0xED5), 0x00) << c.tenths;
    EXPECT_EQ(in(0xEDB), c.high) << c.tenths;
    EXPECT_EQ(in(0xED5), 0x00) << c.tenths;
  }
  EXPECT_EQ(VBoard_MeasurementCount(), started);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

TEST_F(BoardBehaviour, CommitCountsCompleteSequencesAndTheLastGap) {
  out(0xEE9, 0xAA);
  out(0xEE9, 0x55);
  EXPECT_EQ(VBoard_CommitCount(), 1u);

  out(0xEE9, 0xAA);
  std::this_thread::sleep_for(10ms);
  out(0xEE9, 0x55);
  EXPECT_EQ(VBoard_CommitCount(), 2u);
  EXPECT_GE(VBoard_LastCommitGapNs(), 10'000'000u);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

TEST_F(BoardBehaviour, CommitSequenceOutOfOrderIsAViolation) {
  struct Case {
    std::vector<std::uint8_t> writes;
    std::uint32_t commits;
    std::vector<const char*> rules;
  };
  const Case cases[] = {
      {{0x55}, 0, {"out of order"}},
      {{0xAA, 0xAA, 0x55}, 1, {"out of order"}},
      {{0xAA, 0x55, 0x55}, 1, {"out of order"}},
      {{0xAA, 0x12, 0x55}, 0, {"only 0xAA or 0x55", "out of order"}},
  };
  for (const Case& c : cases) {
    VBoard_Reset();
    for (const std::uint8_t w : c.writes) out(0xEE9, w);
    EXPECT_EQ(VBoard_CommitCount(), c.commits);
    const auto v = violations();
    ASSERT_EQ(v.size(), c.rules.size()) << joined_violations();
    for (size_t i = 0; i < v.size(); ++i) {
      EXPECT_NE(v[i].find("0xEE9 (commit)"), std::string::npos) << v[i];
      EXPECT_NE(v[i].find(c.rules[i]), std::string::npos) << v[i];
    }
  }
}

TEST_F(BoardBehaviour, PeeksAnswerOnlyForBoardRegistersAndCmosBytes) {
  EXPECT_EQ(VBoard_GetRegister(0xE001), -1);
  EXPECT_EQ(VBoard_SetRegister(0xA34, 1), -1);
  EXPECT_EQ(VBoard_SetRegister(0xEE0, 0xF3), 0);
  EXPECT_EQ(VBoard_GetRegister(0xEE0), 0xF3);
  EXPECT_EQ(VBoard_SetCmos(128, 1), -1);
  EXPECT_EQ(VBoard_GetCmos(255), -1);
  EXPECT_EQ(VBoard_SetCmos(127, 5), 0);
  EXPECT_EQ(VBoard_GetCmos(127), 5);
  EXPECT_EQ(VBoard_TraceCount(), 0u);
  EXPECT_EQ(VBoard_ViolationCount(), 0u);
}

TEST_F(BoardBehaviour, ResetRestoresThePowerOnState) {
  // Dirty every part of the board.
  VBoard_SetRegister(0xEE0, 0xFF);
  VBoard_SetGpioInputs(0xFF);
  VBoard_TriggerPanic();
  VBoard_SetCmos(0x47, 0x99);
  VBoard_SetDriverOpen(0);
  IsInpOutDriverOpen();
  VBoard_SetDriverOpen(1);
  VBoard_SetMeasuredVoltage(120);
  VBoard_SetMeasurementTime(60'000);
  VBoard_SetTemperature(99);
  VBoard_SetAxes(-1, 2, -3);
  out(0x70, 0x47);
  in(0xED4);
  in(0xEE5);
  out(0xED5, 0x01);
  out(0xEE9, 0xAA);
  out(0xEE9, 0x55);
  out(0xEE9, 0xAA);  // a commit left half done
  in(0x1234);        // a violation

  VBoard_Reset();

  for (const int port : {0xEE0, 0xED1, 0xED8, 0xED5, 0xED4, 0x70}) {
    EXPECT_EQ(VBoard_GetRegister(static_cast<std::uint16_t>(port)), 0) << std::hex << port;
  }
  EXPECT_EQ(VBoard_GetCmos(0x47), 0);
  EXPECT_EQ(VBoard_GetDriverOpen(), 1);
  EXPECT_EQ(VBoard_OpenQueries(), 0u);
  EXPECT_EQ(VBoard_WatchdogRestarts(), 0u);
  EXPECT_EQ(VBoard_CommitCount(), 0u);
  EXPECT_EQ(VBoard_LastCommitGapNs(), 0u);
  EXPECT_EQ(VBoard_MeasurementCount(), 0u);
  EXPECT_EQ(VBoard_TraceCount(), 0u);
  EXPECT_EQ(VBoard_TraceDropped(), 0u);
  EXPECT_EQ(VBoard_ViolationCount(), 0u);

  // The kit's last reads, the CMOS selection and the half commit are forgotten.
  out(0xED4, 0x02);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
  in(0x71);
  out(0xEE9, 0x55);
  const auto v = violations();
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[0].find("no CMOS byte selected"), std::string::npos) << v[0];
  EXPECT_NE(v[1].find("out of order"), std::string::npos) << v[1];

  // The parked vehicle is back: ignition off and battery OK (0xEE0 above), the
  // default measurement time and 12.6 V, 40 degrees C, 1 g on z alone.
  out(0xED5, 0x01);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(in(0xED5), 0x00);
  EXPECT_EQ(in(0xEDA), 126);
  EXPECT_EQ(in(0xEDB), 0x00);
  out(0xA35, 0x29);
  EXPECT_EQ(in(0xA36), 40);
  const int axes[] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x01};  // x, y, z = 256, low byte first
  for (std::uint8_t i = 0; i < 6; ++i) {
    EXPECT_EQ(VBoard_GetAccelRegister(static_cast<std::uint8_t>(0x32 + i)), axes[i]) << int{i};
  }
}

}  // namespace
}  // namespace vboard_test
