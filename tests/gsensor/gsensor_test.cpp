// The accelerometer library as programs use it, against the virtual board: binding,
// register refusals, each transfer's register accesses, failed transfers and the
// axis samples.
#include <cstdio>
#include <ostream>

#include "gsensor_fixture.hpp"

namespace quarnel::test {
namespace {

using Gsensor = GsensorTest;

// The driver is closed first, and the count of open queries is still 0 at the end, so asking for
// the version never tries to bind.
TEST_F(Gsensor, VersionNeedsNoDriverAndSkipsNullPointers) {
  VBoard_SetDriverOpen(0);
  int major = 0;
  int minor = 0;
  Get_DLL_Version(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  // Both are zeroed again so that the 1 and the 2 checked below can only come from the two calls
  // that each pass one null pointer.
  major = minor = 0;
  Get_DLL_Version(nullptr, &minor);
  Get_DLL_Version(&major, nullptr);
  Get_DLL_Version(nullptr, nullptr);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(VBoard_OpenQueries(), 0u);
}

TEST_F(Gsensor, FirstCallBindsByItselfAndInitialTouchesNoPort) {
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    // Releasing before each operation makes it the first call of an unbound library, and the reset
    // starts the board's count of open queries again, so 1 is expected in every round.
    Library_Release();
    VBoard_Reset();
    EXPECT_EQ(op.call(), 1);
    EXPECT_EQ(VBoard_OpenQueries(), 1u);
  }
  Library_Release();
  VBoard_Reset();
  EXPECT_EQ(Library_Initial(), 1);
  EXPECT_EQ(Library_Initial(), 1);
  // Two calls but one query: the second Library_Initial finds the library bound and does not ask
  // the driver again.
  EXPECT_EQ(VBoard_OpenQueries(), 1u);
  EXPECT_EQ(VBoard_TraceCount(), 0u);
}

// The binding check comes first: a refused register or a null pointer answers 0
// too while the driver cannot be bound.
TEST_F(Gsensor, DriverNotOpenAnswers0AndSendsNothing) {
  VBoard_SetDriverOpen(0);
  const Operation calls[] = {
      {"Library_Initial", [] { return Library_Initial(); }},
      {"refused read", [] { return G_Sensor_Read(0x10, &g_byte); }},
      {"refused write", [] { return G_Sensor_Write(0x00, 1); }},
      {"read to null", [] { return G_Sensor_Read(0x00, nullptr); }},
      {"axis to null", [] { return G_Sensor_X_Axis(nullptr); }},
  };
  // A failed binding is not remembered: each operation asks the driver once more, so the count
  // goes 1, 2, 3 and so on up to 6 over the table.
  std::uint32_t attempts = 0;
  for (const Operation& op : kOperations) {
    EXPECT_EQ(op.call(), 0) << op.name;
    EXPECT_EQ(VBoard_OpenQueries(), ++attempts) << op.name;  // one attempt each
  }
  for (const Operation& op : calls) EXPECT_EQ(op.call(), 0) << op.name;
  EXPECT_EQ(VBoard_TraceCount(), 0u);
  EXPECT_EQ(g_byte, kByteUntouched);
  EXPECT_EQ(g_axis, kAxisUntouched);
  // No Library_Release comes between: once the driver opens, the next call binds by itself and
  // succeeds, whatever failed before.
  VBoard_SetDriverOpen(1);
  EXPECT_EQ(G_Sensor_X_Axis(&g_axis), 1);
}

// With the driver open, a null output answers -1, where the test above gets 0 for the same calls.
// Register 0x10 with a null pointer has two grounds for refusal and still gives the one result.
TEST_F(Gsensor, NullOutputIsRefusedBeforeAnyTransfer) {
  EXPECT_EQ(G_Sensor_Read(0x00, nullptr), -1);
  EXPECT_EQ(G_Sensor_Read(0x10, nullptr), -1);
  EXPECT_EQ(G_Sensor_X_Axis(nullptr), -1);
  EXPECT_EQ(G_Sensor_Y_Axis(nullptr), -1);
  EXPECT_EQ(G_Sensor_Z_Axis(nullptr), -1);
  EXPECT_EQ(VBoard_TraceCount(), 0u);
}

// One register in one direction, with the answer expected: -1 for a refusal, 1 for a transfer that
// goes through. The table holds both kinds.
struct Refusal {
  bool write;
  std::uint8_t reg;
  int result;
};

class RegisterRefusals : public GsensorTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(RegisterRefusals, RefusedRegistersSendNothing) {
  const Refusal c = GetParam();
  // Three distinct values tell the outcomes apart: 0x11 is what the device holds, 0x22 what a
  // write would put there, and 0x5A an output nobody touched.
  VBoard_SetAccelRegister(c.reg, 0x11);
  unsigned char value = kByteUntouched;
  EXPECT_EQ(c.write ? G_Sensor_Write(c.reg, 0x22) : G_Sensor_Read(c.reg, &value), c.result);
  // A refusal must leave no trace on the ports, in the caller's byte or in the device. In a write
  // row the byte is never passed, so there the register check is the one that counts.
  if (c.result == -1) {
    EXPECT_EQ(VBoard_TraceCount(), 0u);
    EXPECT_EQ(value, kByteUntouched);
    EXPECT_EQ(VBoard_GetAccelRegister(c.reg), 0x11);
    return;
  }
  EXPECT_EQ(VBoard_SmbusTransfers(), 1u);
  if (c.write) {
    EXPECT_EQ(VBoard_GetAccelRegister(c.reg), 0x22);
  } else {
    EXPECT_EQ(value, 0x11);
  }
}

// Builds the test's name from direction and register: {false, 0x1C, -1} becomes Read_1C.
// GoogleTest needs unique names, so a direction and register pair can stand in the table once.
std::string refusal_name(const ::testing::TestParamInfo<Refusal>& info) {
  char name[32];
  std::snprintf(name, sizeof name, "%s_%02X", info.param.write ? "Write" : "Read",
                unsigned{info.param.reg});
  return name;
}

// The rows sit on both sides of each limit: reads are refused at 0x01 and 0x1C and taken again at
// 0x1D. Directions differ too: 0x00, 0x2B, 0x37 and 0x39 can be read but not written.
INSTANTIATE_TEST_SUITE_P(
    Accelerometer, RegisterRefusals,
    ::testing::Values(
        Refusal{false, 0x00, 1}, Refusal{false, 0x01, -1}, Refusal{false, 0x1C, -1},
        Refusal{false, 0x1D, 1}, Refusal{false, 0x2B, 1}, Refusal{false, 0x37, 1},
        Refusal{false, 0x39, 1}, Refusal{false, 0x3A, 1}, Refusal{false, 0xFF, 1},
        Refusal{true, 0x00, -1}, Refusal{true, 0x01, -1}, Refusal{true, 0x1C, -1},
        Refusal{true, 0x1D, 1}, Refusal{true, 0x2A, 1}, Refusal{true, 0x2B, -1},
        Refusal{true, 0x2C, 1}, Refusal{true, 0x2D, 1}, Refusal{true, 0x2F, 1},
        Refusal{true, 0x30, -1}, Refusal{true, 0x31, 1}, Refusal{true, 0x32, -1},
        Refusal{true, 0x35, -1}, Refusal{true, 0x37, -1}, Refusal{true, 0x38, 1},
        Refusal{true, 0x39, -1}, Refusal{true, 0x3A, 1}, Refusal{true, 0x80, 1},
        Refusal{true, 0xFF, 1}),
    refusal_name);

// A library call and the trace it must leave, in the form accesses() gives, where the busy polls
// right after a transfer's start are left out.
struct Sequence {
  const char* name;
  Call call;
  Accesses accesses;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name instead of the
// bytes of the struct.
void PrintTo(const Sequence& s, std::ostream* os) { *os << s.name; }

class TransferSequence : public Gsensor, public ::testing::WithParamInterface<Sequence> {};

// The register accesses of each transfer, in order, on an idle controller.
TEST_P(TransferSequence, WritesEachRegisterOnceInOrder) {
  const Sequence& s = GetParam();
  // The axis rows below expect these values low byte first: -240 is 0xFF10, read as 10 then FF;
  // 256 is 0x0100, read as 00 then 01; 0x1234 is read as 34 then 12.
  VBoard_SetAxes(-240, 256, 0x1234);
  EXPECT_EQ(s.call(), 1);
  EXPECT_EQ(accesses(), s.accesses);
  EXPECT_EQ(VBoard_SmbusTransfers(), 1u);
}

// In these rows 0xE004 takes 3A for a write and 3B for a read, 0xE003 the device register, and the
// write to 0xE002 starts the transfer, 48 for one byte and 4C for an axis's two. Data is read
// after the first status 02, and writing 02 back clears it. InitAccelerometer alone begins by
// writing FF to the status.
INSTANTIATE_TEST_SUITE_P(
    Calls, TransferSequence,
    ::testing::Values(
        Sequence{"InitAccelerometer", [] { return InitAccelerometer(); },
                 {"W E000 FF", "R E000 00", "W E004 3A", "W E003 2D", "W E005 08", "W E002 48",
                  "R E000 02", "R E000 02", "W E000 02"}},
        Sequence{"Write", [] { return G_Sensor_Write(0x31, 0x0B); },
                 {"R E000 00", "W E004 3A", "W E003 31", "W E005 0B", "W E002 48", "R E000 02",
                  "R E000 02", "W E000 02"}},
        Sequence{"Read", [] { return G_Sensor_Read(0x00, &g_byte); },
                 {"R E000 00", "W E004 3B", "W E003 00", "W E002 48", "R E000 02", "R E005 E5",
                  "R E000 02", "W E000 02"}},
        Sequence{"XAxis", [] { return G_Sensor_X_Axis(&g_axis); },
                 {"R E000 00", "W E004 3B", "W E003 32", "W E002 4C", "R E000 02", "R E005 10",
                  "R E006 FF", "R E000 02", "W E000 02"}},
        Sequence{"YAxis", [] { return G_Sensor_Y_Axis(&g_axis); },
                 {"R E000 00", "W E004 3B", "W E003 34", "W E002 4C", "R E000 02", "R E005 00",
                  "R E006 01", "R E000 02", "W E000 02"}},
        Sequence{"ZAxis", [] { return G_Sensor_Z_Axis(&g_axis); },
                 {"R E000 00", "W E004 3B", "W E003 36", "W E002 4C", "R E000 02", "R E005 34",
                  "R E006 12", "R E000 02", "W E000 02"}}),
    [](const ::testing::TestParamInfo<Sequence>& param) { return std::string(param.param.name); });

TEST_F(Gsensor, InitStartsMeasuringAndWriteAndReadReachTheDevice) {
  EXPECT_EQ(InitAccelerometer(), 1);
  // The board's own view of the register is checked as well as the library's, so a write and a
  // read that were wrong in the same way could not hide each other.
  EXPECT_EQ(VBoard_GetAccelRegister(0x2D), 0x08);
  EXPECT_EQ(G_Sensor_Write(0x31, 0x0B), 1);
  EXPECT_EQ(VBoard_GetAccelRegister(0x31), 0x0B);
  EXPECT_EQ(G_Sensor_Read(0x31, &g_byte), 1);
  EXPECT_EQ(g_byte, 0x0B);
}

// The transfer's busy time is polled back to back until the controller is idle.
TEST_F(Gsensor, PollsWhileTheTransferRuns) {
  VBoard_SetSmbusClockHz(1000);  // a Read Word takes 48 ms
  VBoard_SetAxes(300, 0, 0);
  EXPECT_EQ(G_Sensor_X_Axis(&g_axis), 1);
  EXPECT_EQ(g_axis, 300);
  // The raw trace is used here because accesses() drops the busy polls that follow a transfer's
  // start, the very ones this test looks for.
  const size_t n = VBoard_TraceCount();
  // Fewer than six entries would make the unsigned n - 6 below wrap around.
  ASSERT_GE(n, 6u);
  Accesses tail;
  for (size_t i = n - 6; i < n; ++i) {
    VBoardAccess a{};
    VBoard_TraceGet(i, &a);
    tail.push_back(describe(a));
  }
  // The last busy poll is followed directly by the done status, then the sample: 300 is 0x012C, so
  // 2C and then 01.
  EXPECT_EQ(tail, (Accesses{"R E000 01", "R E000 02", "R E005 2C", "R E006 01", "R E000 02",
                            "W E000 02"}));
}

TEST_F(Gsensor, AxisSamplesAreSigned16BitLowByteFirst) {
  struct Case {
    std::int16_t x, y, z;
  };
  // The values show up swapped bytes and a lost sign: 0x00FF with its bytes swapped would come
  // back as -256, and -129 is 0xFF7F, negative though its low byte is below 0x80.
  const Case cases[] = {
      {-240, 256, 0x1234}, {0, -1, 1}, {32767, -32768, -256}, {0x00FF, 0x0100, -129}};
  for (const Case& c : cases) {
    VBoard_SetAxes(c.x, c.y, c.z);
    short x = 0, y = 0, z = 0;
    ASSERT_EQ(G_Sensor_X_Axis(&x), 1);
    ASSERT_EQ(G_Sensor_Y_Axis(&y), 1);
    ASSERT_EQ(G_Sensor_Z_Axis(&z), 1);
    EXPECT_EQ(x, c.x);
    EXPECT_EQ(y, c.y);
    EXPECT_EQ(z, c.z);
  }
}

// Outcome bits an earlier transfer left (error bits, a done bit nobody cleared) are
// cleared, only those set, after the idle wait and before the slave address is
// written.
TEST_F(Gsensor, StaleErrorBitsAreClearedBeforeTheTransfer) {
  struct Case {
    std::uint8_t stale;
    Accesses start;
  };
  const Case cases[] = {
      {0x02, {"R E000 02", "W E000 02", "W E004 3B"}},
      {0x04, {"R E000 04", "W E000 04", "W E004 3B"}},
      {0x08, {"R E000 08", "W E000 08", "W E004 3B"}},
      {0x10, {"R E000 10", "W E000 10", "W E004 3B"}},
      {0x1E, {"R E000 1E", "W E000 1E", "W E004 3B"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "stale status 0x" << std::hex << int{c.stale});
    VBoard_SetRegister(0xE000, c.stale);
    // Cleared after the stale bits are set, so the first entry compared is the library's own first
    // status read.
    VBoard_TraceClear();
    EXPECT_EQ(G_Sensor_X_Axis(&g_axis), 1);
    const Accesses all = accesses();
    ASSERT_GE(all.size(), c.start.size());
    EXPECT_EQ(Accesses(all.begin(), all.begin() + static_cast<long>(c.start.size())), c.start);
    // Zero at the end means that the stale bits and the transfer's own done bit have both been
    // cleared.
    EXPECT_EQ(VBoard_GetRegister(0xE000), 0x00);
  }
  // InitAccelerometer clears everything first, so it finds nothing stale.
  VBoard_SetRegister(0xE000, 0x1E);
  VBoard_TraceClear();
  EXPECT_EQ(InitAccelerometer(), 1);
  // Entry 0 is the write of FF to the status, so entry 1 is the first status read, which already
  // finds 00.
  EXPECT_EQ(Accesses(accesses()).at(1), "R E000 00");
}

// A fault to set on the board and the status byte it leads to, from which the test builds the last
// two accesses it expects.
struct Failure {
  const char* name;
  std::uint32_t fault;
  std::uint8_t status;  // what the transfer ends with
};

void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class FailedTransfer : public Gsensor, public ::testing::WithParamInterface<Failure> {};

// A transfer that ends with an error bit answers -4, leaves the output and the device
// as they were, clears its outcome, and the next call succeeds.
TEST_P(FailedTransfer, Answers4AndTheNextCallSucceeds) {
  const Failure& f = GetParam();
  VBoard_SetAxes(100, 200, 300);
  char status[16];
  std::snprintf(status, sizeof status, "R E000 %02X", unsigned{f.status});
  char clear[16];
  std::snprintf(clear, sizeof clear, "W E000 %02X", unsigned{f.status});
  for (const Operation& op : kOperations) {
    SCOPED_TRACE(op.name);
    VBoard_TraceClear();
    VBoard_SetSmbusFaults(f.fault);
    EXPECT_EQ(op.call(), -4);
    EXPECT_EQ(g_byte, kByteUntouched);
    EXPECT_EQ(g_axis, kAxisUntouched);
    // 0x2D and 0x31 are the registers that InitAccelerometer and G_Sensor_Write aim at in the
    // table; both are still 0 because the failed write never reached the device.
    EXPECT_EQ(VBoard_GetAccelRegister(0x2D), 0x00);
    EXPECT_EQ(VBoard_GetAccelRegister(0x31), 0x00);
    const Accesses all = accesses();
    ASSERT_GE(all.size(), 2u);
    // The failed call ends by writing back exactly the bits it read: for a device error, a read of
    // 06 and then a write of 06.
    EXPECT_EQ(Accesses(all.end() - 2, all.end()), (Accesses{status, clear}));
    EXPECT_EQ(VBoard_GetRegister(0xE000), 0x00);

    VBoard_SetSmbusFaults(0);
    // A local output keeps g_axis at its untouched value, which the next operation in the loop
    // checks again.
    short axis = 0;
    EXPECT_EQ(G_Sensor_Y_Axis(&axis), 1);
    EXPECT_EQ(axis, 200);
  }
}

// The first three statuses are an error bit together with the done bit 0x02, such as 0x04 and 0x02
// giving 0x06. The last has 0x10 without done, so the error bit alone must end the wait.
INSTANTIATE_TEST_SUITE_P(
    ErrorBits, FailedTransfer,
    ::testing::Values(Failure{"DeviceError", VBOARD_SMBUS_DEVICE_ERROR, 0x06},
                      Failure{"BusError", VBOARD_SMBUS_BUS_ERROR, 0x0A},
                      Failure{"Failed", VBOARD_SMBUS_FAILED, 0x12},
                      Failure{"NoDoneWithError", VBOARD_SMBUS_FAILED | VBOARD_SMBUS_NO_DONE, 0x10}),
    [](const ::testing::TestParamInfo<Failure>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace quarnel::test
