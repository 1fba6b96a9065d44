// The generic routines the board I/O library's exports are built from, run on a
// binding of their own against the virtual board.
#include <gtest/gtest.h>

#include <climits>

#include "board_access.hpp"
#include "virtual_board.hpp"

namespace quarnel::test {
namespace {

using namespace quarnel::io;
using Accesses = std::vector<std::string>;

// Each test drives the routines on this fixture's own PortDriver, not through the exports, and
// checks the exact order of port accesses in the board's trace.
class RoutinesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_EQ(board.violations(), Accesses{});
    // Released here, while the board still exists, so that no binding outlives a test.
    driver.release();
  }

  // One call of the library: the routines run inside one, as the exports run them.
  template <class Fn>
  auto call(Fn fn) {
    // The callback's PortDriver is ignored because the callers' lambdas already capture the
    // fixture's driver, which is the same object.
    return exclusive(driver, [&](PortDriver&) { return fn(); });
  }

  // Members are destroyed in reverse order, so the driver goes before the board it is bound to.
  VirtualBoard board;
  PortDriver driver;
};

TEST_F(RoutinesTest, CommitWritesBeginPauseEnd) {
  call([&] { return commit(driver); });
  const auto trace = board.trace();
  ASSERT_EQ(board.accesses(), (Accesses{"W EE9 AA", "W EE9 55"}));
  // The pause between the two writes is real time, so this test takes at least half a second.
  EXPECT_GE(VirtualBoard::gap_ms(trace[0], trace[1]), 500.0);
  EXPECT_EQ(board.VBoard_CommitCount(), 1u);
}

TEST_F(RoutinesTest, CommitWritesNothingWithoutDriver) {
  board.VBoard_SetDriverOpen(0);
  call([&] { return commit(driver); });
  EXPECT_EQ(board.accesses(), Accesses{});
}

TEST_F(RoutinesTest, CmosReadSelectsThenReads) {
  board.VBoard_SetCmos(0x48, 0x0B);
  EXPECT_EQ(call([&] { return cmos_read(driver, 0x48); }), std::optional<std::uint8_t>{0x0B});
  EXPECT_EQ(board.accesses(), (Accesses{"W 70 48", "R 71 0B"}));
}

TEST_F(RoutinesTest, CmosModifySelectsAgainBeforeTheWrite) {
  board.VBoard_SetCmos(0x48, 0x0D);
  // The field is the low two bits: 0x0D is 1101, its 01 becomes 10, and 1110 is 0x0E with the
  // upper bits kept. The index port is written again before the data write, not left as the read
  // set it.
  call([&] { return cmos_modify(driver, 0x48, index_change(cmos_field(0x48, 0, 2, 3), 2)); });
  EXPECT_EQ(board.accesses(), (Accesses{"W 70 48", "R 71 0D", "W 70 48", "W 71 0E"}));
  EXPECT_EQ(board.VBoard_GetCmos(0x48), 0x0E);
}

TEST_F(RoutinesTest, RejectedChangeStopsAfterTheRead) {
  board.VBoard_SetCmos(0x48, 0x0D);
  // An empty optional is what a rejected argument turns into. The byte is still read, but neither
  // the second select nor a write follows.
  call([&] { return cmos_modify(driver, 0x48, std::nullopt); });
  board.VBoard_SetRegister(0xEE7, 0x21);
  call([&] { return modify_register(driver, 0xEE7, std::nullopt); });
  EXPECT_EQ(board.accesses(), (Accesses{"W 70 48", "R 71 0D", "R EE7 21"}));
}

TEST_F(RoutinesTest, ReadModifyWriteWritesEvenAnUnchangedByte) {
  board.VBoard_SetRegister(0xED2, 0x04);
  // Bit 2 is already set in 0x04, yet the same byte is written back: the write is not skipped when
  // nothing changes.
  call([&] { return switch_bit(driver, bit(0xED2, 2), 1); });
  EXPECT_EQ(board.accesses(), (Accesses{"R ED2 04", "W ED2 04"}));
}

