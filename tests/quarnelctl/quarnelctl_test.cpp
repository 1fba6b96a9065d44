// quarnelctl against the virtual board: command lines with their output and exit
// code, settings read back, one board shared by two processes, and the hardware out
// of reach.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <span>
#include <sstream>
#include <streambuf>
#include <thread>

#include "arguments.hpp"
#include "board_times.hpp"
#include "duration_text.hpp"
#include "failures.hpp"
#include "gsensor_results.hpp"
#include "kit.hpp"
#include "parser.hpp"
#include "process.hpp"
#include "report.hpp"
#include "virtual_board.hpp"

namespace quarnel::test {
namespace {

// Runs quarnelctl from `folder` as a program of its own, started directly, with the
// test's environment (and so its board file).
ProcessResult run_program(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return run_process(folder / program_file("quarnelctl"), args);
}

ProcessResult run(quarnelctl::Kit& kit, std::vector<std::string> args) {
  std::ostringstream out;
  std::ostringstream err;
  const int code = quarnelctl::run(args, kit, out, err);
  return {code, out.str(), err.str()};
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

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
  std::optional<std::string> out;      // exact standard output, when checked
  std::vector<std::string> accesses;   // exact port accesses, when checked
  bool check_accesses = true;
  std::function<void(VirtualBoard&)> effect = {};  // checks of the board afterwards
};

void PrintTo(const Line& l, std::ostream* os) { *os << l.name; }

const std::vector<Line>& lines() {
  auto none = [](VirtualBoard&) {};
  static const std::vector<Line> kTable = {
      {"IgnitionOn", [](VirtualBoard& b) { b.VBoard_SetIgnition(1); }, {"--json", "status"}, 0,
       "{\"ignition\": \"on\", \"car_battery\": \"ok\", \"input_voltage_type\": \"9V~36V\", "
       "\"input_voltage_volts\": 12.6, \"can_data_link\": \"none\", \"panic\": \"none\", "
       "\"gpio_inputs\": \"1=low 2=low 3=low 4=low 5=low 6=low 7=low 8=low\", "
       "\"gpio_directions\": \"1=in 2=in 3=in 4=in 5=in 6=in 7=in 8=in\", \"mcu_input_1\": \"low\", "
       "\"mcu_input_2\": \"low\", \"temperature\": 40}\n",
       // Reads only, but for the indexes and the start of one voltage measurement.
       {"R EE0 04", "R EE0 04", "W 70 48", "R 71 00", "R ED5 00", "W ED5 01", "R EDA 7E", "R EDB 00",
        "R EEA 00", "R ED8 00", "R ED1 00", "R ED1 00", "R ED1 00", "R ED1 00", "R ED1 00", "R ED1 00",
        "R ED1 00", "R ED1 00", "R ED6 00", "R ED6 00", "R ED6 00", "R ED6 00", "R ED6 00", "R ED6 00",
        "R ED6 00", "R ED6 00", "R ED8 00", "R ED8 00", "W A35 29", "R A36 28"}},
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
      {"WakeRtc", none, {"wake", "rtc", "on", "6:30"}, 0, "",
       {"R EE6 00", "W EE6 20", "W 70 46", "R 71 00", "W 70 46", "W 71 20", "W EEE 06", "W EEF 1E",
        "W 70 4E", "W 71 06", "W 70 4F", "W 71 1E", "W EE9 AA", "W EE9 55"},
       true,
       [](VirtualBoard& b) {  // armed, the time set, both stored in CMOS and committed
         EXPECT_EQ(b.VBoard_GetRegister(0xEE6), 0x20);
         EXPECT_EQ(b.VBoard_GetRegister(0xEEE), 6);
         EXPECT_EQ(b.VBoard_GetRegister(0xEEF), 30);
         EXPECT_EQ(b.VBoard_GetCmos(0x46), 0x20);
         EXPECT_EQ(b.VBoard_GetCmos(0x4E), 6);
         EXPECT_EQ(b.VBoard_GetCmos(0x4F), 30);
         EXPECT_EQ(b.VBoard_CommitCount(), 1u);
       }},
      {"WakeRtcBadTime", none, {"wake", "rtc", "on", "24:00"}, 1, "", {}},
      {"DelayOnUnknownTime", none, {"delay", "on", "enable", "2h"}, 1, "", {}},
      {"Temperature", [](VirtualBoard& b) { b.VBoard_SetTemperature(0xF6); }, {"temp"}, 0,
       "temperature: 246\n", {"W A35 29", "R A36 F6"}},
      // The library's failure value read from a bound driver is a temperature.
      {"Temperature128", [](VirtualBoard& b) { b.VBoard_SetTemperature(0x80); }, {"temp"}, 0,
       "temperature: 128\n", {"W A35 29", "R A36 80"}},
      {"Axes", [](VirtualBoard& b) { b.VBoard_SetAxes(-240, 256, 16); }, {"--json", "gsensor", "axes"}, 0,
       "{\"x\": -240, \"y\": 256, \"z\": 16}\n", {}, false},
      {"GsensorRefusedRegister", none, {"gsensor", "read", "5"}, 1, "", {}},
      {"GsensorRegisterOutOfRange", none, {"gsensor", "write", "0x100", "1"}, 1, "", {}},
      {"BoardIgnition", none, {"board", "ignition", "on"}, 0, "", {}, true,
       [](VirtualBoard& b) { EXPECT_EQ(b.VBoard_GetRegister(0xEE0) & 0x04, 0x04); }},
      {"BoardAxesOutOfRange", none, {"board", "axes", "0", "0", "40000"}, 1, "", {}},
      {"Help", none, {"--help"}, 0, std::nullopt, {}, false},
  };
  return kTable;
}

class CommandLines : public Quarnelctl, public ::testing::WithParamInterface<Line> {};

TEST_P(CommandLines, GiveTheirOutputExitCodeAndPortAccesses) {
  const Line& l = GetParam();
  l.setup(board);
  board.VBoard_TraceClear();
  const ProcessResult r = run(kit, l.args);
  EXPECT_EQ(r.code, l.code) << r.err;
  if (l.out) {
    EXPECT_EQ(r.out, *l.out);
  }
  if (l.code == 1) {
    EXPECT_TRUE(contains(r.err, "quarnelctl: ")) << r.err;
  }
  if (l.check_accesses) {
    EXPECT_EQ(board.accesses(), l.accesses);
  }
  if (l.effect) l.effect(board);
}

INSTANTIATE_TEST_SUITE_P(Quarnelctl, CommandLines, ::testing::ValuesIn(lines()),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Quarnelctl, StatusReportsTheBoard) {
  board.VBoard_SetIgnition(1);
  board.VBoard_SetMeasuredVoltage(125);
  board.VBoard_SetGpioInputs(0x81);
  board.VBoard_SetTemperature(40);
  const ProcessResult r = run(kit, {"--json", "status"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* part : {"\"ignition\": \"on\"", "\"car_battery\": \"ok\"", "\"input_voltage_volts\": 12.5",
                           "\"gpio_inputs\": \"1=high 2=low 3=low 4=low 5=low 6=low 7=low 8=high\"",
                           "\"temperature\": 40"}) {
    EXPECT_TRUE(contains(r.out, part)) << part << " in " << r.out;
  }
}

// `board show`: after the board file, every register the kit uses and the CMOS bytes
// of its settings, each under its own name.
TEST_F(Quarnelctl, BoardShowListsRegistersAndCmosBytes) {
  board.VBoard_SetGpioInputs(0x81);
  board.VBoard_SetRegister(0xEEA, 0x12);
  board.VBoard_SetCmos(0x4F, 0x1E);
  const ProcessResult r = run(kit, {"board", "show"});
  ASSERT_EQ(r.code, 0) << r.err;
  ASSERT_EQ(r.out.rfind("board_file: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.substr(r.out.find('\n') + 1),
            "port_ED1: 0x81\nport_ED2: 0x00\nport_ED4: 0x00\nport_ED5: 0x00\nport_ED6: 0x00\n"
            "port_ED7: 0x00\nport_ED8: 0x00\nport_EDA: 0x00\nport_EDB: 0x00\nport_EE0: 0x00\n"
            "port_EE5: 0x00\nport_EE6: 0x00\nport_EE7: 0x00\nport_EEA: 0x12\ncmos_46: 0x00\n"
            "cmos_47: 0x00\ncmos_48: 0x00\ncmos_4E: 0x00\ncmos_4F: 0x1E\n");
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
      EXPECT_TRUE(contains(error, "from 0 to 255")) << c.text << ": " << error;
    }
  }
}

// quarnelctl's durations are the configuration's: the same texts taken, the same
// refused, and the same text written for a time.
TEST(QuarnelctlDurations, TakeAndWriteTheConfigurationsForm) {
  struct Case {
    const char* text;
    std::optional<long long> ms;
  };
  for (const Case c : {Case{"250ms", 250}, Case{"90s", 90'000}, Case{"5min", 300'000}, Case{"2h", 7'200'000},
                       Case{"007s", 7000}, Case{"0s", 0}, Case{"5", {}}, Case{"2x", {}}, Case{"0x10", {}},
                       Case{"5 s", {}}, Case{"-5s", {}}, Case{"1.5s", {}}, Case{"1h30min", {}}, Case{"5m", {}},
                       Case{"99999999999999999999ms", {}}}) {
    const auto config = quarnel::parse_duration(c.text);
    EXPECT_EQ(config ? std::optional<long long>(config->count()) : std::nullopt, c.ms) << c.text;
    long long ms = -1;
    std::string error;
    EXPECT_EQ(quarnelctl::parse_duration(c.text, 0, 1LL << 62, ms, error), c.ms.has_value()) << c.text;
    if (c.ms) {
      EXPECT_EQ(ms, *c.ms) << c.text;
    }
  }
  for (const long long ms : {0LL, 450LL, 1500LL, 90'000LL, 272'000LL, 300'000LL, 7'200'000LL}) {
    EXPECT_EQ(quarnelctl::duration_text(ms), quarnel::format_duration(std::chrono::milliseconds(ms)));
  }
  EXPECT_EQ(quarnelctl::duration_text(272'000), "272s");
}

// fleet watch --for reads a duration as hold --for does: "2x" and "0x10" are refused
// before any broker is asked; "90s" is taken, and the watch goes on to the broker
// (none listens there: exit 2).
TEST_F(Quarnelctl, FleetWatchForTakesADuration) {
  const auto watch = [&](const char* duration) {
    return run(kit, {"fleet", "watch", "--broker", "mqtt://127.0.0.1:1", "--for", duration});
  };
  const ProcessResult taken = watch("90s");
  if (contains(taken.err, "no MQTT client")) GTEST_SKIP() << taken.err;
  EXPECT_EQ(taken.code, 2) << taken.err;
  for (const char* refused : {"2x", "0x10", "2", "0s", "25h"}) {
    const ProcessResult r = watch(refused);
    EXPECT_EQ(r.code, 1) << refused;
    EXPECT_TRUE(contains(r.err, "--for must be a duration from 1s to 24h")) << r.err;
  }
}

TEST_F(Quarnelctl, RangeErrorsStateTheAllowedRange) {
  const ProcessResult r = run(kit, {"gpio", "set", "0", "high"});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(contains(r.err, "from 1 to 8")) << r.err;
}

// ---- Settings read back ---------------------------------------------------------

// A setting whose effect the kit can read back, with the kit's entry for it replaced
// by one whose change the board does not keep: quarnelctl says so and exits 2.
struct NotKept {
  const char* name;
  std::function<void(quarnelctl::Kit&, VirtualBoard&)> fault;
  std::vector<std::string> args;
};

void PrintTo(const NotKept& n, std::ostream* os) { *os << n.name; }

class SettingNotKept : public Quarnelctl, public ::testing::WithParamInterface<NotKept> {};

TEST_P(SettingNotKept, IsExitTwoSayingItDidNotTake) {
  GetParam().fault(kit, board);
  const ProcessResult r = run(kit, GetParam().args);
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(contains(r.err, "quarnelctl: " + GetParam().args[0])) << r.err;
  EXPECT_TRUE(contains(r.err, "did not take")) << r.err;
  EXPECT_TRUE(contains(r.err, "busy")) << r.err;  // the likely causes
}

INSTANTIATE_TEST_SUITE_P(
    Quarnelctl, SettingNotKept,
    ::testing::Values(
        NotKept{"GpioDirection",
                [](quarnelctl::Kit& k, VirtualBoard&) { k.io_entries().GPIO_SetGPIO_Status_2 = [](int) {}; },
                {"gpio", "direction", "2", "out"}},
        NotKept{"PanicClear",
                [](quarnelctl::Kit& k, VirtualBoard& b) {
                  b.VBoard_TriggerPanic();
                  k.io_entries().MCU_GPIO_PANIC_Status_Clear = [] {};
                },
                {"panic", "clear"}},
        NotKept{"GsensorInit",
                [](quarnelctl::Kit& k, VirtualBoard&) { k.gsensor_entries().InitAccelerometer = [] { return 1; }; },
                {"gsensor", "init"}},
        NotKept{"GsensorWrite",
                [](quarnelctl::Kit& k, VirtualBoard&) {
                  k.gsensor_entries().G_Sensor_Write = [](unsigned char, unsigned char) { return 1; };
                },
                {"gsensor", "write", "0x2C", "0x0A"}},
        // The binding lost after it was made: the driver now reports itself not open,
        // so the switch writes nothing and the read-back fails.
        NotKept{"DriverLost",
                [](quarnelctl::Kit& k, VirtualBoard& b) {
                  k.io();
                  b.VBoard_SetDriverOpen(0);
                  k.io().Library_Release();
                },
                {"gpio", "direction", "2", "out"}}),
    [](const auto& p) { return std::string(p.param.name); });

TEST_F(Quarnelctl, AcceleratorSettingsThatTakeAreReadBack) {
  EXPECT_EQ(run(kit, {"gsensor", "write", "0x2C", "0x0A"}).code, 0);
  EXPECT_EQ(board.VBoard_GetAccelRegister(0x2C), 0x0A);
  EXPECT_EQ(run(kit, {"gsensor", "init"}).code, 0);
  EXPECT_EQ(board.VBoard_GetAccelRegister(0x2D), 0x08);
  // Beyond the sensor's register map nothing defines what a read returns: not read back.
  kit.gsensor_entries().G_Sensor_Write = [](unsigned char, unsigned char) { return 1; };
  EXPECT_EQ(run(kit, {"gsensor", "write", "0x3A", "1"}).code, 0);
}

// Each result of the accelerometer library as quarnelctl reports it: the meaning the
// kit's programs share (gsensor_results.hpp), a refusal as a usage error.
TEST_F(Quarnelctl, AccelerometerResultsAreReportedWithTheirSharedMeaning) {
  namespace result = quarnel::gsensor::result;
  static int answer = result::kDone;  // a function pointer takes no capture
  kit.gsensor_entries().G_Sensor_X_Axis = [](short*) { return answer; };
  for (const int code : {result::kNotBound, result::kRefused, result::kBusyBefore, result::kUnfinished,
                         result::kFailed, 7}) {
    answer = code;
    const ProcessResult r = run(kit, {"gsensor", "axes"});
    EXPECT_EQ(r.code, code == result::kRefused ? 1 : 2) << code;
    EXPECT_TRUE(r.err.starts_with("quarnelctl: gsensor axes: reading the X axis: " + result::meaning(code))) << r.err;
  }
  EXPECT_EQ(result::meaning(result::kNotBound), quarnelctl::kDriverNotBound);
  EXPECT_EQ(result::meaning(7), "unexpected result 7");
}

// The board's timing settings are taken as the board's table of times says
// (board_times.hpp): each time, written as the kit writes durations (the watchdog in
// seconds), reaches the library as its index, and the usage line lists them all.
TEST_F(Quarnelctl, TimingSettingsComeFromTheBoardsTable) {
  static int index_seen = -1;  // a function pointer takes no capture
  kit.io_entries().Power_Off_Delay_Setting = [](int, int index) { index_seen = index; };
  kit.io_entries().Power_On_Delay_Setting = [](int, int index) { index_seen = index; };
  kit.io_entries().WDT_Time_Setting = [](int index) { index_seen = index; };
  const struct {
    std::vector<std::string> command;
    std::span<const int> seconds;
  } settings[] = {
      {{"delay", "off", "enable"}, quarnel::times::kPowerOffDelaySeconds},
      {{"delay", "on", "enable"}, quarnel::times::kPowerOnDelaySeconds},
  };
  const auto taken = [&](std::vector<std::string> args, const std::string& time) {
    index_seen = -1;
    args.push_back(time);
    const ProcessResult r = run(kit, args);
    EXPECT_EQ(r.code, 0) << time << ": " << r.err;
    return index_seen;
  };
  for (const auto& setting : settings) {
    const ProcessResult help = run(kit, {setting.command[0], setting.command[1], "--help"});
    for (std::size_t i = 0; i < setting.seconds.size(); ++i) {
      const std::string time = quarnel::format_duration(std::chrono::seconds(setting.seconds[i]));
      EXPECT_EQ(taken(setting.command, time), static_cast<int>(i)) << time;
      EXPECT_TRUE(contains(help.out, time)) << help.out;
    }
  }
  for (int i = 0; i <= quarnel::times::kWatchdogIndexMax; ++i) {
    EXPECT_EQ(taken({"watchdog", "timeout"}, std::to_string(quarnel::times::watchdog_seconds(i))), i);
  }
}

// ---- Out of reach ------------------------------------------------------------------

TEST_F(Quarnelctl, DriverNotOpenIsExitTwoWithWhatToDo) {
  board.VBoard_SetDriverOpen(0);
  const ProcessResult r = run(kit, {"gpio", "get", "1"});
  EXPECT_EQ(r.code, 2);
  EXPECT_TRUE(contains(r.err, driver_file_name())) << r.err;
  EXPECT_TRUE(contains(r.err, "not open")) << r.err;
  EXPECT_EQ(board.accesses(), std::vector<std::string>{});
}

// 128 is also what the temperature library answers when it cannot reach the driver:
// with the binding lost, that is no temperature.
TEST_F(Quarnelctl, TemperatureFailureValueIsExitTwo) {
  kit.tempmon();
  board.VBoard_SetDriverOpen(0);
  kit.tempmon().Library_Release();
  const ProcessResult r = run(kit, {"temp"});
  EXPECT_EQ(r.code, 2) << r.out;
  EXPECT_TRUE(contains(r.err, "quarnelctl: temp: ")) << r.err;
  EXPECT_TRUE(contains(r.err, driver_file_name())) << r.err;
  EXPECT_TRUE(contains(r.err, "not open")) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(board.accesses(), std::vector<std::string>{});
}

// A copy of quarnelctl and the library in a folder without a driver: on Windows the
// program's own folder is searched too, so the program must live there.
TEST(QuarnelctlWithoutDriver, MissingDriverIsExitTwoWithWhatToDo) {
  const ProcessResult r = run_program(program_folder() / ".." / "scenarios" / "nodriver", {"gpio", "get", "1"});
  EXPECT_EQ(r.code, 2) << r.out << r.err;
  EXPECT_TRUE(contains(r.err, driver_file_name())) << r.err;
  EXPECT_TRUE(contains(r.err, "was not found")) << r.err;
  EXPECT_TRUE(contains(r.err, "install")) << r.err;
}

// ---- JSON ----------------------------------------------------------------------------

TEST(QuarnelctlJson, StringsEscapeQuotesBackslashesAndControlCharacters) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", "\"plain\""},
      {"say \"hi\" C:\\kit", "\"say \\\"hi\\\" C:\\\\kit\""},
      {"a\nb\tc\rd\be\ff", "\"a\\nb\\tc\\rd\\be\\ff\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f \xc3\xa9 ~", "\"\x7f \xc3\xa9 ~\""},  // DEL and UTF-8 go as they are
  };
  for (const auto& c : cases) EXPECT_EQ(quarnelctl::json_string(c.text), c.json) << c.json;
}

#if !defined(_WIN32)
// A board file whose name holds control characters (Windows allows none in names):
// `board show` puts its path into the JSON escaped.
TEST(QuarnelctlJson, BoardFilePathIsEscaped) {
  const std::string previous = std::getenv("QUARNEL_VBOARD_FILE");
  const std::string odd = previous + "-tab\there\x01-line\nend";
  setenv("QUARNEL_VBOARD_FILE", odd.c_str(), 1);
  const ProcessResult r = run_program(program_folder(), {"--json", "board", "show"});
  setenv("QUARNEL_VBOARD_FILE", previous.c_str(), 1);
  std::filesystem::remove(odd);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "-tab\\there\\u0001-line\\nend\"")) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
}
#endif

