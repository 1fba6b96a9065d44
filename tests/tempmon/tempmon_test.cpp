// The temperature library against the virtual board.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QUARNEL_TempMon.h"
#include "quarnel_vboard.h"
#include "virtual_board.hpp"

namespace quarnel::test {
namespace {

using Accesses = std::vector<std::string>;

// Calls the control functions by their linked names, not through VirtualBoard's pointers, but
// shares its describe(), so the expected texts have the same form.
Accesses accesses() {
  Accesses out;
  for (size_t i = 0; i < VBoard_TraceCount(); ++i) {
    VBoardAccess a{};
    VBoard_TraceGet(i, &a);
    out.push_back(describe(a));
  }
  return out;
}

class TempMon : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tests compare absolute query and access counts, so each must start with the library
    // unbound and the board freshly reset.
    Library_Release();
    VBoard_Reset();
  }
  void TearDown() override {
    // Checked before the reset below, while the board still holds what the test did to it.
    EXPECT_EQ(VBoard_ViolationCount(), 0u);
    Library_Release();
    VBoard_Reset();
  }
};

TEST_F(TempMon, EachReadingSelectsTheRegisterAnewThenReadsIt) {
  VBoard_SetTemperature(0x2A);
  EXPECT_EQ(TempMon_GetSysTemp(), 42);
  EXPECT_EQ(TempMon_GetSysTemp(), 42);
  // 0x2A is 42. The select write must come again before the second read: the library may not rely
  // on the selection it left behind.
  EXPECT_EQ(accesses(), (Accesses{"W A35 29", "R A36 2A", "W A35 29", "R A36 2A"}));
  EXPECT_EQ(VBoard_OpenQueries(), 1u);  // the first reading bound by itself
}

TEST_F(TempMon, ReturnsTheByteAsAnUnsignedValue) {
  struct Case {
    std::uint8_t held;
    int result;
  };
  // From 0x80 on, a signed byte would turn negative: 0xF6 must give 246, not -10.
  for (const Case c : {Case{0x00, 0}, Case{0x7F, 127}, Case{0x80, 128}, Case{0xF6, 246},
                       Case{0xFF, 255}}) {
    VBoard_SetTemperature(c.held);
    EXPECT_EQ(TempMon_GetSysTemp(), c.result) << int{c.held};
  }
}

TEST_F(TempMon, DriverNotOpenAnswers128AndTouchesNoPort) {
  VBoard_SetDriverOpen(0);
  VBoard_SetTemperature(25);
  EXPECT_EQ(Library_Initial(), 0);
  // 128 is also what a held byte of 0x80 gives, so the result alone does not prove a failure; the
  // empty trace below does.
  EXPECT_EQ(TempMon_GetSysTemp(), 128);
  EXPECT_EQ(TempMon_GetSysTemp(), 128);
  EXPECT_EQ(VBoard_OpenQueries(), 3u);  // every call made its own attempt
  EXPECT_EQ(VBoard_TraceCount(), 0u);
  // A failed attempt is not remembered: the next reading binds by itself.
  VBoard_SetDriverOpen(1);
  EXPECT_EQ(TempMon_GetSysTemp(), 25);
}

TEST_F(TempMon, InitialBindsOnceReleaseUnbinds) {
  EXPECT_EQ(Library_Initial(), 1);
  EXPECT_EQ(Library_Initial(), 1);
  EXPECT_EQ(VBoard_OpenQueries(), 1u);
  EXPECT_EQ(VBoard_TraceCount(), 0u);
  Library_Release();
  // A second release in a row must do no harm.
  Library_Release();
  EXPECT_EQ(TempMon_GetSysTemp(), 40);  // bound anew: the power-on board's temperature
  EXPECT_EQ(VBoard_OpenQueries(), 2u);
}

TEST_F(TempMon, VersionNeedsNoDriverAndSkipsNullPointers) {
  VBoard_SetDriverOpen(0);
  int major = 0;
  // Starts at 7 because the expected minor number is 0; a call that wrote nothing would otherwise
  // pass.
  int minor = 7;
  Get_DLL_Version(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 0);
  major = 0;
  Get_DLL_Version(&major, nullptr);
  EXPECT_EQ(major, 1);
  minor = 7;
  Get_DLL_Version(nullptr, &minor);
  EXPECT_EQ(minor, 0);
  Get_DLL_Version(nullptr, nullptr);
  EXPECT_EQ(VBoard_OpenQueries(), 0u);
}

}  // namespace
}  // namespace quarnel::test
