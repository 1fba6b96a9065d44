// The Linux hardware driver where the kernel refuses port access. No test here
// touches a real port: the process first gives up the capability that port access
// needs, so every grant is refused, and the driver must then touch nothing.
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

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
  DynamicLibrary driver(program_folder() / ".." / "backend" / "libinpout.so");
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