// ---- Unexpected errors -------------------------------------------------------------

// An output that fails, with the stream set to throw: an error no command expects.
class FailingBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type) override { return traits_type::eof(); }
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

TEST_F(Quarnelctl, UnexpectedErrorsAreExitTwoNamingTheCommand) {
  struct Case {
    std::vector<std::string> args;
    const char* name;
  };
  for (const Case& c : {Case{{"gpio", "get", "1"}, "gpio get"}, Case{{"--json", "version"}, "version"},
                        Case{{"gpio", "--help"}, "gpio"}}) {
    FailingBuffer buffer;
    std::ostream out(&buffer);
    out.exceptions(std::ios::badbit | std::ios::failbit);
    std::ostringstream err;
    int code = -1;
    EXPECT_NO_THROW(code = quarnelctl::run(c.args, kit, out, err));
    EXPECT_EQ(code, 2) << c.name;
    EXPECT_TRUE(contains(err.str(), std::string("quarnelctl: ") + c.name + ": ")) << err.str();
  }
}

// ---- Help ----------------------------------------------------------------------------

TEST_F(Quarnelctl, HelpAfterAWordItDoesNotKnowIsAUsageError) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* err;  // in standard error
    const char* out;  // in standard output
  };
  for (const Case& c : {
           Case{{"gpio", "frobnicate", "--help"}, 1, "unknown command 'frobnicate'", ""},
           Case{{"--help", "gpio", "frobnicate"}, 1, "unknown command 'frobnicate'", ""},
           Case{{"frobnicate", "--help"}, 1, "unknown command 'frobnicate'", ""},
           Case{{"wake", "up", "--help"}, 1, "unknown command 'up'", ""},
           Case{{"panic", "reset", "--help"}, 1, "unknown command 'reset'", ""},
           Case{{"gpio", "--help"}, 0, "", "gpio direction"},
           Case{{"gpio", "set", "--help"}, 0, "", "gpio set <line 1-8> <high|low>"},
           Case{{"gpio", "set", "3", "--help"}, 0, "", "gpio set <line 1-8>"},
           Case{{"panic", "--help"}, 0, "", "panic clear"},
           Case{{"-h"}, 0, "", "usage: quarnelctl"},
       }) {
    const ProcessResult r = run(kit, c.args);
    std::string line;
    for (const auto& a : c.args) line += " " + a;
    EXPECT_EQ(r.code, c.code) << line << ": " << r.out << r.err;
    EXPECT_TRUE(contains(r.err, c.err)) << r.err;
    EXPECT_TRUE(contains(r.out, c.out)) << r.out;
    if (c.code != 0) {
      EXPECT_EQ(r.out, "");
    }
  }
}

