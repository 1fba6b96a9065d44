// The board's shared file as other processes may leave it: a file this user does not
// alone own, and fields that hold values no board of ours writes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "board_file_fixture.h"

namespace vboard_test {
namespace {

using BoardFile = BoardFileTest;

// ---- Files this user does not alone own -----------------------------------------

#if !defined(_WIN32)
TEST_F(BoardFile, FilesOthersCouldChangeAreRefused) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
    const char* reason;  // nullptr: the file is taken
  };
  const Case cases[] = {
      {"own file", [](const fs::path&) {}, nullptr},
      {"second hard link",
       [](const fs::path& f) { fs::create_hard_link(f, f.string() + ".link"); }, "hard link"},
      {"readable by others", [](const fs::path& f) { chmod(f.c_str(), 0644); }, "0644"},
      {"writable by the group", [](const fs::path& f) { chmod(f.c_str(), 0620); }, "0620"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherBoard other("vboard-refused");
    ASSERT_EQ(run_helper({"file"}).out, other.file().string() + "\n");  // lays the board out
    c.prepare(other.file());
    const ProcessResult r = run_helper({"file"});
    EXPECT_EQ(r.code, 0);
    if (c.reason == nullptr) {
      EXPECT_EQ(r.out, other.file().string() + "\n");
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_EQ(r.out, "private\n");
    EXPECT_NE(r.err.find(other.file().string()), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("board of its own"), std::string::npos) << r.err;
  }
}
#endif

// ---- The power-on board ---------------------------------------------------------

// A new file, and a board of its own when the file is refused, start as a parked
// vehicle: ignition off, battery OK, 12.6 V, 40 degrees C, 1 g on z.
TEST_F(BoardFile, NewBoardIsAParkedVehicle) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const Case cases[] = {
      {"new file", [](const fs::path&) {}},
#if !defined(_WIN32)
      {"board of its own",
       [](const fs::path& f) {
         std::ofstream(f).put('\0');
         chmod(f.c_str(), 0644);
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OtherBoard other("vboard-parked");
    c.prepare(other.file());
    ProcessResult r = run_helper({"inputs"});
    EXPECT_EQ(r.code, 0) << r.err;
    std::erase(r.out, '\r');  // a Windows program's text output ends its lines with CR LF
    EXPECT_EQ(r.out, "status=0x00 tenths=126 temperature=40 axes=0,0,256\n") << r.err;
  }
}

// ---- Values no board of ours writes ---------------------------------------------

// The CMOS index selects one of 128 bytes: a file holding an index with bit 7 set
// reaches the byte of the low 7 bits, as the selection through 0x70 does.
TEST_F(BoardFile, CorruptCmosIndexIsMasked) {
  const fs::path file = own_board_file();
  VBoard_SetCmos(0x46, 0x5A);
  out(0x70, 0x46);
  write_field(file, kMachineAt + offsetof(vboard::Machine, cmos_index), std::uint8_t{0xC6});
  EXPECT_EQ(in(0x71), 0x5A);
  out(0x71, 0x4A);  // the wake-up bit changed, all else written back
  EXPECT_EQ(VBoard_GetCmos(0x46), 0x4A);
  write_field(file, kMachineAt + offsetof(vboard::Machine, cmos_index), std::uint8_t{0xFF});
  EXPECT_EQ(in(0x71), VBoard_GetCmos(0x7F));
  EXPECT_EQ(VBoard_ViolationCount(), 0u) << joined_violations();
}

// Trace positions and counts beyond the ring hold no more than the ring.
TEST_F(BoardFile, CorruptTraceCountsStayWithinTheRing) {
  const fs::path file = own_board_file();
  out(0xED2, 0x01);
  write_field(file, kTraceAt + offsetof(vboard::Trace, count), std::uint64_t{1} << 40);
  write_field(file, kTraceAt + offsetof(vboard::Trace, next), (std::uint64_t{1} << 40) + 3);
  EXPECT_EQ(VBoard_TraceCount(), size_t{VBOARD_TRACE_CAPACITY});
  VBoardAccess a{};
  EXPECT_EQ(VBoard_TraceGet(VBOARD_TRACE_CAPACITY, &a), -1);
  EXPECT_EQ(VBoard_TraceGet(VBOARD_TRACE_CAPACITY - 1, &a), 0);
  out(0xED2, 0x77);
  ASSERT_EQ(VBoard_TraceGet(VBOARD_TRACE_CAPACITY - 1, &a), 0);
  EXPECT_EQ(a.value, 0x77);
  EXPECT_EQ(a.port, 0xED2);
}

// A violation text is read within its slot, whether or not the slot holds its end.
TEST_F(BoardFile, ViolationTextsAreReadWithinTheirSlot) {
  const fs::path file = own_board_file();
  const std::string full(vboard::kViolationTextSize, 'x');
  const std::string next(vboard::kViolationTextSize - 1, 'y');
  const std::size_t texts = kViolationsAt + offsetof(vboard::Violations, text);
  std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
  f.seekp(static_cast<std::streamoff>(texts));
  f.write(full.data(), static_cast<std::streamsize>(full.size()));
  f.write(next.data(), static_cast<std::streamsize>(next.size()));
  f.close();
  write_field(file, kViolationsAt + offsetof(vboard::Violations, count), std::uint64_t{1000});

  char text[1024];
  ASSERT_EQ(VBoard_ViolationGet(0, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), full);
  ASSERT_EQ(VBoard_ViolationGet(1, text, sizeof text), 0);
  EXPECT_EQ(std::string(text), next);
  EXPECT_EQ(VBoard_ViolationGet(VBOARD_VIOLATION_CAPACITY, text, sizeof text), -1);
  out(0x80, 0);  // one more violation: counted, its text not kept
  EXPECT_EQ(VBoard_ViolationCount(), 1001u);
  VBoard_ViolationsClear();
}

}  // namespace
}  // namespace vboard_test
