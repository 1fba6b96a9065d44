// The Linux hardware driver where the kernel refuses port access. No test here
// touches a real port: the process first gives up the capability that port access
// needs, so every grant is refused, and the driver must then touch nothing.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>

#include "QUARNEL_IO.h"
#include "dynamic_library.hpp"

namespace quarnel::test {
namespace {

// Drops CAP_SYS_RAWIO from this thread's effective and permitted sets, for good.
void give_up_port_access() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2]{};
  ASSERT_EQ(syscall(SYS_capget, &header, data), 0);
  const unsigned word = CAP_SYS_RAWIO / 32;
  const unsigned bit = 1u << (CAP_SYS_RAWIO % 32);
  data[word].effective &= ~bit;
  data[word].permitted &= ~bit;
  ASSERT_EQ(syscall(SYS_capset, &header, data), 0);
}

class RefusedHardware : public ::testing::Test {
 protected:
  void SetUp() override { give_up_port_access(); }
};

TEST_F(RefusedHardware, DriverReportsNotOpenAndTouchesNoPort) {
  DynamicLibrary driver(program_folder() / ".." / "linux_port_driver" / "libinpout.so");
  const auto is_open = driver.get<int (*)()>("IsInpOutDriverOpen");
  const auto inp32 = driver.get<short (*)(short)>("Inp32");
  const auto out32 = driver.get<void (*)(short, short)>("Out32");
  ASSERT_EQ(is_open(), 0);
  // Refused, so these return without a port instruction (which would fault).
  EXPECT_EQ(inp32(static_cast<short>(0xEE0)), 0xFF);
  out32(static_cast<short>(0xEE6), 0x01);
  EXPECT_EQ(inp32(static_cast<short>(0x80)), 0xFF);  // never one of the kit's ports
  EXPECT_EQ(is_open(), 0);
}

void programs_own_fault_handler(int) {}

// A refused thread may still hold access inherited from the thread that started it;
// the driver finds out with one read whose fault it catches. Here the thread has no
// access: the fault must be caught, the thread refused, and the program's own fault
// handler left in place.
TEST_F(RefusedHardware, InheritedAccessProbeCatchesItsFaultAndLeavesTheHandler) {
  DynamicLibrary driver(program_folder() / ".." / "linux_port_driver" / "libinpout.so");
  const auto is_open = driver.get<int (*)()>("IsInpOutDriverOpen");
  struct sigaction mine {};
  struct sigaction saved {};
  mine.sa_handler = &programs_own_fault_handler;
  sigemptyset(&mine.sa_mask);
  ASSERT_EQ(sigaction(SIGSEGV, &mine, &saved), 0);
  int answers[2] = {-1, -1};
  for (int& answer : answers) std::thread([&] { answer = is_open(); }).join();
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  sigaction(SIGSEGV, &saved, nullptr);
  EXPECT_EQ(answers[0], 0);
  EXPECT_EQ(answers[1], 0);
  EXPECT_EQ(after.sa_handler, &programs_own_fault_handler);
}

TEST_F(RefusedHardware, KitSeesTheDriverNotOpen) {
  DynamicLibrary kit(program_folder() / ".." / "scenarios" / "hardware" / QUARNEL_IO_FILE);
  const auto initial = kit.get<decltype(&::Library_Initial)>("Library_Initial");
  const auto release = kit.get<decltype(&::Library_Release)>("Library_Release");
  ASSERT_EQ(initial(), 0);  // stop here rather than read a real port
  const auto ignition = kit.get<decltype(&::LED_Control_GetIgnition)>("LED_Control_GetIgnition");
  EXPECT_EQ(ignition(), -1);
  release();
}

}  // namespace
}  // namespace quarnel::test