// ---- Ctrl-C during gsensor watch -------------------------------------------------------

std::atomic<int> g_own_interrupts{0};
extern "C" void own_interrupt_handler(int) { ++g_own_interrupts; }

// The SIGINT handler in force now.
void (*current_interrupt_handler())(int) {
  const auto current = std::signal(SIGINT, SIG_DFL);
  std::signal(SIGINT, current);
  return current;
}

// A program that embeds run() has its own Ctrl-C handler; a watch takes it over
// while it runs and gives it back however the watch ends.
TEST_F(Quarnelctl, WatchGivesTheInterruptHandlerBack) {
  const auto original = std::signal(SIGINT, own_interrupt_handler);
  {
    SCOPED_TRACE("count reached");
    EXPECT_EQ(run(kit, {"gsensor", "watch", "--rate", "1000", "--count", "2"}).code, 0);
    EXPECT_EQ(current_interrupt_handler(), &own_interrupt_handler);
  }
  {
    SCOPED_TRACE("ended by Ctrl-C");
    // The watch's first transfer comes after its handler is in place.
    const auto transfers = board.VBoard_SmbusTransfers();
    ProcessResult r;
    std::thread watch([&] { r = run(kit, {"gsensor", "watch", "--rate", "100"}); });
    while (board.VBoard_SmbusTransfers() == transfers) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::raise(SIGINT);
    watch.join();
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(current_interrupt_handler(), &own_interrupt_handler);
    EXPECT_EQ(g_own_interrupts, 0);
  }
  {
    SCOPED_TRACE("ended by a failed read");
    board.VBoard_SetSmbusFaults(VBOARD_SMBUS_BUSY_STUCK);
    const ProcessResult r = run(kit, {"gsensor", "watch"});
    board.VBoard_SetSmbusFaults(0);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(current_interrupt_handler(), &own_interrupt_handler);
  }
  std::signal(SIGINT, original);
}

