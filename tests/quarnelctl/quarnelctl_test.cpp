// quarnelctl against the virtual board: command lines with their output and exit
// code, one board shared by two processes, and the hardware out of reach.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "cli.hpp"
#include "kit.hpp"
#include "virtual_board.hpp"

#if !defined(_WIN32)
#include <sys/wait.h>
#endif

namespace quarnel::test {
namespace {

struct Result {
  int code;
  std::string out;
  std::string err;
};

// Runs quarnelctl as a program of its own, with the test's environment (and so its
// board file).
Result run_program(const std::filesystem::path& folder, const std::string& args) {
  // Named after the board file, which is this test process's own.
  const std::string base = std::getenv("QUARNEL_VBOARD_FILE");
  const std::filesystem::path out_file = base + ".out";
  const std::filesystem::path err_file = base + ".err";
#if defined(_WIN32)
  const auto program = folder / "quarnelctl.exe";
#else
  const auto program = folder / "quarnelctl";
#endif
  std::string command = "\"" + program.string() + "\" " + args + " > \"" + out_file.string() +
                        "\" 2> \"" + err_file.string() + "\"";
#if defined(_WIN32)
  command = "\"" + command + "\"";  // cmd /c drops one pair of outer quotes
  const int code = std::system(command.c_str());
#else
  const int status = std::system(command.c_str());
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
  const auto slurp = [](const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  Result r{code, slurp(out_file), slurp(err_file)};
  std::filesystem::remove(out_file);
  std::filesystem::remove(err_file);
  return r;
}

Result run(quarnelctl::Kit& kit, std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = quarnelctl::run(args, kit, out, err);
  return {code, out.str(), err.str()};
}

class Quarnelctl : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(board.violations(), std::vector<std::string>{}); }

  VirtualBoard board;
  quarnelctl::Kit kit{program_folder()};
};

struct Line {
  const char* name;
  std::function<void(VirtualBoard&)> setup;
  std::vector<std::string> args;
  int code;
  std::string out;                     // exact standard output
  std::vector<std::string> accesses;   // exact port accesses, when checked
  bool check_accesses = true;
};

void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }

