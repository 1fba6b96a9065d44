// The board I/O library's families of exports against the virtual board: every
// one-bit read and switch from one table, the settings of more than one step by
// their exact port accesses, and the driver-not-open and first-call cases for all.
#include <climits>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "io_fixture.hpp"

namespace quarnel::test {
namespace {

using Accesses = std::vector<std::string>;

// Formats an expected access for comparison with the strings the board gives, so the two must
// agree to the character: the port is hexadecimal without padding, the value has at least two
// upper-case digits. access('R', 0xED8, 5) gives "R ED8 05", and port 0x71 with value 0 gives "R
// 71 00".
std::string access(char kind, unsigned port, unsigned value) {
  char text[16];
  std::snprintf(text, sizeof text, "%c %X %02X", kind, port, value);
  return text;
}

// ---- One-bit reads ----------------------------------------------------------------

struct BitRead {
  const char* name;
  int (*read)();
  std::uint16_t port;
  int bit;
};

// The function's name is turned into text and also taken as the pointer, so a row's label cannot
// drift from the export it calls.
#define READ(fn, port, bit) BitRead{#fn, fn, port, bit}
const BitRead kBitReads[] = {
    READ(LED_Control_GetIgnition, 0xEE0, 2), READ(Car_Battery_GetStatus, 0xEE0, 3),
    READ(CANbus_Read_Data_link_detect, 0xEEA, 4), READ(MCU_GPIO_ReadGPI_Status_1, 0xED8, 4),
    READ(MCU_GPIO_ReadGPI_Status_2, 0xED8, 5), READ(MCU_GPIO_ReadPANIC_Status, 0xED8, 7),
    READ(GPIO_ReadGPI_1, 0xED1, 0), READ(GPIO_ReadGPI_2, 0xED1, 1), READ(GPIO_ReadGPI_3, 0xED1, 2),
    READ(GPIO_ReadGPI_4, 0xED1, 3), READ(GPIO_ReadGPI_5, 0xED1, 4), READ(GPIO_ReadGPI_6, 0xED1, 5),
    READ(GPIO_ReadGPI_7, 0xED1, 6), READ(GPIO_ReadGPI_8, 0xED1, 7),
    READ(GPIO_ReadGPIO_Status_1, 0xED6, 0), READ(GPIO_ReadGPIO_Status_2, 0xED6, 1),
    READ(GPIO_ReadGPIO_Status_3, 0xED6, 2), READ(GPIO_ReadGPIO_Status_4, 0xED6, 3),
    READ(GPIO_ReadGPIO_Status_5, 0xED6, 4), READ(GPIO_ReadGPIO_Status_6, 0xED6, 5),
    READ(GPIO_ReadGPIO_Status_7, 0xED6, 6), READ(GPIO_ReadGPIO_Status_8, 0xED6, 7),
};
#undef READ

// GoogleTest finds this overload by the argument's type and uses it when it prints a parameter;
// without it a failure would show the struct's raw bytes.
void PrintTo(const BitRead& r, std::ostream* os) { *os << r.name; }

// Value-parameterised, so a table row becomes a test of its own and a failure names the export at
// fault.
class BitReads : public IoTest, public ::testing::WithParamInterface<BitRead> {};

// The result must be exactly 0 or 1, not the masked byte: for bit 7 a register of 0x80 has to give
// 1, not 128.
TEST_P(BitReads, ReturnTheirBitOfOneRead) {
  const BitRead r = GetParam();
  const auto mask = static_cast<std::uint8_t>(1u << r.bit);
  // The four values are all bits clear, all set, only the tested bit set and only the tested bit
  // clear. The last two catch a read of the wrong bit: for bit 2 they are 0x04, which must give 1,
  // and 0xFB, which must give 0.
  for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xFF}, mask,
                             static_cast<std::uint8_t>(~mask)}) {
    board.VBoard_SetRegister(r.port, value);
    board.VBoard_TraceClear();
    EXPECT_EQ(r.read(), (value & mask) ? 1 : 0) << "register " << int{value};
    // Comparing the whole trace also proves that the export reads the port once and writes
    // nothing; a second read would fail here even with the right result.
    EXPECT_EQ(board.accesses(), Accesses{access('R', r.port, value)});
  }
}