// ---- Other processes -------------------------------------------------------------------

// Two quarnelctl processes on one virtual board: one sets the ignition, the other
// reads it. Both map the test's own board file, named in the environment.
TEST_F(Quarnelctl, TwoProcessesShareOneBoard) {
  const ProcessResult set = run_program(program_folder(), {"board", "ignition", "on"});
  EXPECT_EQ(set.code, 0) << set.err;
  const ProcessResult read = run_program(program_folder(), {"--json", "status"});
  EXPECT_EQ(read.code, 0) << read.err;
  EXPECT_TRUE(contains(read.out, "\"ignition\": \"on\"")) << read.out;
  EXPECT_EQ(board.VBoard_GetRegister(0xEE0) & 0x04, 0x04);
}

// A newcomer's first status, on a board file no program has used yet: a parked
// vehicle.
TEST_F(Quarnelctl, FirstStatusShowsAParkedVehicle) {
  const char* const variable = "QUARNEL_VBOARD_FILE";
  const char* const named = std::getenv(variable);
  ASSERT_NE(named, nullptr);
  const std::string own = named;
  const auto fresh = std::filesystem::path(own).replace_extension(".first.bin");
  std::filesystem::remove(fresh);
  const auto use = [&](const std::string& file) {
#if defined(_WIN32)
    _putenv_s(variable, file.c_str());
#else
    setenv(variable, file.c_str(), 1);
#endif
  };
  use(fresh.string());
  ProcessResult r = run_program(program_folder(), {"status"});
  use(own);
  std::erase(r.out, '\r');  // a Windows program's text output ends its lines with CR LF
  std::error_code ignored;
  std::filesystem::remove(fresh, ignored);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "ignition: off\n"
            "car_battery: ok\n"
            "input_voltage_type: 9V~36V\n"
            "input_voltage_volts: 12.6\n"
            "can_data_link: none\n"
            "panic: none\n"
            "gpio_inputs: 1=low 2=low 3=low 4=low 5=low 6=low 7=low 8=low\n"
            "gpio_directions: 1=in 2=in 3=in 4=in 5=in 6=in 7=in 8=in\n"
            "mcu_input_1: low\n"
            "mcu_input_2: low\n"
            "temperature: 40\n");
}