const std::vector<Line>& lines() {
  auto none = [](VirtualBoard&) {};
  static const std::vector<Line> table = {
      {"IgnitionOn", [](VirtualBoard& b) { b.VBoard_SetIgnition(1); }, {"--json", "status"}, 0,
       "", {}, false},
      {"GpioSetHigh", none, {"gpio", "set", "3", "high"}, 0, "", {"R ED2 00", "W ED2 04"}},
      {"GpioSetHexLine", none, {"gpio", "set", "0x8", "low"}, 0, "", {"R ED2 00", "W ED2 00"}},
      {"GpioGet", [](VirtualBoard& b) { b.VBoard_SetGpioInputs(0x80); }, {"gpio", "get", "8"}, 0,
       "gpio_8: high\n", {"R ED1 80"}},
      {"GpioDirectionSetAndShow", none, {"gpio", "direction", "2", "out"}, 0,
       "gpio_2_direction: out\n", {"R ED6 00", "W ED6 02", "R ED6 02"}},
      {"GpioLineOutOfRange", none, {"gpio", "set", "9", "high"}, 1, "", {}},
      {"GpioLevelWrong", none, {"gpio", "set", "1", "up"}, 1, "", {}},
      {"GpioTrailingGarbage", none, {"gpio", "get", "1x"}, 1, "", {}},
      {"MissingArgument", none, {"gpio", "set", "1"}, 1, "", {}},
      {"ExtraArgument", none, {"temp", "now"}, 1, "", {}},
      {"UnknownCommand", none, {"frobnicate"}, 1, "", {}},
      {"WatchdogTimeout", [](VirtualBoard& b) { b.VBoard_SetRegister(0xEE5, 0x10); },
       {"watchdog", "timeout", "32"}, 0, "", {"R EE5 10", "W EE5 15"}},
      {"WatchdogTimeoutNotInList", none, {"watchdog", "timeout", "3"}, 1, "", {}},
      {"WatchdogClear", none, {"watchdog", "clear"}, 0, "", {"R EE5 00"}},
      {"PowerBypassOn", none, {"power", "bypass", "on"}, 0, "", {"R EE6 00", "W EE6 08"}},
      {"SimExternalSlot2", none, {"sim", "external", "2"}, 0, "", {"R EE6 00", "W EE6 C0"}},
      {"Serial485", none, {"serial", "rs485"}, 0, "", {"R ED4 00", "W ED4 01"}},
      {"InterfaceGpsOff", [](VirtualBoard& b) { b.VBoard_SetRegister(0xED7, 0xFF); },
       {"interface", "gps", "off"}, 0, "", {"R ED7 FF", "W ED7 7F"}},
      {"CanLink", [](VirtualBoard& b) { b.VBoard_SetCanDataLink(1); }, {"--json", "can", "link"}, 0,
       "{\"can_data_link\": \"active\"}\n", {"R EEA 10"}},
      {"McuGet", [](VirtualBoard& b) { b.VBoard_SetMcuInputs(2); }, {"mcu", "get", "2"}, 0,
       "mcu_input_2: high\n", {"R ED8 20"}},
      {"PanicClear", [](VirtualBoard& b) { b.VBoard_TriggerPanic(); }, {"panic", "clear"}, 0,
       "panic: none\n", {"R ED8 80", "W ED8 00", "R ED8 00"}},
      {"VoltageType", [](VirtualBoard& b) { b.VBoard_SetInputVoltageType(3); }, {"voltage", "type"}, 0,
       "input_voltage_type: 3\nnominal: 12V\n", {"W 70 48", "R 71 0C"}},
      {"VoltageSelectOutOfRange", none, {"voltage", "select", "4"}, 1, "", {}},
      {"WakeRtc", none, {"wake", "rtc", "on", "6:30"}, 0, "", {}, false},
      {"WakeRtcBadTime", none, {"wake", "rtc", "on", "24:00"}, 1, "", {}},
      {"DelayOnUnknownTime", none, {"delay", "on", "enable", "2h"}, 1, "", {}},
      {"Temperature", [](VirtualBoard& b) { b.VBoard_SetTemperature(0xF6); }, {"temp"}, 0,
       "temperature: 246\n", {"W A35 29", "R A36 F6"}},
      {"Axes", [](VirtualBoard& b) { b.VBoard_SetAxes(-240, 256, 16); }, {"--json", "gsensor", "axes"}, 0,
       "{\"x\": -240, \"y\": 256, \"z\": 16}\n", {}, false},
      {"GsensorRefusedRegister", none, {"gsensor", "read", "5"}, 1, "", {}},
      {"GsensorRegisterOutOfRange", none, {"gsensor", "write", "0x100", "1"}, 1, "", {}},
      {"BoardIgnition", none, {"board", "ignition", "on"}, 0, "", {}},
      {"BoardAxesOutOfRange", none, {"board", "axes", "0", "0", "40000"}, 1, "", {}},
      {"Help", none, {"--help"}, 0, "", {}, false},
  };
  return table;
}

class CommandLines : public Quarnelctl, public ::testing::WithParamInterface<Line> {};

