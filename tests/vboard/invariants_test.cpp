// The invariant checks: each kind of faulty access is recorded with a description
// that names the register and the rule, and the kit's legitimate accesses are not.
#include <ostream>
#include <vector>

#include "vboard_fixture.h"

namespace vboard_test {
namespace {

// One step of a case: a kit access or a preparation that the board does not check.
struct Step {
  // The first four kinds use port, and the write and the two presets also use value. The last four
  // switch a board setting and ignore both fields, so a case can give the kind alone.
  enum Kind {
    kRead, kWrite, kSetRegister, kSetCmos, kLongMeasurement, kNotOpen, kSlowSmbus, kStuckSmbus
  } kind;
  std::uint16_t port = 0;  // port, or CMOS byte for SetCmos
  std::uint8_t value = 0;
};

// The steps must lead to exactly one violation, or to none. Both texts are searched for as parts
// of that violation's description, so they may be as short as the case allows. They are either
// both set or both nullptr.
struct Case {
  const char* name;
  std::vector<Step> steps;
  const char* where;  // text naming the access; nullptr when no violation is expected
  const char* rule;
};

// Names the case in gtest's messages instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Plays the steps in order. The values read are dropped here; a read matters for what the board
// remembers of it when it judges a later write.
void run(const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    switch (s.kind) {
      case Step::kRead: in(s.port); break;
      case Step::kWrite: out(s.port, s.value); break;
      case Step::kSetRegister: VBoard_SetRegister(s.port, s.value); break;
      case Step::kSetCmos: VBoard_SetCmos(static_cast<std::uint8_t>(s.port), s.value); break;
      // The measurement has to outlast the steps that follow. The case starts it with 0x01, reads
      // 0xED5 while the bit is still set, and then writes 0x00, which clears a set-only bit. Had
      // the measurement ended before the read, there would be no bit left to clear.
      case Step::kLongMeasurement: VBoard_SetMeasurementTime(60'000); break;
      // The accesses after this step still run; they are recorded as violations rather than
      // refused.
      case Step::kNotOpen: VBoard_SetDriverOpen(0); break;
      case Step::kSlowSmbus: VBoard_SetSmbusClockHz(1); break;  // transfers take seconds
      // Busy shows without any transfer, so a single address write is enough to break the busy
      // rule.
      case Step::kStuckSmbus: VBoard_SetSmbusFaults(VBOARD_SMBUS_BUSY_STUCK); break;
    }
  }
}

// A read also sets the value that later writes to the register are compared with. Without one
// there is no such value, which is why writing 0x02 to an unread 0xED4 passes while the same bit
// changed after a read is reported.
constexpr auto kR = Step::kRead;
// A write does not replace the value last read. In the case that reads 0xED4 and writes 0x01 and
// then 0x41, the second write is judged against the read, and its description names 0x40.
constexpr auto kW = Step::kWrite;
// Presets the register behind the kit's back: it does not count as a read. With 0x0C read and 0x0F
// preset afterwards, writing 0x0F to 0xEE5 is reported although the register already holds it,
// because the kit last saw index 12, not 15.
constexpr auto kS = Step::kSetRegister;
// The CMOS byte's number goes in the port field. In the case on reads per byte, 0x47 is preset to
// 0xC1 and read between the read and the write of 0x46. Were the last read shared by all bytes,
// 0x30 would be compared with 0xC1, bit 0 would seem changed, and the write would be reported.
constexpr auto kC = Step::kSetCmos;
// Must come before the step that starts the transfer. At 1 Hz the transfer is still running when
// the next step follows, so the busy cases need no waiting.
constexpr Step kSlow{Step::kSlowSmbus};
// The device address 0x1D stands in the upper seven bits and the direction in bit 0: 0x1D shifted
// left is 0x3A for a write, and with bit 0 set 0x3B for a read.
constexpr Step kReadAddress{kW, 0xE004, 0x3B};
constexpr Step kWriteAddress{kW, 0xE004, 0x3A};
// Writing the control register starts the transfer, so address, command and data must be set
// before it. Faults in what a transfer does to the accelerometer are therefore reported against
// this write to 0xE002, not against the command write that named the register.
constexpr Step kByteData{kW, 0xE002, 0x48};
constexpr Step kWordData{kW, 0xE002, 0x4C};

// Ownership is judged by the bits that differ from the last read. With 0x05 read from 0xED7,
// writing 0xFD changes 0xF8, all owned, while 0x07 changes 0x02, which is foreign. The watchdog
// index is the low four bits of 0xEE5: 0xE9 written back as 0xF9 keeps index 9 and passes, but
// 0x0F changed to 0x0E gives a new index above 8. A word transfer touches two accelerometer
// registers, so one that starts at 0x00 also reads the reserved 0x01. When adding a case, keep
// every step but the faulty one legitimate.
const Case kCases[] = {
    // The register map.
    {"read outside the map", {{kR, 0x1234}}, "read 0xFF from 0x1234", "outside"},
    {"write outside the map", {{kW, 0x80, 1}}, "write 0x01 to 0x80", "outside"},
    {"SMBus offset 1 is not decoded", {{kR, 0xE001}}, "from 0xE001", "outside"},
    // Access direction.
    {"write board status", {{kW, 0xEE0, 0x5A}}, "write 0x5A to 0xEE0 (board status)", "read-only"},
    {"write GPIO inputs", {{kW, 0xED1, 0x00}}, "to 0xED1", "read-only"},
    {"write voltage high", {{kW, 0xEDB, 0x00}}, "to 0xEDB", "read-only"},
    {"read CMOS index", {{kR, 0x70}}, "from 0x70 (CMOS index)", "write-only"},
    {"read commit", {{kR, 0xEE9}}, "from 0xEE9", "write-only"},
    {"read wake hour", {{kR, 0xEEE}}, "from 0xEEE", "write-only"},
    {"read wake minute", {{kR, 0xEEF}}, "from 0xEEF", "write-only"},
    {"read SMBus host control", {{kR, 0xE002}}, "from 0xE002 (SMBus host control)", "write-only"},
    {"read SMBus host command", {{kR, 0xE003}}, "from 0xE003", "write-only"},
    {"read SMBus slave address", {{kR, 0xE004}}, "from 0xE004", "write-only"},
    {"read monitor index", {{kR, 0xA35}}, "from 0xA35 (monitor index)", "write-only"},
    {"write monitor data", {{kW, 0xA36, 0x00}}, "to 0xA36", "read-only"},
    // Owned bits relative to the last read.
    {"serial mode: owned bit", {{kR, 0xED4}, {kW, 0xED4, 0x01}}, nullptr, nullptr},
    {"serial mode: foreign bit", {{kR, 0xED4}, {kW, 0xED4, 0x03}}, "to 0xED4", "does not own"},
    {"serial mode: never read", {{kW, 0xED4, 0x02}}, nullptr, nullptr},
    {"GPIO outputs: any bit", {{kR, 0xED2}, {kW, 0xED2, 0xFF}}, nullptr, nullptr},
    {"interface power: owned bits", {{kS, 0xED7, 0x05}, {kR, 0xED7}, {kW, 0xED7, 0xFD}}, nullptr, nullptr},
    {"interface power: foreign bit", {{kS, 0xED7, 0x05}, {kR, 0xED7}, {kW, 0xED7, 0x07}}, "to 0xED7", "does not own"},
    {"CAN control: data link kept", {{kS, 0xEEA, 0x10}, {kR, 0xEEA}, {kW, 0xEEA, 0x1A}}, nullptr, nullptr},
    {"CAN control: data link dropped", {{kS, 0xEEA, 0x10}, {kR, 0xEEA}, {kW, 0xEEA, 0x0A}}, "to 0xEEA", "does not own"},
    {"controller GPIO: inputs kept", {{kS, 0xED8, 0x30}, {kR, 0xED8}, {kW, 0xED8, 0x33}}, nullptr, nullptr},
    {"controller GPIO: foreign bit", {{kR, 0xED8}, {kW, 0xED8, 0x04}}, "to 0xED8", "does not own"},
    {"watchdog: index and enable", {{kS, 0xEE5, 0x05}, {kR, 0xEE5}, {kW, 0xEE5, 0x18}}, nullptr, nullptr},
    {"watchdog: foreign bit", {{kR, 0xEE5}, {kW, 0xEE5, 0x20}}, "to 0xEE5", "does not own"},
    {"the last read counts, not the last write", {{kR, 0xED4}, {kW, 0xED4, 0x01}, {kW, 0xED4, 0x41}}, "write 0x41 to 0xED4", "0x40"},
    // Set-only and clear-only bits.
    {"panic latch cleared", {{kS, 0xED8, 0x80}, {kR, 0xED8}, {kW, 0xED8, 0x00}}, nullptr, nullptr},
    {"panic latch set by the kit", {{kR, 0xED8}, {kW, 0xED8, 0x80}}, "to 0xED8", "clear-only"},
    {"measurement started", {{kR, 0xED5}, {kW, 0xED5, 0x01}}, nullptr, nullptr},
    {"running measurement cleared", {{Step::kLongMeasurement}, {kW, 0xED5, 0x01}, {kR, 0xED5}, {kW, 0xED5, 0x00}}, "write 0x00 to 0xED5", "set-only"},
    // Register rules of their own.
    {"watchdog index 8", {{kW, 0xEE5, 0x18}}, nullptr, nullptr},
    {"watchdog index 9", {{kW, 0xEE5, 0x09}}, "write 0x09 to 0xEE5", "index above 8"},
    // An index above 8 that the kit only writes back as it read it is the board's own.
    {"watchdog index 15 written back", {{kS, 0xEE5, 0x0F}, {kR, 0xEE5}, {kW, 0xEE5, 0x1F}}, nullptr, nullptr},
    {"watchdog index 9 written back", {{kS, 0xEE5, 0xE9}, {kR, 0xEE5}, {kW, 0xEE5, 0xF9}}, nullptr, nullptr},
    {"watchdog index 15 changed to 14", {{kS, 0xEE5, 0x0F}, {kR, 0xEE5}, {kW, 0xEE5, 0x0E}}, "write 0x0E to 0xEE5", "index above 8"},
    {"watchdog index 9 not read", {{kS, 0xEE5, 0x09}, {kW, 0xEE5, 0x19}}, "write 0x19 to 0xEE5", "index above 8"},
    {"watchdog index read before a change", {{kS, 0xEE5, 0x0F}, {kR, 0xEE5}, {kS, 0xEE5, 0x00}, {kW, 0xEE5, 0x1F}}, nullptr, nullptr},
    {"watchdog index from an earlier read", {{kS, 0xEE5, 0x0C}, {kR, 0xEE5}, {kS, 0xEE5, 0x0F}, {kW, 0xEE5, 0x0F}}, "write 0x0F to 0xEE5", "index above 8"},
    {"commit value", {{kW, 0xEE9, 0x12}}, "write 0x12 to 0xEE9", "only 0xAA or 0x55"},
    {"commit 0x55 alone", {{kW, 0xEE9, 0x55}}, "to 0xEE9", "out of order"},
    // CMOS.
    {"CMOS data read unselected", {{kR, 0x71}}, "from 0x71 (CMOS data)", "no CMOS byte selected"},
    {"CMOS data write unselected", {{kW, 0x71, 0x30}}, "to 0x71", "no CMOS byte selected"},
    {"CMOS index of the kit", {{kW, 0x70, 0x4F}, {kR, 0x71}}, nullptr, nullptr},
    {"CMOS index outside the kit's", {{kW, 0x70, 0x10}}, "write 0x10 to 0x70", "CMOS index outside"},
    {"CMOS index with bit 7", {{kW, 0x70, 0xC6}}, "write 0xC6 to 0x70", "CMOS index outside"},
    {"CMOS 0x46: owned bits", {{kC, 0x46, 0x01}, {kW, 0x70, 0x46}, {kR, 0x71}, {kW, 0x71, 0x31}}, nullptr, nullptr},
    {"CMOS 0x46: foreign bit", {{kC, 0x46, 0x01}, {kW, 0x70, 0x46}, {kR, 0x71}, {kW, 0x71, 0x30}}, "write 0x30 to 0x71", "does not own"},
    {"CMOS 0x47: any bit", {{kW, 0x70, 0x47}, {kR, 0x71}, {kW, 0x71, 0xFF}}, nullptr, nullptr},
    {"CMOS 0x48: type written back", {{kC, 0x48, 0x08}, {kW, 0x70, 0x48}, {kR, 0x71}, {kW, 0x71, 0x0B}}, nullptr, nullptr},
    {"CMOS 0x48: type changed", {{kC, 0x48, 0x08}, {kW, 0x70, 0x48}, {kR, 0x71}, {kW, 0x71, 0x03}}, "to 0x71", "does not own"},
    {"CMOS last read is per byte",
     {{kC, 0x47, 0xC1}, {kW, 0x70, 0x46}, {kR, 0x71}, {kW, 0x70, 0x47}, {kR, 0x71}, {kW, 0x70, 0x46}, {kW, 0x71, 0x30}},
     nullptr, nullptr},
    // Hardware monitor.
    {"monitor data unselected", {{kR, 0xA36}}, "from 0xA36 (monitor data)", "no monitor register selected"},
    {"monitor data selected", {{kW, 0xA35, 0x29}, {kR, 0xA36}}, nullptr, nullptr},
    // SMBus host controller.
    {"SMBus host control value", {{kW, 0xE002, 0x40}}, "write 0x40 to 0xE002", "only 0x48"},
    {"SMBus start while busy", {kSlow, kReadAddress, kByteData, kWordData}, "write 0x4C to 0xE002", "busy"},
    {"SMBus address while busy", {kSlow, kReadAddress, kByteData, kReadAddress}, "write 0x3B to 0xE004", "busy"},
    {"SMBus command while busy", {kSlow, kReadAddress, kByteData, {kW, 0xE003, 0x32}}, "to 0xE003", "busy"},
    {"SMBus data while busy", {kSlow, kReadAddress, kByteData, {kW, 0xE006, 0x00}}, "to 0xE006", "busy"},
    {"SMBus address while stuck busy", {{Step::kStuckSmbus}, kReadAddress}, "to 0xE004", "busy"},
    {"SMBus status cleared while busy", {kSlow, kReadAddress, kByteData, {kW, 0xE000, 0xFF}}, nullptr, nullptr},
    {"SMBus data read while running", {kSlow, kReadAddress, kByteData, {kR, 0xE005}}, "from 0xE005", "while a transfer runs"},
    {"SMBus status read while running", {kSlow, kReadAddress, kByteData, {kR, 0xE000}}, nullptr, nullptr},
    // The accelerometer's registers, as transfers reach them.
    {"accelerometer identification read", {kReadAddress, {kW, 0xE003, 0x00}, kByteData}, nullptr, nullptr},
    {"accelerometer reserved read", {kReadAddress, {kW, 0xE003, 0x1C}, kByteData}, "write 0x48 to 0xE002", "reads reserved accelerometer register 0x1C"},
    {"accelerometer word read into reserved", {kReadAddress, {kW, 0xE003, 0x00}, kWordData}, "write 0x4C to 0xE002", "register 0x01"},
    {"accelerometer axis word read", {kReadAddress, {kW, 0xE003, 0x36}, kWordData}, nullptr, nullptr},
    {"accelerometer configuration write", {kWriteAddress, {kW, 0xE003, 0x2D}, {kW, 0xE005, 0x08}, kByteData}, nullptr, nullptr},
    {"accelerometer read-only write", {kWriteAddress, {kW, 0xE003, 0x39}, kByteData}, "to 0xE002", "writes read-only accelerometer register 0x39"},
    {"accelerometer reserved write", {kWriteAddress, {kW, 0xE003, 0x10}, kByteData}, "to 0xE002", "writes reserved accelerometer register 0x10"},
    {"no device at the address", {{kW, 0xE004, 0x51}, {kW, 0xE003, 0x10}, kByteData}, nullptr, nullptr},
    // Driver state.
    {"read while not open", {{Step::kNotOpen}, {kR, 0xED2}}, "from 0xED2", "not open"},
    {"write while not open", {{Step::kNotOpen}, {kW, 0xED2, 1}}, "to 0xED2", "not open"},
};

// The fixture gives each case the board helpers, and the parameter interface hands it one row of
// the table.
class Invariants : public BoardTest, public ::testing::WithParamInterface<Case> {};

TEST_P(Invariants, RecordsExactlyTheExpectedViolation) {
  const Case& c = GetParam();
  run(c.steps);
  const auto v = violations();
  // The return is needed: where and rule are null here and must not reach the searches below.
  if (c.where == nullptr) {
    EXPECT_TRUE(v.empty()) << joined_violations();
    return;
  }
  // Exactly one: a preparing step that is itself recorded, or a single access reported twice,
  // fails the case. The assertion also guards v[0] against an empty list.
  ASSERT_EQ(v.size(), 1u) << joined_violations();
  EXPECT_NE(v[0].find(c.where), std::string::npos) << v[0];
  EXPECT_NE(v[0].find(c.rule), std::string::npos) << v[0];
}

// gtest takes only letters, digits and underscores in these names. Each other character becomes
// one underscore, so "CMOS 0x46: owned bits" turns into "CMOS_0x46__owned_bits". Two names that
// differ in punctuation alone would become the same, and gtest requires them to be unique.
std::string case_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.name; *p != '\0'; ++p) {
    const char ch = *p;
    const bool alnum = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    name += alnum ? ch : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Accesses, Invariants, ::testing::ValuesIn(kCases), case_name);

using ViolationRecord = BoardTest;

TEST_F(ViolationRecord, KeepsTheFirstDescriptionsAndCountsAll) {
  // Eight more than the board keeps descriptions for. Each write puts its running number in the
  // value, so a description shows which write it belongs to.
  constexpr size_t kMany = VBOARD_VIOLATION_CAPACITY + 8;
  for (size_t i = 0; i < kMany; ++i) out(0x80, static_cast<std::uint8_t>(i));
  // The count goes on past the capacity, so it is no upper limit for the index given to
  // VBoard_ViolationGet.
  EXPECT_EQ(VBoard_ViolationCount(), kMany);

  char text[128];
  ASSERT_EQ(VBoard_ViolationGet(0, text, sizeof text), 0);
  EXPECT_STREQ(text, "write 0x00 to 0x80 (unmapped): port outside the board's register map");
  ASSERT_EQ(VBoard_ViolationGet(VBOARD_VIOLATION_CAPACITY - 1, text, sizeof text), 0);
  // The first descriptions stay and later ones are dropped, the opposite of the trace ring. The
  // last one kept is from write number capacity - 1, here 31 or 0x1F, so this text depends on the
  // capacity.
  EXPECT_NE(std::string(text).find("write 0x1F"), std::string::npos) << text;
  EXPECT_EQ(VBoard_ViolationGet(VBOARD_VIOLATION_CAPACITY, text, sizeof text), -1);

  // Room for five characters and the terminating zero: a longer description is cut to fit, still
  // terminated, and the call still reports success.
  char small[6];
  ASSERT_EQ(VBoard_ViolationGet(0, small, sizeof small), 0);
  EXPECT_STREQ(small, "write");

  // Clears the count and the descriptions together, so even index 0 has nothing to give.
  VBoard_ViolationsClear();
  EXPECT_EQ(VBoard_ViolationCount(), 0u);
  EXPECT_EQ(VBoard_ViolationGet(0, text, sizeof text), -1);
}

}  // namespace
}  // namespace vboard_test