// The CMOS bytes a program stores are there for the next program, as on the board.
TEST_F(Quarnelctl, CmosOutlivesTheProgramThatWroteIt) {
  ASSERT_EQ(run_program(program_folder(), {"wake", "rtc", "on", "6:30"}).code, 0);
  const ProcessResult shown = run_program(program_folder(), {"--json", "board", "show"});
  EXPECT_TRUE(contains(shown.out, "\"cmos_4E\": 6, \"cmos_4F\": 30")) << shown.out;
}

// The program and the kit in a folder whose name a command interpreter would expand
// ($HOME, %PATH%) or split (blanks, &): started directly, the name is taken as it is.
TEST_F(Quarnelctl, StartsFromAFolderWithAnyName) {
  const auto folder = std::filesystem::temp_directory_path() / "quarnelctl $HOME %PATH% & more";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
#if defined(_WIN32)
  const char* const kLibraryFiles[] = {"QUARNEL_IO.dll", "QUARNEL_Gsensor.dll", "QUARNEL_TempMon.dll"};
#else
  const char* const kLibraryFiles[] = {"libQUARNEL_IO.so.1", "libQUARNEL_Gsensor.so.1", "libQUARNEL_TempMon.so.1"};
#endif
  for (const std::string& file : {program_file("quarnelctl").string(), driver_file_name(), std::string(kLibraryFiles[0]),
                                 std::string(kLibraryFiles[1]), std::string(kLibraryFiles[2])}) {
    std::filesystem::copy_file(program_folder() / file, folder / file);
  }
  board.VBoard_SetIgnition(1);
  const ProcessResult r = run_program(folder, {"--json", "status"});
  std::filesystem::remove_all(folder);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(contains(r.out, "\"ignition\": \"on\"")) << r.out;
}

}  // namespace
}  // namespace quarnel::test
