// The SMBus host controller with the accelerometer behind it, and the hardware
// monitor: transfer outcomes, modelled transfer time, write-1-to-clear status, the
// faults a test can switch on, and the register maps.
#include <chrono>
#include <thread>
#include <utility>

#include "vboard_fixture.h"

namespace vboard_test {
namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t kStatus = 0xE000;
constexpr std::uint16_t kControl = 0xE002;
constexpr std::uint16_t kCommand = 0xE003;
constexpr std::uint16_t kAddress = 0xE004;
constexpr std::uint16_t kData0 = 0xE005;
constexpr std::uint16_t kData1 = 0xE006;

constexpr std::uint8_t kReadAddr = 0x3B;   // accelerometer 0x1D, read
constexpr std::uint8_t kWriteAddr = 0x3A;  // accelerometer 0x1D, write
constexpr std::uint8_t kByte = 0x48;
constexpr std::uint8_t kWord = 0x4C;

// Starts a transfer the way a driver does: address, command, data, then control.
void start(std::uint8_t address, std::uint8_t command, std::uint8_t control,
           std::uint8_t data0 = 0) {
  out(kAddress, address);
  out(kCommand, command);
  out(kData0, data0);
  out(kControl, control);
}

class Smbus : public BoardTest {
 protected:
  void SetUp() override {
    BoardTest::SetUp();
    VBoard_SetSmbusClockHz(0);  // outcomes at once, unless a test models the time
  }
};

TEST_F(Smbus, TransferOutcomes) {
  struct Case {
    const char* name;
    std::uint32_t faults;
    std::uint8_t address;
    std::uint8_t command;
    std::uint8_t control;
    std::uint8_t data0_written;
    std::uint8_t status;
    std::uint8_t data0;  // host data after the transfer
    std::uint8_t data1;
    std::uint8_t reg;    // accelerometer register to look at afterwards
    std::uint8_t reg_value;
  };
  constexpr std::uint8_t kDone = 0x02;
  // The board holds data 0xA5/0xA6 before each transfer, the axes -240, 256, 0x1234,
  // 0x3A holds 0x5C and 0xFF holds 0x77.
  const Case cases[] = {
      {"read identification", 0, kReadAddr, 0x00, kByte, 0, kDone, 0xE5, 0xA6, 0x00, 0xE5},
      {"read plain register", 0, kReadAddr, 0x3A, kByte, 0, kDone, 0x5C, 0xA6, 0x3A, 0x5C},
      {"read X axis word", 0, kReadAddr, 0x32, kWord, 0, kDone, 0x10, 0xFF, 0x32, 0x10},
      {"read Z axis word", 0, kReadAddr, 0x36, kWord, 0, kDone, 0x34, 0x12, 0x37, 0x12},
      {"word read wraps after 0xFF", 0, kReadAddr, 0xFF, kWord, 0, kDone, 0x77, 0xE5, 0xFF, 0x77},
      {"write power mode", 0, kWriteAddr, 0x2D, kByte, 0x08, kDone, 0x08, 0xA6, 0x2D, 0x08},
      {"write plain register", 0, kWriteAddr, 0xFF, kByte, 0x99, kDone, 0x99, 0xA6, 0xFF, 0x99},
      {"no device at 0x50", 0, 0xA1, 0x00, kByte, 0, 0x06, 0xA5, 0xA6, 0x00, 0xE5},
      {"no device at 0x1C", 0, 0x38, 0x2D, kByte, 0x08, 0x06, 0x08, 0xA6, 0x2D, 0x00},
      {"forced device error", VBOARD_SMBUS_DEVICE_ERROR, kReadAddr, 0x3A, kByte, 0, 0x06, 0xA5, 0xA6, 0x3A, 0x5C},
      {"forced bus error", VBOARD_SMBUS_BUS_ERROR, kWriteAddr, 0x2D, kByte, 0x08, 0x0A, 0x08, 0xA6, 0x2D, 0x00},
      {"forced failure", VBOARD_SMBUS_FAILED, kReadAddr, 0x32, kWord, 0, 0x12, 0xA5, 0xA6, 0x32, 0x10},
      {"two forced errors", VBOARD_SMBUS_BUS_ERROR | VBOARD_SMBUS_FAILED, kReadAddr, 0x00, kByte, 0, 0x1A, 0xA5, 0xA6, 0x00, 0xE5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBoard_Reset();
    VBoard_SetSmbusClockHz(0);
    VBoard_SetAxes(-240, 256, 0x1234);
    VBoard_SetAccelRegister(0x3A, 0x5C);
    VBoard_SetAccelRegister(0xFF, 0x77);
    VBoard_SetRegister(kData0, 0xA5);
    VBoard_SetRegister(kData1, 0xA6);
    VBoard_SetSmbusFaults(c.faults);
    start(c.address, c.command, c.control, c.data0_written == 0 ? 0xA5 : c.data0_written);
    EXPECT_EQ(in(kStatus), c.status);
    EXPECT_EQ(in(kData0), c.data0);
    EXPECT_EQ(in(kData1), c.data1);
    EXPECT_EQ(VBoard_GetAccelRegister(c.reg), c.reg_value);
    EXPECT_EQ(VBoard_SmbusTransfers(), 1u);
    EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
  }
}

TEST_F(Smbus, ForcedErrorsHoldUntilCleared) {
  VBoard_SetSmbusFaults(VBOARD_SMBUS_BUS_ERROR);
  for (int i = 0; i < 2; ++i) {
    start(kReadAddr, 0x00, kByte);
    EXPECT_EQ(in(kStatus), 0x0A);
    out(kStatus, 0x0A);
  }
  VBoard_SetSmbusFaults(0);
  start(kReadAddr, 0x00, kByte);
  EXPECT_EQ(in(kStatus), 0x02);
  EXPECT_EQ(in(kData0), 0xE5);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

TEST_F(Smbus, TransferTimeFollowsTheBitsOnTheWire) {
  struct Case {
    std::uint32_t hz;
    std::uint8_t control;
    std::uint8_t address;
    std::uint64_t ns;
  };
  const Case cases[] = {
      {100'000, kByte, kWriteAddr, 290'000},  // start, 3 bytes, stop
      {100'000, kByte, kReadAddr, 390'000},   // start, 2 bytes, restart, 2 bytes, stop
      {100'000, kWord, kReadAddr, 480'000},   // one data byte more
      {100'000, kWord, kWriteAddr, 380'000},
      {100'000, kByte, 0xA1, 110'000},        // nobody acknowledges the address
      {400'000, kWord, kReadAddr, 120'000},
      {100'000, 0x40, kReadAddr, 0},          // starts nothing
      {0, kWord, kReadAddr, 0},
  };
  for (const Case& c : cases) {
    VBoard_SetSmbusClockHz(c.hz);
    EXPECT_EQ(VBoard_SmbusTransferNs(c.control, c.address), c.ns)
        << c.hz << " Hz, control 0x" << std::hex << int{c.control} << ", address 0x"
        << int{c.address};
  }
  VBoard_Reset();
  EXPECT_EQ(VBoard_SmbusTransferNs(kWord, kReadAddr), 480'000u);  // 100 kHz after reset
}

TEST_F(Smbus, BusyLastsTheModelledTimeThenDoneSets) {
  VBoard_SetSmbusClockHz(1000);  // a Read Word takes 48 ms
  VBoard_SetAxes(0x0201, 0, 0);
  start(kReadAddr, 0x32, kWord);
  EXPECT_EQ(in(kStatus), 0x01);
  EXPECT_EQ(VBoard_GetRegister(kStatus), 0x01);
  while (in(kStatus) == 0x01) std::this_thread::sleep_for(1ms);  // few trace entries
  const auto trace_count = VBoard_TraceCount();
  VBoardAccess started{};
  VBoardAccess ended{};
  ASSERT_EQ(VBoard_TraceGet(3, &started), 0);
  ASSERT_EQ(VBoard_TraceGet(trace_count - 1, &ended), 0);
  EXPECT_EQ(started.port, kControl);
  EXPECT_EQ(ended.value, 0x02);
  EXPECT_GE(ended.time_ns - started.time_ns, 48'000'000u);
  EXPECT_EQ(in(kData0), 0x01);
  EXPECT_EQ(in(kData1), 0x02);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

// A slow controller: busy sets a while after the start. Until then status reads as
// before and host data still holds the old data, yet the transfer is under way.
TEST_F(Smbus, StartDelayKeepsBusyClearAtFirst) {
  VBoard_SetRegister(kStatus, 0x02);  // a done bit left over
  VBoard_SetRegister(kData0, 0xA5);
  VBoard_SetSmbusClockHz(1000);  // 39 ms once busy sets
  VBoard_SetSmbusStartDelayNs(30'000'000);
  start(kReadAddr, 0x00, kByte, 0xA5);
  EXPECT_EQ(in(kStatus), 0x02);
  EXPECT_EQ(VBoard_GetRegister(kData0), 0xA5);
  in(kData0);
  out(kAddress, kReadAddr);
  const auto v = violations();
  ASSERT_EQ(v.size(), 2u) << joined_violations();
  EXPECT_NE(v[0].find("while a transfer runs"), std::string::npos) << v[0];
  EXPECT_NE(v[1].find("busy"), std::string::npos) << v[1];

  while (in(kStatus) == 0x02) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(in(kStatus), 0x03);
  out(kStatus, 0x02);
  while (in(kStatus) == 0x01) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(in(kStatus), 0x02);
  EXPECT_EQ(in(kData0), 0xE5);
  VBoardAccess started{};
  VBoardAccess ended{};
  ASSERT_EQ(VBoard_TraceGet(3, &started), 0);
  ASSERT_EQ(VBoard_TraceGet(VBoard_TraceCount() - 1, &ended), 0);
  EXPECT_EQ(started.port, kControl);
  EXPECT_GE(ended.time_ns - started.time_ns, 30'000'000u + 39'000'000u);
}

TEST_F(Smbus, PeekBringsTheTransferUpToDate) {
  VBoard_SetSmbusClockHz(10'000);  // 4.8 ms
  start(kReadAddr, 0x00, kByte);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(VBoard_GetRegister(kStatus), 0x02);
  EXPECT_EQ(VBoard_GetRegister(kData0), 0xE5);
}

TEST_F(Smbus, StatusBitsClearByWritingOne) {
  struct Case {
    std::uint8_t status;
    std::uint8_t write;
    std::uint8_t reads;
  };
  const Case cases[] = {
      {0x1E, 0x02, 0x1C}, {0x1E, 0x1C, 0x02}, {0x1E, 0x04, 0x1A}, {0x1E, 0x08, 0x16},
      {0x1E, 0x10, 0x0E}, {0x1E, 0x00, 0x1E}, {0x1E, 0xFF, 0x00}, {0x06, 0x01, 0x06},
      {0x00, 0xFF, 0x00},
  };
  for (const Case& c : cases) {
    VBoard_SetRegister(kStatus, c.status);
    out(kStatus, c.write);
    EXPECT_EQ(in(kStatus), c.reads) << std::hex << "status 0x" << int{c.status} << " write 0x"
                                    << int{c.write};
  }
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

TEST_F(Smbus, BusyFollowsTheTransferNotWrites) {
  VBoard_SetSmbusClockHz(1);  // many seconds
  VBoard_SetRegister(kStatus, 0x01);  // set busy without a transfer: not taken
  EXPECT_EQ(in(kStatus), 0x00);
  start(kReadAddr, 0x00, kByte);
  out(kStatus, 0xFF);
  EXPECT_EQ(in(kStatus), 0x01);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

TEST_F(Smbus, BusyStuckShowsEvenWhenIdle) {
  VBoard_SetRegister(kStatus, 0x02);
  VBoard_SetSmbusFaults(VBOARD_SMBUS_BUSY_STUCK);
  EXPECT_EQ(in(kStatus), 0x03);
  EXPECT_EQ(VBoard_GetRegister(kStatus), 0x03);
  out(kStatus, 0xFF);
  EXPECT_EQ(in(kStatus), 0x01);
  VBoard_SetSmbusFaults(0);
  EXPECT_EQ(in(kStatus), 0x00);
}

TEST_F(Smbus, TransferThatNeverFinishesEndsOnceTheFaultIsCleared) {
  VBoard_SetSmbusFaults(VBOARD_SMBUS_NEVER_FINISHES);
  start(kReadAddr, 0x00, kByte);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(in(kStatus), 0x01);
  VBoard_SetSmbusFaults(0);
  EXPECT_EQ(in(kStatus), 0x02);
  EXPECT_EQ(in(kData0), 0xE5);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

TEST_F(Smbus, MissingDoneLeavesBusyClearAndDataRead) {
  VBoard_SetSmbusFaults(VBOARD_SMBUS_NO_DONE);
  start(kReadAddr, 0x00, kByte);
  EXPECT_EQ(in(kStatus), 0x00);
  EXPECT_EQ(in(kData0), 0xE5);
  VBoard_SetSmbusFaults(VBOARD_SMBUS_NO_DONE | VBOARD_SMBUS_FAILED);
  start(kReadAddr, 0x00, kByte);
  EXPECT_EQ(in(kStatus), 0x10);
}

TEST_F(Smbus, ResetRestoresTheControllerAndTheAccelerometer) {
  VBoard_SetSmbusClockHz(1);
  VBoard_SetSmbusFaults(VBOARD_SMBUS_FAILED);
  VBoard_SetAccelRegister(0x00, 0x11);
  VBoard_SetAxes(1, 2, 3);
  start(kReadAddr, 0x00, kByte);
  VBoard_Reset();
  EXPECT_EQ(in(kStatus), 0x00);
  EXPECT_EQ(VBoard_SmbusTransfers(), 0u);
  // Identification, and at rest 1 g on z (256 at the power-on data format).
  for (int reg = 0x00; reg <= 0xFF; ++reg) {
    const int expected = reg == 0x00 ? 0xE5 : reg == 0x37 ? 0x01 : 0x00;
    ASSERT_EQ(VBoard_GetAccelRegister(static_cast<std::uint8_t>(reg)), expected) << reg;
  }
  VBoard_SetSmbusClockHz(0);
  start(kReadAddr, 0x00, kByte);
  EXPECT_EQ(in(kStatus), 0x02);
  EXPECT_EQ(in(kData0), 0xE5);
}

TEST_F(Smbus, AxesAreStoredLowByteFirstInTwosComplement) {
  VBoard_SetAxes(-240, 256, 0x1234);
  const std::uint8_t expected[] = {0x10, 0xFF, 0x00, 0x01, 0x34, 0x12};
  for (std::uint8_t i = 0; i < 6; ++i) {
    EXPECT_EQ(VBoard_GetAccelRegister(static_cast<std::uint8_t>(0x32 + i)), expected[i]) << int{i};
  }
}

// Each kind of accelerometer register, written and read through the controller.
TEST_F(Smbus, AccelerometerRegisterMap) {
  enum Kind { kReserved, kReadOnly, kReadWrite };
  struct Case {
    std::uint8_t reg;
    Kind kind;
  };
  const Case cases[] = {
      {0x00, kReadOnly},  {0x01, kReserved},  {0x1C, kReserved},  {0x1D, kReadWrite},
      {0x2A, kReadWrite}, {0x2B, kReadOnly},  {0x2C, kReadWrite}, {0x2F, kReadWrite},
      {0x30, kReadOnly},  {0x31, kReadWrite}, {0x32, kReadOnly},  {0x37, kReadOnly},
      {0x38, kReadWrite}, {0x39, kReadOnly},  {0x3A, kReadWrite}, {0xFF, kReadWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "register 0x" << std::hex << int{c.reg});
    VBoard_Reset();
    VBoard_SetSmbusClockHz(0);
    VBoard_SetAccelRegister(c.reg, 0x11);
    start(kWriteAddr, c.reg, kByte, 0x5A);
    EXPECT_EQ(in(kStatus), 0x02);
    EXPECT_EQ(VBoard_GetAccelRegister(c.reg), c.kind == kReadWrite ? 0x5A : 0x11);
    EXPECT_EQ(VBoard_ViolationCount(), c.kind == kReadWrite ? 0u : 1u) << joined_violations();

    VBoard_ViolationsClear();
    out(kStatus, 0x02);
    const int held = VBoard_GetAccelRegister(c.reg);
    start(kReadAddr, c.reg, kByte);
    EXPECT_EQ(in(kData0), held);
    EXPECT_EQ(VBoard_ViolationCount(), c.kind == kReserved ? 1u : 0u) << joined_violations();
  }
}

// Activity detection, switched on by writes through the bus as a driver makes them;
// then one new sample, and what the interrupt source and activity status show.
TEST_F(Smbus, ActivityDetectionLatchesASampleOverTheThreshold) {
  constexpr std::uint8_t kAcXyz = 0xF0;  // AC-coupled, X, Y and Z take part
  struct Case {
    const char* name;
    std::uint8_t format;    // 0x31
    std::uint8_t control;   // 0x27
    std::uint8_t power;     // 0x2D
    std::uint8_t enable;    // 0x2E
    std::int16_t rest[3];   // the sample when detection is switched on
    std::int16_t moved[3];  // the next sample
    std::uint8_t source;    // 0x30 afterwards
    std::uint8_t axes;      // 0x2B afterwards
  };
  // Threshold 24 steps = 1.5 g: 384 counts at the power-on format.
  const Case cases[] = {
      {"change of exactly 1.5 g", 0x00, kAcXyz, 0x08, 0x10, {0, 0, 256}, {0, 0, 640}, 0x00, 0x00},
      {"change just over 1.5 g", 0x00, kAcXyz, 0x08, 0x10, {0, 0, 256}, {0, 0, 641}, 0x10, 0x10},
      {"change down on two axes", 0x00, kAcXyz, 0x08, 0x10, {0, 0, 256}, {-400, 0, -200}, 0x10, 0x50},
      {"tilted at rest, no change", 0x00, kAcXyz, 0x08, 0x10, {0, 256, 0}, {0, 256, 0}, 0x00, 0x00},
      {"axis that takes no part", 0x00, 0xB0, 0x08, 0x10, {0, 0, 256}, {900, 0, 256}, 0x00, 0x00},
      {"DC-coupled: from 0 g", 0x00, 0x70, 0x08, 0x10, {0, 0, 256}, {0, 0, 400}, 0x10, 0x10},
      {"full resolution 16 g: 256 a g", 0x0B, kAcXyz, 0x08, 0x10, {0, 0, 256}, {0, 0, 641}, 0x10, 0x10},
      {"10 bits at 8 g: 64 a g", 0x02, kAcXyz, 0x08, 0x10, {0, 0, 64}, {0, 0, 161}, 0x10, 0x10},
      {"10 bits at 8 g, under", 0x02, kAcXyz, 0x08, 0x10, {0, 0, 64}, {0, 0, 160}, 0x00, 0x00},
      {"standby", 0x00, kAcXyz, 0x00, 0x10, {0, 0, 256}, {0, 0, 1000}, 0x00, 0x00},
      {"activity not enabled", 0x00, kAcXyz, 0x08, 0x08, {0, 0, 256}, {0, 0, 1000}, 0x00, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VBoard_Reset();
    VBoard_SetSmbusClockHz(0);
    VBoard_SetAxes(c.rest[0], c.rest[1], c.rest[2]);
    const std::pair<std::uint8_t, std::uint8_t> writes[] = {
        {0x31, c.format}, {0x24, 24}, {0x27, c.control}, {0x2E, c.enable}, {0x2D, c.power}};
    for (const auto& [reg, value] : writes) {
      start(kWriteAddr, reg, kByte, value);
      out(kStatus, 0x02);
    }
    EXPECT_EQ(VBoard_GetAccelRegister(0x30), 0) << "the rest sample is the reference";
    VBoard_SetAxes(c.moved[0], c.moved[1], c.moved[2]);
    EXPECT_EQ(VBoard_GetAccelRegister(0x30), c.source);
    EXPECT_EQ(VBoard_GetAccelRegister(0x2B), c.axes);
    EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
  }
}

// The event stays latched through later samples until the interrupt source is read
// over the bus; a look through the control interface leaves it.
TEST_F(Smbus, ReadingTheInterruptSourceClearsTheLatchedEvent) {
  for (const auto& [reg, value] : {std::pair<std::uint8_t, std::uint8_t>{0x24, 8}, {0x27, 0xF0}, {0x2E, 0x10}, {0x2D, 0x08}}) {
    start(kWriteAddr, reg, kByte, value);
    out(kStatus, 0x02);
  }
  VBoard_SetAccelRegister(0x30, 0x83);  // data ready and overrun: not latched events
  VBoard_SetAxes(0, 0, 1000);
  VBoard_SetAxes(0, 0, 256);  // back at rest: the jolt was shorter than any poll
  EXPECT_EQ(VBoard_GetAccelRegister(0x30), 0x93);
  start(kReadAddr, 0x30, kByte);
  EXPECT_EQ(in(kData0), 0x93);
  EXPECT_EQ(VBoard_GetAccelRegister(0x30), 0x83);
  EXPECT_EQ(VBoard_GetAccelRegister(0x2B), 0x10) << "the activity status keeps the axes";

  // Switching detection off and on again takes the current sample as the reference.
  VBoard_SetAxes(0, 0, 1000);
  out(kStatus, 0x02);
  start(kReadAddr, 0x30, kByte);
  out(kStatus, 0x02);
  const std::uint8_t off_then_on[] = {0x00, 0x10};
  for (const std::uint8_t enable : off_then_on) {
    start(kWriteAddr, 0x2E, kByte, enable);
    out(kStatus, 0x02);
  }
  VBoard_SetAxes(0, 0, 1001);
  EXPECT_EQ(VBoard_GetAccelRegister(0x30) & 0x10, 0);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

using HardwareMonitor = BoardTest;

TEST_F(HardwareMonitor, IndexSelectsTheRegisterTheDataPortReads) {
  VBoard_SetTemperature(0xF6);
  out(0xA35, 0x29);
  EXPECT_EQ(in(0xA36), 0xF6);
  EXPECT_EQ(VBoard_GetRegister(0xA36), 0xF6);

  out(0xA35, 0x28);
  EXPECT_EQ(in(0xA36), 0x00);
  EXPECT_EQ(VBoard_SetRegister(0xA36, 0x42), 0);  // reaches the selected register
  EXPECT_EQ(in(0xA36), 0x42);

  VBoard_SetTemperature(25);
  out(0xA35, 0x29);
  EXPECT_EQ(in(0xA36), 25);
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();

  VBoard_Reset();
  EXPECT_EQ(VBoard_GetRegister(0xA36), 0x00);
  in(0xA36);
  EXPECT_EQ(VBoard_ViolationCount(), 1u);  // the selection is forgotten
  out(0xA35, 0x29);
  EXPECT_EQ(in(0xA36), 40);  // a parked vehicle's cabinet
}

}  // namespace
}  // namespace vboard_test
