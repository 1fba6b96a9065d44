// Readings that fail: the board's knobs that make one fail, what the log says, and the
// last good value the status keeps meanwhile; once the reading works again, the log
// says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "io_machine_lock.hpp"
#include "kit_loader.hpp"
#include "process.hpp"
#include "supervisor_fixture.hpp"

namespace quarneld {
namespace {

using namespace std::chrono_literals;

// Another program that keeps a library's machine-wide lock until it is killed.
class LockHolder {
 public:
  explicit LockHolder(const char* library)
      : process_(quarnel::test::program_folder() / quarnel::test::program_file("kit_worker"),
                 std::vector<std::string>{"hold", library}) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (process_.output_so_far().find("held") == std::string::npos &&
           std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(1ms);
    }
  }
  ~LockHolder() { process_.kill(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

 private:
  quarnel::test::Process process_;
};

TEST_F(SupervisorTest, AFailingReadingIsLoggedOnceAndItsLastValueKept) {
  struct Case {
    const char* name;
    // Makes the reading fail; what it returns undoes that when it ends.
    std::function<std::shared_ptr<void>(quarnel::test::VirtualBoard&)> fail;
    const char* reading;  // as the log names it
    const char* cause;    // in the log line
    std::function<bool(const json&)> kept;
  };
  // The driver says it is not open, and the libraries, which were bound, bind again.
  const auto closed_driver = [](quarnel::test::VirtualBoard& b) {
    b.VBoard_SetDriverOpen(0);
    quarnel::kit::Kit kit(quarnel::test::program_folder());
    kit.io(false).Library_Release();
    kit.tempmon(false).Library_Release();
    return std::shared_ptr<void>(nullptr, [&b](void*) { b.VBoard_SetDriverOpen(1); });
  };
  const auto smbus = [](std::uint32_t faults) {
    return [faults](quarnel::test::VirtualBoard& b) {
      b.VBoard_SetSmbusFaults(faults);
      return std::shared_ptr<void>(nullptr, [&b](void*) { b.VBoard_SetSmbusFaults(0); });
    };
  };
  const Case cases[] = {
      {"driver closed", closed_driver, "ignition", "QUARNEL_IO: ignition: the port-I/O driver is not bound",
       [](const json& s) { return s["board"]["ignition"] == true; }},
      {"driver closed", closed_driver, "temperature", "QUARNEL_TempMon: temperature: the port-I/O driver is not bound",
       [](const json& s) { return s["board"]["temperature_c"] == 40; }},
      {"temperature library's lock kept by another program",
       [](quarnel::test::VirtualBoard&) { return std::make_shared<LockHolder>("QUARNEL_TempMon"); },
       "temperature", "kept QUARNEL_TempMon's lock", [](const json& s) { return s["board"]["temperature_c"] == 40; }},
      {"SMBus stuck busy", smbus(VBOARD_SMBUS_BUSY_STUCK), "accelerometer activity", "busy",
       [](const json& s) { return s["board"]["acceleration_g"]["z"] == 1.0; }},
      {"accelerometer does not answer", smbus(VBOARD_SMBUS_DEVICE_ERROR), "accelerometer activity",
       "did not answer", [](const json& s) { return s["board"]["acceleration_g"]["z"] == 1.0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.reading);
    start();
    run_for(kStep);
    log.clear();
    {
      const auto failing = c.fail(vboard);
      run_for(3 * kStep);
      const auto lines = log.lines();
      const std::string failed = std::string("cannot read the ") + c.reading + " (keeping its last value): ";
      long said = 0;
      for (const std::string& line : lines) {
        if (line.starts_with(failed)) {
          ++said;
          EXPECT_NE(line.find(c.cause), std::string::npos) << line;
        }
      }
      EXPECT_EQ(said, 1) << "logged once, not at every poll";
      EXPECT_TRUE(c.kept(status())) << status().dump();
    }
    run_for(kStep);
    const auto lines = log.lines();
    // The failure began at the first of the three polls and ended at the fourth.
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        std::string("the ") + c.reading + " reads again, after failing for " + format_duration(3 * kStep)),
              lines.end());
  }
}

// Another program that keeps the board I/O library's lock: every call of the library
// waits its whole wait and fails. The log says the reading's cause; the alarm names
// the lock while the calls keep failing, and is over at the first call that gets it.
TEST_F(SupervisorTest, TheBoardIoLockKeptByAnotherProgramIsAnAlarmUntilCallsGetIt) {
  start();
  run_for(kStep);
  log.clear();
  {
    const LockHolder holder("QUARNEL_IO");
    // One poll: its three calls of the library are each refused the lock.
    clock.advance(kStep);
    supervisor->run_due();
    const json alarms = status()["alarms"];
    ASSERT_EQ(alarms.size(), 1u) << alarms;
    EXPECT_EQ(alarms[0]["name"], "board-lock");
    const std::string message = alarms[0]["message"];
    EXPECT_NE(message.find("another program holds the board I/O library's lock " +
                           quarnel::machine_lock_place(quarnel::kIoMachineLock) + " past the library's 6 s wait"),
              std::string::npos)
        << message;
    const auto lines = log.lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "cannot read the ignition (keeping its last value): QUARNEL_IO: ignition: another program "
                        "kept the library's lock past its 6 s wait"),
              lines.end());
    EXPECT_EQ(status()["board"]["ignition"], true);
  }
  run_for(kStep);
  EXPECT_EQ(status()["alarms"], json::array());
  const auto lines = log.lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "alarm (board-lock) over"), lines.end());
}

}  // namespace
}  // namespace quarneld
