// Binding, release and version of the board I/O library, and the board status reads.
#include <atomic>
#include <thread>
#include <vector>

#include "io_fixture.hpp"
#include "test_main.hpp"

namespace quarnel::test {
namespace {

using FrameTest = IoTest;

TEST(FrameLoad, NothingIsLoadedWhileTheLibraryLoads) {
  // The program links the library; the driver library may come only on first need.
  EXPECT_FALSE(driver_loaded_at_start());
}

// No Library_Initial comes first: the read does the binding, seen as one open query. The trace
// holds the status read alone, 04 being the ignition bit.
TEST_F(FrameTest, FirstReadBindsByItself) {
  board.VBoard_SetIgnition(1);
  EXPECT_EQ(LED_Control_GetIgnition(), 1);
  EXPECT_EQ(board.VBoard_OpenQueries(), 1u);
  EXPECT_EQ(board.accesses(), (std::vector<std::string>{"R EE0 04"}));
}

TEST_F(FrameTest, InitialBindsOnceAndTouchesNoPort) {
  // The second call finds the library bound, so it returns 1 without asking the driver again and
  // the query count stays at 1.
  EXPECT_EQ(Library_Initial(), 1);
  EXPECT_EQ(Library_Initial(), 1);
  EXPECT_EQ(board.VBoard_OpenQueries(), 1u);
  EXPECT_EQ(Car_Battery_GetStatus(), 0);
  EXPECT_EQ(board.VBoard_OpenQueries(), 1u);
  // The one entry is the battery read's own; a port access made while binding would show up before
  // it.
  EXPECT_EQ(board.accesses(), (std::vector<std::string>{"R EE0 00"}));
}

TEST_F(FrameTest, ReleaseThenTheNextReadBindsAgain) {
  ASSERT_EQ(Library_Initial(), 1);
  Library_Release();
  // Set after the release, so the 1 below can only come from a read made through the new binding,
  // which is the second open query.
  board.VBoard_SetCarBatteryLow(1);
  EXPECT_EQ(Car_Battery_GetStatus(), 1);
  EXPECT_EQ(board.VBoard_OpenQueries(), 2u);
}

TEST_F(FrameTest, ReleaseWithNothingBoundIsHarmless) {
  Library_Release();
  Library_Release();
  EXPECT_EQ(board.VBoard_OpenQueries(), 0u);
  EXPECT_EQ(Library_Initial(), 1);
}

TEST_F(FrameTest, VersionNeedsNoDriverAndSkipsNullPointers) {
  board.VBoard_SetDriverOpen(0);
  int major = 0;
  int minor = 0;
  Get_DLL_Version(&major, &minor);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 6);
  // Cleared again so that the values below must come from the two calls that pass one null pointer
  // each.
  major = minor = 0;
  Get_DLL_Version(nullptr, &minor);
  Get_DLL_Version(&major, nullptr);
  Get_DLL_Version(nullptr, nullptr);
  EXPECT_EQ(major, 1);
  EXPECT_EQ(minor, 6);
  EXPECT_EQ(board.VBoard_OpenQueries(), 0u);
}

struct StatusCase {
  // Bit 2 of this byte is the ignition and bit 3 the low battery, so 0x0C expects 1 and 1.
  std::uint8_t status;
  int ignition;
  int battery_low;
};

class StatusBits : public IoTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(StatusBits, EachReadIsOneReadOfTheStatusRegister) {
  const auto c = GetParam();
  board.VBoard_SetRegister(0xEE0, c.status);
  EXPECT_EQ(LED_Control_GetIgnition(), c.ignition);
  EXPECT_EQ(Car_Battery_GetStatus(), c.battery_low);
  char read[16];
  // The register name and two hex digits take 8 characters and the terminator one more, well
  // within the 16.
  std::snprintf(read, sizeof read, "R EE0 %02X", unsigned{c.status});
  EXPECT_EQ(board.accesses(), (std::vector<std::string>{read, read}));
}

// 0xF3 sets every bit except 2 and 3, so it catches a read that looks at a neighbouring bit; 0xFF
// catches a result that is not reduced to 0 or 1.
INSTANTIATE_TEST_SUITE_P(Register, StatusBits,
                         ::testing::Values(StatusCase{0x00, 0, 0}, StatusCase{0x04, 1, 0},
                                           StatusCase{0x08, 0, 1}, StatusCase{0x0C, 1, 1},
                                           StatusCase{0xF3, 0, 0}, StatusCase{0xFF, 1, 1}));

TEST_F(FrameTest, DriverNotOpenFailsEveryCallAndTouchesNoPort) {
  board.VBoard_SetDriverOpen(0);
  EXPECT_EQ(Library_Initial(), 0);
  EXPECT_EQ(LED_Control_GetIgnition(), -1);
  EXPECT_EQ(Car_Battery_GetStatus(), -1);
  // Every call made its own binding attempt.
  EXPECT_EQ(board.VBoard_OpenQueries(), 3u);
  EXPECT_EQ(board.accesses(), std::vector<std::string>{});
  board.VBoard_SetDriverOpen(1);
  // A failed attempt is not remembered: once the driver opens, the next call binds.
  EXPECT_EQ(Library_Initial(), 1);
}

TEST_F(FrameTest, FailedAttemptsHoldNoReferenceToTheDriverLibrary) {
  board.VBoard_SetDriverOpen(0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Library_Initial(), 0);
  board.unload();  // the test program's own reference was the last one
  EXPECT_FALSE(is_loaded(driver_file_name()));
}

TEST_F(FrameTest, ReleaseUnloadsTheDriverLibrary) {
  ASSERT_EQ(Library_Initial(), 1);
  // The fixture's own reference goes first; otherwise the library file would stay loaded after the
  // release, whatever the release did.
  board.unload();
  EXPECT_TRUE(is_loaded(driver_file_name()));  // the library holds it
  Library_Release();
  EXPECT_FALSE(is_loaded(driver_file_name()));
}

TEST_F(FrameTest, ReadsStaySoundWhileAnotherThreadReleasesAndRebinds) {
  board.VBoard_SetIgnition(1);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        // A read that falls between the release and the next Library_Initial has to bind by
        // itself, so even then the only right answer is 1.
        if (LED_Control_GetIgnition() != 1) ++wrong;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    Library_Release();
    EXPECT_EQ(Library_Initial(), 1);
  }
  // The readers loop until this is set, so it must come before the joins.
  stop = true;
  for (auto& reader : readers) reader.join();
  EXPECT_EQ(wrong, 0);
}

}  // namespace
}  // namespace quarnel::test