// The last argument names the tests after the exports. GoogleTest accepts only letters, digits and
// underscores there and needs the names to be unique, which the function identifiers in the table
// satisfy.
INSTANTIATE_TEST_SUITE_P(Exports, BitReads, ::testing::ValuesIn(kBitReads),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- One-bit switches -------------------------------------------------------------

struct BitSwitch {
  const char* name;
  // A switch returns nothing, so the tests can judge it only by the port accesses it makes.
  void (*set)(int);
  std::uint16_t port;
  int bit;
};

#define SWITCH(fn, port, bit) BitSwitch{#fn, fn, port, bit}
const BitSwitch kBitSwitches[] = {
    SWITCH(Module_Wireless_WAN_Switch, 0xEE6, 0), SWITCH(Module_Wireless_LAN_Switch, 0xEE6, 1),
    SWITCH(EXTERNAL_12V_Power, 0xEE6, 2), SWITCH(Bypass_Car_Battery_Power, 0xEE6, 3),
    SWITCH(SerialPort_Select, 0xED4, 0), SWITCH(WDT_Switch, 0xEE5, 4),
    SWITCH(CANbus_Reset, 0xEEA, 1), SWITCH(CANbus_Power_Reset, 0xEEA, 3),
    SWITCH(Module_Wireless_LAN_DIS2_L_Switch, 0xED7, 3),
    SWITCH(Module_Wireless_LAN_DIS3_L_Switch, 0xED7, 4),
    SWITCH(Module_USB2Con_Power_Switch, 0xED7, 5), SWITCH(Module_USB3Con_Power_Switch, 0xED7, 6),
    SWITCH(Module_GPS_Power_Switch, 0xED7, 7), SWITCH(MCU_GPIO_SetGPO_Status_1, 0xED8, 0),
    SWITCH(MCU_GPIO_SetGPO_Status_2, 0xED8, 1),
    SWITCH(GPIO_SetGPO_1, 0xED2, 0), SWITCH(GPIO_SetGPO_2, 0xED2, 1), SWITCH(GPIO_SetGPO_3, 0xED2, 2),
    SWITCH(GPIO_SetGPO_4, 0xED2, 3), SWITCH(GPIO_SetGPO_5, 0xED2, 4), SWITCH(GPIO_SetGPO_6, 0xED2, 5),
    SWITCH(GPIO_SetGPO_7, 0xED2, 6), SWITCH(GPIO_SetGPO_8, 0xED2, 7),
    SWITCH(GPIO_SetGPIO_Status_1, 0xED6, 0), SWITCH(GPIO_SetGPIO_Status_2, 0xED6, 1),
    SWITCH(GPIO_SetGPIO_Status_3, 0xED6, 2), SWITCH(GPIO_SetGPIO_Status_4, 0xED6, 3),
    SWITCH(GPIO_SetGPIO_Status_5, 0xED6, 4), SWITCH(GPIO_SetGPIO_Status_6, 0xED6, 5),
    SWITCH(GPIO_SetGPIO_Status_7, 0xED6, 6), SWITCH(GPIO_SetGPIO_Status_8, 0xED6, 7),
};
#undef SWITCH

void PrintTo(const BitSwitch& s, std::ostream* os) { *os << s.name; }

class BitSwitches : public IoTest, public ::testing::WithParamInterface<BitSwitch> {};

// The register is read and written back with only the one bit changed, even when
// the bit already holds the value; bits the board drives and bits of neighbouring
// functions go back as read (the board flags anything else).
TEST_P(BitSwitches, ChangeOnlyTheirBit) {
  const BitSwitch s = GetParam();
  // The start values include the bit already set and already clear, so both arguments also meet a
  // register that holds their result. Masking the last value with 0xF7 clears bit 3 and so keeps
  // the low four bits at 7 or less; for bit 4 the value is 0xE7.
  const auto mask = static_cast<std::uint8_t>(1u << s.bit);
  // Start values with the watchdog's timeout index in its valid range 0..8.
  for (std::uint8_t value : {std::uint8_t{0x00}, std::uint8_t{0xF8}, std::uint8_t{0x53},
                             std::uint8_t{0xA5}, mask, static_cast<std::uint8_t>(~mask & 0xF7)}) {
    for (int argument : {0, 1}) {
      board.VBoard_SetRegister(s.port, value);
      board.VBoard_TraceClear();
      s.set(argument);
      // The expected byte comes from the start value with one bit changed. For bit 4 and 0x53,
      // argument 1 gives 0x53 again and argument 0 gives 0x43. The cast drops the high bits that
      // ~mask gains when it is promoted to int.
      const auto written = static_cast<std::uint8_t>(argument ? (value | mask) : (value & ~mask));
      EXPECT_EQ(board.accesses(), (Accesses{access('R', s.port, value), access('W', s.port, written)}))
          << "register " << int{value} << ", argument " << argument;
    }
  }
}

TEST_P(BitSwitches, RejectedArgumentsReadAndWriteNothing) {
  const BitSwitch s = GetParam();
  board.VBoard_SetRegister(s.port, 0x5A);
  // These arguments tell a strict test for 0 and 1 from looser ones: 2 and -1 would pass as "on"
  // if any nonzero value did, while 256 and INT_MIN have a low byte of 0 and would pass as "off"
  // if the argument were cut to a byte.
  for (int argument : {2, -1, 256, INT_MIN, INT_MAX}) {
    board.VBoard_TraceClear();
    s.set(argument);
    // The register is still read once before the argument is turned down, so the expected trace
    // holds that read and no write. An export that checked its argument first would fail here.
    EXPECT_EQ(board.accesses(), Accesses{access('R', s.port, 0x5A)}) << "argument " << argument;
  }
}

INSTANTIATE_TEST_SUITE_P(Exports, BitSwitches, ::testing::ValuesIn(kBitSwitches),
                         [](const auto& p) { return std::string(p.param.name); });

// ---- Settings by their exact port accesses ---------------------------------------

struct Setting {
  // Becomes the test's name suffix, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  // Port and value pairs put on the board before the call; left empty where the setting touches no
  // register whose start value matters.
  std::vector<std::pair<std::uint16_t, std::uint8_t>> registers;  // start values
  // Pairs of CMOS index and value. These go in through the board's own CMOS setter, not through
  // ports 70 and 71, so the trace of the call alone shows the index and data accesses.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> cmos;        // start values
  // Holds the export together with its arguments, since the settings differ in how many they take.
  std::function<void()> call;
  Accesses expected;
};

// The two writes that end a setting kept in both a register and CMOS. Their order matters, and
// they stand here once so that the rows cannot disagree on them.
const Accesses kCommit = {"W EE9 AA", "W EE9 55"};

// Takes its list by value and appends to that copy. The commit therefore has to come after all the
// other accesses of a row, also in rows where the arguments were rejected and nothing else was
// written.
Accesses with_commit(Accesses a) {
  a.insert(a.end(), kCommit.begin(), kCommit.end());
  return a;
}

// The table is built on the first call and lives until the program ends, so the reference returned
// stays valid.
const std::vector<Setting>& settings() {
  // A CMOS change shows as four accesses: index to port 70, read of 71, index again, write of 71.
  // Register and CMOS byte are each changed from their own old value, which is why
  // PowerOffBothRejected starts them at 12 and 34. Worked for PowerOnEnable3: 07 with bit 7 set is
  // 87, then index 3 in bits 3 to 5 adds 18 and gives 9F. Times are plain binary, not BCD: 23:59
  // is written as 17 and 3B.
  static const std::vector<Setting> cases = {
      // SIM card source and slot: a rejected argument leaves its bit as read; the
      // register is written back in every case.
      {"SimExternalSlot1", {{0xEE6, 0x80}}, {}, [] { SIM_CARD_Switch_Internal_or_External(1, 0); },
       {"R EE6 80", "W EE6 40"}},
      {"SimBadSourceSlot2", {{0xEE6, 0x00}}, {}, [] { SIM_CARD_Switch_Internal_or_External(5, 1); },
       {"R EE6 00", "W EE6 80"}},
      {"SimBothRejected", {{0xEE6, 0x5A}}, {}, [] { SIM_CARD_Switch_Internal_or_External(7, 7); },
       {"R EE6 5A", "W EE6 5A"}},
      {"SimExternalSlot2", {{0xEE6, 0x0F}}, {}, [] { SIM_CARD_Switch_Internal_or_External(1, 1); },
       {"R EE6 0F", "W EE6 CF"}},
      {"SimNegative", {{0xEE6, 0xC3}}, {}, [] { SIM_CARD_Switch_Internal_or_External(-1, 0); },
       {"R EE6 C3", "W EE6 43"}},
      // Watchdog timeout index, range 0..8 tested unsigned; the clear is one read.
      {"WdtTime5", {{0xEE5, 0x10}}, {}, [] { WDT_Time_Setting(5); }, {"R EE5 10", "W EE5 15"}},
      {"WdtTime0", {{0xEE5, 0x1F & 0xF8}}, {}, [] { WDT_Time_Setting(0); }, {"R EE5 18", "W EE5 10"}},
      {"WdtTime8", {{0xEE5, 0x17}}, {}, [] { WDT_Time_Setting(8); }, {"R EE5 17", "W EE5 18"}},
      {"WdtTime9", {{0xEE5, 0x17}}, {}, [] { WDT_Time_Setting(9); }, {"R EE5 17"}},
      {"WdtTimeMinus1", {{0xEE5, 0x17}}, {}, [] { WDT_Time_Setting(-1); }, {"R EE5 17"}},
      {"WdtTimeIntMin", {{0xEE5, 0x17}}, {}, [] { WDT_Time_Setting(INT_MIN); }, {"R EE5 17"}},
      {"WdtTime256", {{0xEE5, 0x17}}, {}, [] { WDT_Time_Setting(256); }, {"R EE5 17"}},
      {"WdtClear", {{0xEE5, 0x13}}, {}, [] { WDT_Clear_Timer(); }, {"R EE5 13"}},
      // An index 9..15 that the board holds is written back as read.
      {"WdtTime0From15", {{0xEE5, 0x1F}}, {}, [] { WDT_Time_Setting(0); }, {"R EE5 1F", "W EE5 10"}},
      {"WdtSwitchOnIndex15", {{0xEE5, 0x0F}}, {}, [] { WDT_Switch(1); }, {"R EE5 0F", "W EE5 1F"}},
      {"WdtSwitchOffIndex9", {{0xEE5, 0xF9}}, {}, [] { WDT_Switch(0); }, {"R EE5 F9", "W EE5 E9"}},
      {"WdtTime9KeepsIndex15", {{0xEE5, 0x1F}}, {}, [] { WDT_Time_Setting(9); }, {"R EE5 1F"}},
      // Wake-up on wireless WAN: register, then CMOS mirror, then the commit.
      {"WakeWwanOn", {{0xEE6, 0x03}}, {{0x46, 0x00}}, [] { Wake_On_Wireless_WAN_Switch(1); },
       with_commit({"R EE6 03", "W EE6 13", "W 70 46", "R 71 00", "W 70 46", "W 71 10"})},
      {"WakeWwanOff", {{0xEE6, 0x3F}}, {{0x46, 0xFF}}, [] { Wake_On_Wireless_WAN_Switch(0); },
       with_commit({"R EE6 3F", "W EE6 2F", "W 70 46", "R 71 FF", "W 70 46", "W 71 EF"})},
      {"WakeWwanRejected", {{0xEE6, 0x3F}}, {{0x46, 0x20}}, [] { Wake_On_Wireless_WAN_Switch(2); },
       with_commit({"R EE6 3F", "W 70 46", "R 71 20"})},
      // Wake-up on RTC keeps the WAN bit; the time goes to both places whatever the
      // switch argument is.
      {"WakeRtc0630", {{0xEE6, 0x00}}, {{0x46, 0x00}}, [] { Wake_On_RTC_Switch_Setting(1, 6, 30); },
       with_commit({"R EE6 00", "W EE6 20", "W 70 46", "R 71 00", "W 70 46", "W 71 20", "W EEE 06",
                    "W EEF 1E", "W 70 4E", "W 71 06", "W 70 4F", "W 71 1E"})},
      {"WakeRtcOff2359", {{0xEE6, 0x30}}, {{0x46, 0x31}}, [] { Wake_On_RTC_Switch_Setting(0, 23, 59); },
       with_commit({"R EE6 30", "W EE6 10", "W 70 46", "R 71 31", "W 70 46", "W 71 11", "W EEE 17",
                    "W EEF 3B", "W 70 4E", "W 71 17", "W 70 4F", "W 71 3B"})},
      {"WakeRtcRejected", {{0xEE6, 0x10}}, {{0x46, 0x10}}, [] { Wake_On_RTC_Switch_Setting(-1, 7, 0); },
       with_commit({"R EE6 10", "W 70 46", "R 71 10", "W EEE 07", "W EEF 00", "W 70 4E", "W 71 07",
                    "W 70 4F", "W 71 00"})},
      {"WakeRtcRawByte", {{0xEE6, 0x00}}, {{0x46, 0x00}}, [] { Wake_On_RTC_Switch_Setting(1, 255, 99); },
       with_commit({"R EE6 00", "W EE6 20", "W 70 46", "R 71 00", "W 70 46", "W 71 20", "W EEE FF",
                    "W EEF 63", "W 70 4E", "W 71 FF", "W 70 4F", "W 71 63"})},
      // Power delays: the enable bit and the index in two passes over each place.
      {"PowerOffEnable5", {{0xEE7, 0x00}}, {{0x47, 0x00}}, [] { Power_Off_Delay_Setting(1, 5); },
       with_commit({"R EE7 00", "W EE7 40", "W 70 47", "R 71 00", "W 70 47", "W 71 40", "R EE7 40",
                    "W EE7 45", "W 70 47", "R 71 40", "W 70 47", "W 71 45"})},
      {"PowerOnEnable3", {{0xEE7, 0x07}}, {{0x47, 0x07}}, [] { Power_On_Delay_Setting(1, 3); },
       with_commit({"R EE7 07", "W EE7 87", "W 70 47", "R 71 07", "W 70 47", "W 71 87", "R EE7 87",
                    "W EE7 9F", "W 70 47", "R 71 87", "W 70 47", "W 71 9F"})},
      {"PowerOnDisable0", {{0xEE7, 0xFF}}, {{0x47, 0xFF}}, [] { Power_On_Delay_Setting(0, 0); },
       with_commit({"R EE7 FF", "W EE7 7F", "W 70 47", "R 71 FF", "W 70 47", "W 71 7F", "R EE7 7F",
                    "W EE7 47", "W 70 47", "R 71 7F", "W 70 47", "W 71 47"})},
      {"PowerOffEnable7", {{0xEE7, 0x38}}, {{0x47, 0x38}}, [] { Power_Off_Delay_Setting(1, 7); },
       with_commit({"R EE7 38", "W EE7 78", "W 70 47", "R 71 38", "W 70 47", "W 71 78", "R EE7 78",
                    "W EE7 7F", "W 70 47", "R 71 78", "W 70 47", "W 71 7F"})},
      {"PowerOffBothRejected", {{0xEE7, 0x12}}, {{0x47, 0x34}}, [] { Power_Off_Delay_Setting(2, 8); },
       with_commit({"R EE7 12", "W 70 47", "R 71 34", "R EE7 12", "W 70 47", "R 71 34"})},
      {"PowerOnIndexRejected", {{0xEE7, 0x00}}, {{0x47, 0x00}}, [] { Power_On_Delay_Setting(1, -1); },
       with_commit({"R EE7 00", "W EE7 80", "W 70 47", "R 71 00", "W 70 47", "W 71 80", "R EE7 80",
                    "W 70 47", "R 71 80"})},
      // Input voltage: the selection lives in CMOS only, beside the type bits.
      {"VoltageSelect2", {}, {{0x48, 0x0D}}, [] { Voltage_Select_Setting(2); },
       {"W 70 48", "R 71 0D", "W 70 48", "W 71 0E"}},
      {"VoltageSelect4", {}, {{0x48, 0x0D}}, [] { Voltage_Select_Setting(4); }, {"W 70 48", "R 71 0D"}},
      {"VoltageSelectMinus1", {}, {{0x48, 0x0D}}, [] { Voltage_Select_Setting(-1); },
       {"W 70 48", "R 71 0D"}},
      // The panic latch is cleared by writing it as 0; the register is written also
      // when the latch is clear.
      {"PanicClear", {{0xED8, 0x83}}, {}, [] { MCU_GPIO_PANIC_Status_Clear(); }, {"R ED8 83", "W ED8 03"}},
      {"PanicClearAlreadyClear", {{0xED8, 0x01}}, {}, [] { MCU_GPIO_PANIC_Status_Clear(); },
       {"R ED8 01", "W ED8 01"}},
      {"PanicClearKeepsInputs", {{0xED8, 0xBF}}, {}, [] { MCU_GPIO_PANIC_Status_Clear(); },
       {"R ED8 BF", "W ED8 3F"}},
  };
  return cases;
}

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

class Settings : public IoTest, public ::testing::WithParamInterface<Setting> {};

// The order of the setup matters: start values go in first, then the trace is emptied, so that it
// holds the setting's own accesses and nothing else.
TEST_P(Settings, MakeExactlyTheirPortAccesses) {
  const Setting& s = GetParam();
  for (const auto& [port, value] : s.registers) board.VBoard_SetRegister(port, value);
  for (const auto& [index, value] : s.cmos) board.VBoard_SetCmos(index, value);
  board.VBoard_TraceClear();
  s.call();
  // The lists are compared whole, so a missing, extra or reordered access fails even when the
  // registers end up right.
  EXPECT_EQ(board.accesses(), s.expected);
}

INSTANTIATE_TEST_SUITE_P(Exports, Settings, ::testing::ValuesIn(settings()),
                         [](const auto& p) { return std::string(p.param.name); });

// The accesses alone cannot show a pause, so this test works on the trace entries with their
// times. It picks the last two, which are the commit's writes.
TEST_F(IoTest, CommitPausesBetweenItsTwoWrites) {
  Power_On_Delay_Setting(1, 7);
  const auto trace = board.trace();
  // Must stop the test when it fails: with fewer than two entries the indexes below would wrap
  // around, as the size is unsigned.
  ASSERT_GE(trace.size(), 2u);
  const auto& end = trace[trace.size() - 1];
  const auto& begin = trace[trace.size() - 2];
  EXPECT_EQ(describe(begin), "W EE9 AA");
  // Only a lower bound is tested, so a slow or loaded machine cannot fail it.
  EXPECT_GE(VirtualBoard::gap_ms(begin, end), 500.0);
  // The setting makes two passes over its register and its CMOS byte, yet commits once, at the
  // end.
  EXPECT_EQ(board.VBoard_CommitCount(), 1u);
  // Enable bit 0x80 plus index 7 in bits 3 to 5, which is 0x38, makes 0xB8. The remaining bits are
  // kept as read, so this also needs them to start at 0.
  EXPECT_EQ(board.VBoard_GetRegister(0xEE7), 0xB8);
  EXPECT_EQ(board.VBoard_GetCmos(0x47), 0xB8);
}

// Checks the sum of several calls rather than one call's accesses. In EE6 the first two calls set
// bits 4 and 5, giving 0x30, and the last clears bit 4 alone, leaving 0x20. In EE7 the power-on
// call gives 0x98 and the power-off call adds 0x45, making 0xDD. The CMOS bytes must follow in
// step.
TEST_F(IoTest, SettingsOfNeighboursKeepEachOthersBits) {
  Wake_On_Wireless_WAN_Switch(1);
  Wake_On_RTC_Switch_Setting(1, 6, 30);
  Power_On_Delay_Setting(1, 3);
  Power_Off_Delay_Setting(1, 5);
  Wake_On_Wireless_WAN_Switch(0);
  EXPECT_EQ(board.VBoard_GetRegister(0xEE6), 0x20);
  EXPECT_EQ(board.VBoard_GetCmos(0x46), 0x20);
  EXPECT_EQ(board.VBoard_GetRegister(0xEE7), 0xDD);
  EXPECT_EQ(board.VBoard_GetCmos(0x47), 0xDD);
}

// ---- Input voltage ---------------------------------------------------------------

TEST_F(IoTest, VoltageTypeIsBitsTwoAndThreeOfItsCmosByte) {
  // The other bits are set against the type so that a wrong shift or mask shows: 0x0B is 1011 in
  // binary, whose bits 3 and 2 are 10, so the type is 2; 0xF4 ends in 0100, so it is 1 in spite of
  // the full high half. The first pair is spelled out because it gives the list its element type.
  for (auto [byte, type] : {std::pair{0x0B, 2}, {0x0C, 3}, {0x03, 0}, {0xF4, 1}}) {
    board.VBoard_SetCmos(0x48, static_cast<std::uint8_t>(byte));
    board.VBoard_TraceClear();
    EXPECT_EQ(Voltage_Get(), type);
    EXPECT_EQ(board.accesses(), (Accesses{"W 70 48", access('R', 0x71, static_cast<unsigned>(byte))}));
  }
}

// The board holds tenths of a volt in two bytes and the export returns millivolts, a factor of
// 100: 0x0078 is 120 tenths, so 12000.
TEST_F(IoTest, VoltageMeasurementAsksWaitsAndReadsOnce) {
  struct Case {
    std::uint16_t tenths;
    int millivolts;
  };
  // 0x0100 has a low byte of 0, so swapped or dropped bytes would show. 0xFFFF gives 6553500,
  // which needs more than 16 bits, and 0 is a valid measurement, distinct from the -1 of a driver
  // that is not open.
  for (const Case c : {Case{0x0078, 12000}, Case{0x0100, 25600}, Case{0xFFFF, 6553500}, Case{0, 0}}) {
    board.VBoard_SetMeasuredVoltage(c.tenths);
    // Starts with bit 7 set and the request bit clear, so the write of 81 shows that the request
    // is added to what was read.
    board.VBoard_SetRegister(0xED5, 0x80);
    board.VBoard_TraceClear();
    EXPECT_EQ(Voltage_Get_Value(), c.millivolts);
    const auto trace = board.trace();
    // Stops the test on a mismatch, because the gap below is taken between entries 1 and 2: the
    // write of the request and the first data read. The low byte at EDA is read before the high
    // byte at EDB.
    ASSERT_EQ(board.accesses(), (Accesses{"R ED5 80", "W ED5 81", access('R', 0xEDA, c.tenths & 0xFFu),
                                          access('R', 0xEDB, c.tenths >> 8u)}));
    EXPECT_GE(VirtualBoard::gap_ms(trace[1], trace[2]), 50.0);
  }
}

TEST_F(IoTest, VoltageMeasurementNeverClearsTheRequestBit) {
  board.VBoard_SetRegister(0xED5, 0x01);  // a measurement still running
  board.VBoard_TraceClear();
  Voltage_Get_Value();
  const auto accesses = board.accesses();
  ASSERT_GE(accesses.size(), 2u);
  // Entry 0 is the read and entry 1 the write that follows. With the bit already set the byte goes
  // back unchanged; a write of 00 here would mean the bit had been dropped first.
  EXPECT_EQ(accesses[1], "W ED5 01");
}

// ---- Every export: driver not open, and the first call binding by itself ---------

struct AnyExport {
  const char* name;
  std::function<int()> call;  // a read's result, or 0 for a switch or setting
  // Tells the tests below whether the result means anything: the 0 of a switch or setting is only
  // a filler and is not checked.
  bool is_read;
};

// Gathers the exports behind one call signature for the tests that treat them alike. Rows added to
// the two bit tables are picked up by themselves; another setting or read has to be added here by
// hand, or those tests pass it by.
std::vector<AnyExport> all_exports() {
  std::vector<AnyExport> all;
  for (const BitRead& r : kBitReads) all.push_back({r.name, r.read, true});
  // The row is captured by value, so the stored call does not depend on the loop variable. The
  // argument is 1 because a valid one makes the switch go through to its write.
  for (const BitSwitch& s : kBitSwitches) all.push_back({s.name, [s] { s.set(1); return 0; }, false});
  // Wraps a call without a result into one that returns 0, so that it fits the common signature.
  auto setting = [&](const char* name, std::function<void()> f) {
    all.push_back({name, [f] { f(); return 0; }, false});
  };
  setting("SIM_CARD_Switch_Internal_or_External", [] { SIM_CARD_Switch_Internal_or_External(1, 0); });
  setting("WDT_Time_Setting", [] { WDT_Time_Setting(3); });
  setting("WDT_Clear_Timer", [] { WDT_Clear_Timer(); });
  setting("Wake_On_Wireless_WAN_Switch", [] { Wake_On_Wireless_WAN_Switch(1); });
  setting("Wake_On_RTC_Switch_Setting", [] { Wake_On_RTC_Switch_Setting(1, 6, 30); });
  setting("Power_On_Delay_Setting", [] { Power_On_Delay_Setting(1, 3); });
  setting("Power_Off_Delay_Setting", [] { Power_Off_Delay_Setting(1, 3); });
  setting("Voltage_Select_Setting", [] { Voltage_Select_Setting(1); });
  setting("MCU_GPIO_PANIC_Status_Clear", [] { MCU_GPIO_PANIC_Status_Clear(); });
  all.push_back({"Voltage_Get", [] { return Voltage_Get(); }, true});
  all.push_back({"Voltage_Get_Value", [] { return Voltage_Get_Value(); }, true});
  return all;
}

// Reads must report the closed driver as -1, which cannot be confused with a bit that reads 0.
// Switches and settings have no result, so for them the empty trace is the whole proof.
TEST_F(IoTest, EveryExportTouchesNoPortWhileTheDriverIsNotOpen) {
  board.VBoard_SetDriverOpen(0);
  for (const AnyExport& e : all_exports()) {
    board.VBoard_TraceClear();
    const int result = e.call();
    if (e.is_read) {
      EXPECT_EQ(result, -1) << e.name;
    }
    EXPECT_EQ(board.accesses(), Accesses{}) << e.name;
  }
  // Checked once after the loop: the count covers all the calls, including the settings that end
  // in a commit.
  EXPECT_EQ(board.VBoard_CommitCount(), 0u);
}

// Without a driver each step of a composite makes its own binding attempt and gives
// up on the whole step when it fails; the attempts show which steps were tried. The
// wake-up time's minute is no step of its own: it is skipped with its hour.
TEST_F(IoTest, CompositesWithoutDriverTryEachStepOnce) {
  struct Case {
    const char* name;
    void (*call)();
    // How many times the call is expected to ask whether the driver is open, which is how a
    // binding attempt shows on the board.
    unsigned attempts;
  };
  // The RTC setting's five attempts are the bit in the register, the bit in CMOS, the time in the
  // registers, the time in CMOS and the commit. Were the minutes steps of their own, the count
  // would be 7.
  const Case cases[] = {
      {"Wake_On_Wireless_WAN_Switch", [] { Wake_On_Wireless_WAN_Switch(1); }, 3},  // bit x2, commit
      {"Wake_On_RTC_Switch_Setting", [] { Wake_On_RTC_Switch_Setting(1, 6, 30); }, 5},  // + time x2
      {"Power_On_Delay_Setting", [] { Power_On_Delay_Setting(1, 3); }, 5},  // two passes x2, commit
      {"Power_Off_Delay_Setting", [] { Power_Off_Delay_Setting(1, 3); }, 5},
      {"Voltage_Get_Value", [] { Voltage_Get_Value(); }, 1},  // gives up at its request
  };
  board.VBoard_SetDriverOpen(0);
  for (const Case& c : cases) {
    const auto before = board.VBoard_OpenQueries();
    // The counter runs on across the cases, so each is judged by the difference it makes.
    c.call();
    EXPECT_EQ(board.VBoard_OpenQueries() - before, c.attempts) << c.name;
  }
  EXPECT_EQ(board.accesses(), Accesses{});
}

TEST_F(IoTest, EveryExportBindsByItselfAndDoesItsWork) {
  for (const AnyExport& e : all_exports()) {
    // Drops the binding that the previous call made, so that this export has to bind again;
    // otherwise only the first one in the list would be tested.
    Library_Release();
    const auto queries = board.VBoard_OpenQueries();
    board.VBoard_TraceClear();
    const int result = e.call();
    if (e.is_read) {
      EXPECT_GE(result, 0) << e.name;
    }
    // Exactly one query, also for the settings of several steps: the first step binds and the
    // later ones use that binding. With the driver closed the same settings ask once per step.
    EXPECT_EQ(board.VBoard_OpenQueries(), queries + 1) << e.name;
    EXPECT_FALSE(board.accesses().empty()) << e.name;
  }
}

// ---- Threads sharing the library ---------------------------------------------------

// Each thread owns one GPIO line and toggles it; only the library's lock keeps one
// thread's read-modify-write from writing back a stale copy of another's bit.
TEST_F(IoTest, ThreadsTogglingNeighbouringBitsLoseNone) {
  using Setter = void (*)(int);
  const Setter setters[] = {GPIO_SetGPO_1, GPIO_SetGPO_2, GPIO_SetGPO_3, GPIO_SetGPO_4,
                            GPIO_SetGPO_5, GPIO_SetGPO_6, GPIO_SetGPO_7, GPIO_SetGPO_8};
  // Atomic because all eight threads may count at once. Counting also keeps the test's output to
  // one line, however many updates are lost.
  std::atomic<int> lost{0};
  std::vector<std::thread> threads;
  for (int line = 0; line < 8; ++line) {
    // The line number is captured by value because the loop goes on changing it while the thread
    // runs. The rest is captured by reference, which holds because the threads are joined before
    // those locals go away.
    threads.emplace_back([&, line] {
      const int mask = 1 << line;
      for (int i = 0; i < 20000; ++i) {
        const int level = i & 1;
        setters[line](level);
        // No other thread owns this bit, so it must still hold the level just set. Without the
        // lock, one thread could read 00, a second write 02, and the first then write 01, wiping
        // out the second's bit. Checking on each pass matters because a later toggle would hide
        // such a loss.
        if (((board.VBoard_GetRegister(0xED2) & mask) != 0) != (level == 1)) ++lost;
      }
    });
  }
  // All threads must have ended before the count and the final register value are read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(lost, 0);
  // The last pass has i at 19999, which is odd, so each line ends at level 1 and the eight bits
  // together make 0xFF.
  EXPECT_EQ(board.VBoard_GetRegister(0xED2), 0xFF);
}

}  // namespace
}  // namespace quarnel::test