// Several changes of one register: a rejected one leaves its bits as read, and the
// byte goes back even when every change was rejected.
TEST_F(RoutinesTest, SeveralChangesAreOneReadModifyWrite) {
  struct Case {
    int first, second;
    Accesses accesses;
  };
  // 0x5A is 0101 1010. Setting bit 7 and clearing bit 6 gives 1001 1010, 0x9A. With 7 rejected,
  // bit 7 stays 0 and only bit 6 is cleared, giving 0x1A; with -1 rejected, bit 6 stays 1 and the
  // result is 0xDA.
  const Case cases[] = {
      {1, 0, {"R EE6 5A", "W EE6 9A"}},
      {7, 0, {"R EE6 5A", "W EE6 1A"}},
      {1, -1, {"R EE6 5A", "W EE6 DA"}},
      {2, 2, {"R EE6 5A", "W EE6 5A"}},
  };
  for (const Case& c : cases) {
    board.VBoard_SetRegister(0xEE6, 0x5A);
    // The trace adds up across cases, so it is emptied for each one to compare only its own two
    // accesses.
    board.VBoard_TraceClear();
    EXPECT_TRUE(call([&] {
      return modify_register(driver, 0xEE6, {switch_change(bit(0xEE6, 7), c.first),
                                             switch_change(bit(0xEE6, 6), c.second)});
    }));
    EXPECT_EQ(board.accesses(), c.accesses) << c.first << " " << c.second;
  }
}

TEST_F(RoutinesTest, CompositeStepChangesRegisterThenItsCmosMirror) {
  board.VBoard_SetRegister(0xEE7, 0x07);
  board.VBoard_SetCmos(0x47, 0x07);
  // One change serves both places: bit 7 turns 0x07 into 0x87 in the register first, then in CMOS
  // byte 0x47, each from its own read.
  call([&] { return composite_step(driver, 0xEE7, 0x47, switch_change(bit(0xEE7, 7), 1)); });
  EXPECT_EQ(board.accesses(),
            (Accesses{"R EE7 07", "W EE7 87", "W 70 47", "R 71 07", "W 70 47", "W 71 87"}));
}

TEST_F(RoutinesTest, NothingIsTouchedWithoutDriver) {
  board.VBoard_SetDriverOpen(0);
  // Without a driver each kind of routine fails in its own way: -1 for a bit read, an empty
  // optional for a CMOS read, false for a change.
  EXPECT_EQ(call([&] { return read_bit(driver, bit(0xEE0, 2)); }), -1);
  EXPECT_EQ(call([&] { return cmos_read(driver, 0x48); }), std::nullopt);
  EXPECT_FALSE(call([&] { return modify_register(driver, 0xED5, switch_change(bit(0xED5, 0), 1)); }));
  call([&] { return composite_step(driver, 0xEE7, 0x47, switch_change(bit(0xEE7, 7), 1)); });
  call([&] { return set_index(driver, index_field(0xEE5, 0, 4, 8), 3); });
  EXPECT_EQ(board.accesses(), Accesses{});
}

TEST(Changes, ArgumentsOutsideTheRangeAreRejected) {
  const Field enable = bit(0xEE5, 4);
  const Field timeout = index_field(0xEE5, 0, 4, 8);
  for (int argument : {2, -1, 256, INT_MIN, INT_MAX}) {
    EXPECT_FALSE(switch_change(enable, argument)) << argument;
  }
  // 9 and 15 would fit the field's four bits but lie above its highest index, 8; 16 and 256 would
  // lose their high bits if they were masked instead of rejected.
  for (int index : {9, 15, 16, -1, 256, INT_MIN, INT_MAX}) {
    EXPECT_FALSE(index_change(timeout, index)) << index;
  }
  // Only the low four bits change: 0x17 keeps its upper 1 and its 7 becomes 8. Below, clearing bit
  // 4 turns 0xF5 into 0xE5.
  EXPECT_EQ(index_change(timeout, 8)->apply(0x17), 0x18);
  EXPECT_EQ(switch_change(enable, 0)->apply(0xF5), 0xE5);
}

// Changes of the same bits in a row: the later one wins, as if applied one by one.
TEST(Changes, AcceptedChangesApplyInOrder) {
  const Field timeout = index_field(0xEE5, 0, 4, 8);
  const Change both = accepted({index_change(timeout, 3), std::nullopt, index_change(timeout, 5),
                                switch_change(bit(0xEE5, 4), 1)});
  // The low four bits of 0xE2 become 3 and then 5, the empty change is passed over, and bit 4
  // turns the E into F: 0xF5. A list with nothing accepted leaves the byte as it was.
  EXPECT_EQ(both.apply(0xE2), 0xF5);
  EXPECT_EQ(accepted({std::nullopt}).apply(0xA5), 0xA5);
}

TEST(Fields, GetReadsOnlyTheFieldsBits) {
  // 0xF7 shifted right by two ends in 01, so the field is 1; 0xE8 shifted right by three ends in
  // 101, which is 5. The bits around each field are set to show that they are masked off.
  EXPECT_EQ(cmos_field(0x48, 2, 2, 3).get(0xF7), 1);
  EXPECT_EQ(index_field(0xEE7, 3, 3, 7).get(0xE8), 5);
  EXPECT_EQ(bit(0xED8, 7).get(0x7F), 0);
}

}  // namespace
}  // namespace quarnel::test
