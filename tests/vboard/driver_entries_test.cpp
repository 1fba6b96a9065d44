// The four driver entries as the kit sees them, and the trace of every access.
#include <iterator>
#include <thread>
#include <vector>

#include "vboard_fixture.h"

namespace vboard_test {
namespace {

using DriverEntries = BoardTest;

// 0x80 and 0xFF are the telling values: a byte widened with its sign would come back as -128 and
// -1 instead of 128 and 255.
TEST_F(DriverEntries, ReadReturnsTheByteWithTheUpperBitsZero) {
  for (const int value : {0x00, 0x7F, 0x80, 0xFF}) {
    VBoard_SetRegister(0xED2, static_cast<std::uint8_t>(value));
    EXPECT_EQ(Inp32(0xED2), value) << "register holding " << value;
  }
}

TEST_F(DriverEntries, WriteStoresTheLowByteOfTheValue) {
  struct Case {
    short value;
    int stored;
  };
  // The high byte must not leak into the register. 0xFFAA is negative as a short and still stores
  // 0xAA, and 0x0100 has nothing in its low byte, so it stores 0x00.
  const Case cases[] = {
      {0x1234, 0x34},
      {static_cast<short>(0xFFAA), 0xAA},
      {0x00FF, 0xFF},
      {0x0100, 0x00},
  };
  for (const Case& c : cases) {
    Out32(0xED2, c.value);
    EXPECT_EQ(VBoard_GetRegister(0xED2), c.stored) << "value " << c.value;
  }
}

TEST_F(DriverEntries, PortsAbove0x8000ArriveNegativeAndAreTakenUnsigned) {
  EXPECT_EQ(Inp32(static_cast<short>(0xE001)), 0xFF);  // nothing decodes it: floats high
  Out32(static_cast<short>(0xFFFF), 0x12);

  // Accesses that no register answers are traced too. As a short, 0xE001 is -8191; the trace must
  // hold it as the unsigned port again.
  ASSERT_EQ(VBoard_TraceCount(), 2u);
  VBoardAccess a{};
  ASSERT_EQ(VBoard_TraceGet(0, &a), 0);
  EXPECT_EQ(a.port, 0xE001);
  EXPECT_EQ(a.kind, 'R');
  ASSERT_EQ(VBoard_TraceGet(1, &a), 0);
  EXPECT_EQ(a.port, 0xFFFF);
  EXPECT_EQ(a.kind, 'W');
  EXPECT_EQ(a.value, 0x12);

  const auto v = violations();
  // Each of the two accesses breaks the register map once, and the violations stand in the order
  // of the accesses.
  ASSERT_EQ(v.size(), 2u);
  EXPECT_NE(v[0].find("0xE001"), std::string::npos) << v[0];
  EXPECT_NE(v[0].find("outside"), std::string::npos) << v[0];
  EXPECT_NE(v[1].find("0xFFFF"), std::string::npos) << v[1];
}

TEST_F(DriverEntries, TraceHoldsEveryAccessInOrderButNoPeeks) {
  VBoard_SetRegister(0xED6, 0x3C);
  out(0xED2, 0x5A);
  EXPECT_EQ(in(0xED6), 0x3C);
  VBoard_GetRegister(0xED6);
  VBoard_SetCmos(0x46, 1);

  struct Expected {
    std::uint16_t port;
    std::uint8_t value;
    char kind;
  };
  // Of the five calls above, two go through the driver entries. The presets and the peek use the
  // control interface and must leave no entry, or the count and the indices below would shift.
  const Expected expected[] = {{0xED2, 0x5A, 'W'}, {0xED6, 0x3C, 'R'}};
  ASSERT_EQ(VBoard_TraceCount(), std::size(expected));
  std::uint64_t previous_time = 0;
  for (size_t i = 0; i < std::size(expected); ++i) {
    VBoardAccess a{};
    ASSERT_EQ(VBoard_TraceGet(i, &a), 0);
    EXPECT_EQ(a.port, expected[i].port) << i;
    EXPECT_EQ(a.value, expected[i].value) << i;
    EXPECT_EQ(a.kind, expected[i].kind) << i;
    // Equal times are allowed, since two accesses may fall on the same clock reading.
    EXPECT_GE(a.time_ns, previous_time) << i;
    previous_time = a.time_ns;
  }
  VBoardAccess a{};
  EXPECT_EQ(VBoard_TraceGet(std::size(expected), &a), -1);
}

TEST_F(DriverEntries, TraceRingKeepsTheNewestAndCountsTheOverwritten) {
  constexpr size_t kExtra = 5;
  // The value written is the low byte of the running number, so an entry's value tells which write
  // it came from. The five writes beyond the capacity push out numbers 0 to 4, which leaves number
  // 5 as the oldest at index 0.
  for (size_t i = 0; i < VBOARD_TRACE_CAPACITY + kExtra; ++i) {
    out(0xED2, static_cast<std::uint8_t>(i));
  }
  EXPECT_EQ(VBoard_TraceCount(), size_t{VBOARD_TRACE_CAPACITY});
  EXPECT_EQ(VBoard_TraceDropped(), kExtra);

  VBoardAccess oldest{};
  VBoardAccess newest{};
  ASSERT_EQ(VBoard_TraceGet(0, &oldest), 0);
  ASSERT_EQ(VBoard_TraceGet(VBOARD_TRACE_CAPACITY - 1, &newest), 0);
  EXPECT_EQ(oldest.value, static_cast<std::uint8_t>(kExtra));
  EXPECT_EQ(newest.value, static_cast<std::uint8_t>(VBOARD_TRACE_CAPACITY + kExtra - 1));
  EXPECT_EQ(VBoard_TraceGet(VBOARD_TRACE_CAPACITY, &oldest), -1);

  VBoard_TraceClear();
  EXPECT_EQ(VBoard_TraceCount(), 0u);
  EXPECT_EQ(VBoard_TraceDropped(), 0u);
  // After a clear, numbering starts again at index 0.
  out(0xED2, 0x77);
  ASSERT_EQ(VBoard_TraceGet(0, &oldest), 0);
  EXPECT_EQ(oldest.value, 0x77);
}

TEST_F(DriverEntries, NotOpenSwitchAndOpenQueriesCounter) {
  EXPECT_EQ(VBoard_GetDriverOpen(), 1);
  EXPECT_EQ(IsInpOutDriverOpen(), 1);
  VBoard_SetDriverOpen(0);
  EXPECT_EQ(VBoard_GetDriverOpen(), 0);
  EXPECT_EQ(IsInpOutDriverOpen(), 0);
  // The two IsInpOutDriverOpen calls count, one of them made while the driver was switched off.
  // The VBoard_GetDriverOpen calls in between do not.
  EXPECT_EQ(VBoard_OpenQueries(), 2u);

  // The entries still work, but the kit had no business calling them.
  out(0xED2, 0x42);
  EXPECT_EQ(in(0xED2), 0x42);
  const auto v = violations();
  ASSERT_EQ(v.size(), 2u);
  for (const std::string& text : v) EXPECT_NE(text.find("not open"), std::string::npos) << text;

  VBoard_SetDriverOpen(1);
  EXPECT_EQ(IsInpOutDriverOpen(), 1);
  in(0xED2);
  EXPECT_EQ(VBoard_ViolationCount(), 2u);
  EXPECT_EQ(VBoard_OpenQueries(), 3u);
}

TEST_F(DriverEntries, Reports64BitExactlyInA64BitBuild) {
  EXPECT_EQ(IsXP64Bit(), sizeof(void*) == 8 ? 1 : 0);
}

TEST_F(DriverEntries, ConcurrentCallersLoseNoCountsOrTraceEntries) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 3000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each round makes one query and two accesses: 12,000 queries and 24,000 accesses over the
    // four threads. Another thread may come between a round's read and its write, so the
    // register's final value is not foretold and not checked.
    threads.emplace_back([] {
      for (int i = 0; i < kRounds; ++i) {
        IsInpOutDriverOpen();
        out(0xED2, static_cast<std::uint8_t>(in(0xED2) + 1));
      }
    });
  }
  for (std::thread& t : threads) t.join();

  EXPECT_EQ(VBoard_OpenQueries(), std::uint32_t{kThreads * kRounds});
  // Adding the overwritten entries to the held ones makes the total independent of the ring's
  // capacity.
  EXPECT_EQ(VBoard_TraceCount() + VBoard_TraceDropped(), std::uint64_t{2 * kThreads * kRounds});
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

}  // namespace
}  // namespace vboard_test
