// The board I/O library where the driver library is missing, incomplete, or planted
// in the current directory. Each scenario folder holds a copy of the library and
// whatever driver the scenario needs; this program's own folder holds no driver.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "QUARNEL_IO.h"
#include "dynamic_library.hpp"
#include "process.hpp"
#include "virtual_board.hpp"

namespace quarnel::test {
namespace {

struct Kit {
  explicit Kit(const std::string& scenario)
      : library(program_folder() / scenario / QUARNEL_IO_FILE) {}

  DynamicLibrary library;
#define QUARNEL_ENTRY(name) decltype(&::name) name = library.get<decltype(&::name)>(#name);
  QUARNEL_ENTRY(Library_Initial)
  QUARNEL_ENTRY(Library_Release)
  QUARNEL_ENTRY(Get_DLL_Version)
  QUARNEL_ENTRY(LED_Control_GetIgnition)
  QUARNEL_ENTRY(Car_Battery_GetStatus)
#undef QUARNEL_ENTRY
};

TEST(Scenario, DriverMissing) {
  Kit kit("nodriver");
  EXPECT_EQ(kit.Library_Initial(), 0);
  EXPECT_EQ(kit.LED_Control_GetIgnition(), -1);
  EXPECT_EQ(kit.Car_Battery_GetStatus(), -1);
  int major = 0;
  int minor = 0;
  kit.Get_DLL_Version(&major, &minor);
  EXPECT_EQ(major * 10 + minor, 16);
  kit.Library_Release();
}

TEST(Scenario, DriverPlantedInTheCurrentDirectoryIsNotLoaded) {
  Kit kit("planted");
  CurrentFolder cwd(program_folder() / "planted-cwd");
  EXPECT_EQ(kit.Library_Initial(), 0);
  EXPECT_EQ(kit.LED_Control_GetIgnition(), -1);
  EXPECT_FALSE(is_loaded(driver_file_name()));
}

#if !defined(_WIN32)
// Linux grants port access per thread. A thread the driver refuses must get the
// failure results, not the 0xFF it reads from a port it may not reach, while the
// binding stays good for the thread that may.
TEST(Scenario, ThreadRefusedByThePerThreadDriverGetsFailureResults) {
  Kit kit("per-thread");
  ASSERT_EQ(kit.Library_Initial(), 1);  // this thread is the driver's first
  EXPECT_EQ(kit.LED_Control_GetIgnition(), 1);
  int from_other_thread = 0;
  std::thread([&] { from_other_thread = kit.LED_Control_GetIgnition(); }).join();
  EXPECT_EQ(from_other_thread, -1);
  EXPECT_EQ(kit.LED_Control_GetIgnition(), 1);
  kit.Library_Release();
}

// A library loaded through a relative path (a program started with a relative
// LD_LIBRARY_PATH entry, or one that opens it so) still finds the driver beside it,
// whatever the current directory is when it binds.
TEST(Scenario, LibraryLoadedByARelativePathFindsTheDriverBesideIt) {
  auto open_relative = [] {
    CurrentFolder at(program_folder());
    return DynamicLibrary(std::filesystem::path("no-xp64-entry") / QUARNEL_IO_FILE);
  };
  DynamicLibrary library = open_relative();
  CurrentFolder elsewhere(program_folder() / "planted-cwd");  // holds another driver
  EXPECT_EQ(library.get<decltype(&::Library_Initial)>("Library_Initial")(), 1);
  // That scenario's driver reads 0x04 from every port: the ignition bit.
  EXPECT_EQ(library.get<decltype(&::LED_Control_GetIgnition)>("LED_Control_GetIgnition")(), 1);
  library.get<decltype(&::Library_Release)>("Library_Release")();
}

// The dynamic loader takes an empty element of LD_LIBRARY_PATH as the current
// directory; the library must not follow it there. The loader reads the variable when
// a program starts, so the planted case runs again in a program started with it.
TEST(Scenario, EmptyLibraryPathElementDoesNotReachTheCurrentDirectory) {
  const char* saved = std::getenv("LD_LIBRARY_PATH");
  const std::string previous = saved != nullptr ? saved : "";
  setenv("LD_LIBRARY_PATH", ":", 1);
  const ProcessResult r =
      run_process(program_folder() / program_file("io_scenario_tests"),
                  {"--gtest_filter=Scenario.DriverPlantedInTheCurrentDirectoryIsNotLoaded"});
  if (saved != nullptr) {
    setenv("LD_LIBRARY_PATH", previous.c_str(), 1);
  } else {
    unsetenv("LD_LIBRARY_PATH");
  }
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}
#endif

TEST(Scenario, DriverWithoutIsInpOutDriverOpenIsRefusedAndUnloaded) {
  Kit kit("no-open-entry");
  EXPECT_EQ(kit.Library_Initial(), 0);
  EXPECT_EQ(kit.LED_Control_GetIgnition(), -1);
  EXPECT_FALSE(is_loaded(driver_file_name()));
}

TEST(Scenario, DriverWithoutIsXP64BitServes) {
  Kit kit("no-xp64-entry");
  EXPECT_EQ(kit.Library_Initial(), 1);
  EXPECT_EQ(kit.LED_Control_GetIgnition(), 1);  // that driver's ports all read 0x04
  kit.Library_Release();
  EXPECT_FALSE(is_loaded(driver_file_name()));
}

}  // namespace
}  // namespace quarnel::test