TEST_P(CommandLines, GiveTheirOutputExitCodeAndPortAccesses) {
  const Line& l = GetParam();
  l.setup(board);
  board.VBoard_TraceClear();
  const Result r = run(kit, l.args);
  EXPECT_EQ(r.code, l.code) << r.err;
  if (!l.out.empty()) {
    EXPECT_EQ(r.out, l.out);
  }
  if (l.code == 1) {
    EXPECT_NE(r.err.find("quarnelctl: "), std::string::npos) << r.err;
  }
  if (l.check_accesses) {
    EXPECT_EQ(board.accesses(), l.accesses);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, CommandLines, ::testing::ValuesIn(lines()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Quarnelctl, StatusReportsTheBoard) {
  board.VBoard_SetIgnition(1);
  board.VBoard_SetMeasuredVoltage(125);
  board.VBoard_SetGpioInputs(0x81);
  board.VBoard_SetTemperature(40);
  const Result r = run(kit, {"--json", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* part : {"\"ignition\": \"on\"", "\"car_battery\": \"ok\"", "\"input_voltage_volts\": 12.5",
                           "\"gpio_inputs\": \"1=high 2=low 3=low 4=low 5=low 6=low 7=low 8=high\"",
                           "\"temperature\": 40"}) {
    EXPECT_NE(r.out.find(part), std::string::npos) << part << " in " << r.out;
  }
}

TEST(QuarnelctlNumbers, StrictDecimalAndHexWithinRange) {
  struct Case {
    const char* text;
    bool ok;
    long long value;
  };
  for (const Case c : {Case{"0", true, 0}, Case{"255", true, 255}, Case{"0xff", true, 255},
                       Case{"0XFF", true, 255}, Case{"-1", false, 0}, Case{"256", false, 0},
                       Case{"", false, 0}, Case{"0x", false, 0}, Case{"12a", false, 0},
                       Case{" 1", false, 0}, Case{"0x10000000000000000", false, 0},
                       Case{"99999999999999999999999", false, 0}}) {
    long long value = -7;
    std::string error;
    EXPECT_EQ(quarnelctl::parse_number(c.text, 0, 255, value, error), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(value, c.value) << c.text;
    } else {
      EXPECT_NE(error.find("from 0 to 255"), std::string::npos) << c.text << ": " << error;
    }
  }
}

TEST_F(Quarnelctl, RangeErrorsStateTheAllowedRange) {
  const Result r = run(kit, {"gpio", "set", "0", "high"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("from 1 to 8"), std::string::npos) << r.err;
}

TEST_F(Quarnelctl, DriverNotOpenIsExitTwoWithWhatToDo) {
  board.VBoard_SetDriverOpen(0);
  const Result r = run(kit, {"gpio", "get", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_NE(r.err.find(driver_file_name()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("not open"), std::string::npos) << r.err;
  EXPECT_EQ(board.accesses(), std::vector<std::string>{});
}

// A copy of quarnelctl and the library in a folder without a driver: on Windows the
// program's own folder is searched too, so the program must live there.
TEST(QuarnelctlWithoutDriver, MissingDriverIsExitTwoWithWhatToDo) {
  const Result r = run_program(program_folder() / ".." / "scenarios" / "nodriver", "gpio get 1");
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_NE(r.err.find(driver_file_name()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("was not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("install"), std::string::npos) << r.err;
}

// Two quarnelctl processes on one virtual board: one sets the ignition, the other
// reads it. Both map the test's own board file, named in the environment.
TEST_F(Quarnelctl, TwoProcessesShareOneBoard) {
  const Result set = run_program(program_folder(), "board ignition on");
  EXPECT_EQ(set.code, 0) << set.err;
  const Result read = run_program(program_folder(), "--json status");
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_NE(read.out.find("\"ignition\": \"on\""), std::string::npos) << read.out;
  EXPECT_EQ(board.VBoard_GetRegister(0xEE0) & 0x04, 0x04);
}

// The CMOS bytes a program stores are there for the next program, as on the board.
TEST_F(Quarnelctl, CmosOutlivesTheProgramThatWroteIt) {
  ASSERT_EQ(run_program(program_folder(), "wake rtc on 6:30").code, 0);
  const Result shown = run_program(program_folder(), "--json board show");
  EXPECT_NE(shown.out.find("\"cmos_4E\": 6, \"cmos_4F\": 30"), std::string::npos) << shown.out;
}

}  // namespace
}  // namespace quarnel::test
