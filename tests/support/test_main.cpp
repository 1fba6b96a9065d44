// Test programs' main: notes whether the port-I/O driver library was already loaded
// when the program started (nothing may load it while the kit's libraries load), and
// keeps Windows from showing error dialogs that would hang an unattended run, and
// gives the test program a virtual board of its own.
#include <gtest/gtest.h>

#if defined(_WIN32)
#include <windows.h>
#endif

#include "dynamic_library.hpp"
#include "test_main.hpp"

namespace quarnel::test {
namespace {
bool g_driver_loaded_at_start = false;
}
bool driver_loaded_at_start() { return g_driver_loaded_at_start; }
}  // namespace quarnel::test

int main(int argc, char** argv) {
#if defined(_WIN32)
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
#endif
  quarnel::test::use_private_board();
  quarnel::test::g_driver_loaded_at_start =
      quarnel::test::is_loaded(quarnel::test::driver_file_name());
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
