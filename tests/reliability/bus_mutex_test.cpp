// The kit's libraries against another program holding the buses' named mutexes: a
// second process (mutex_holder.exe) takes the ISA or SMBus mutex, and the libraries,
// loaded from the build's folder beside the virtual board, must give up on the bus in
// bounded time with their failure results and nothing written; once the mutex is
// released, or abandoned by a holder that ended, the same calls work.
#include <windows.h>


#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bus_mutex.hpp"
#include "dynamic_library.hpp"
#include "object_rights.hpp"
#include "process.hpp"
#include "virtual_board.hpp"

namespace quarnel::test {
namespace {

using Accesses = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// Long enough for any bounded wait of the kit, short of a hang.
constexpr auto kNoHang = std::chrono::seconds(10);

// The other program: started at construction, takes the mutex on take(), lets it go
// on let_go() (or at destruction), by releasing it or by ending without releasing.
class Holder {
 public:
  enum class End { release, abandon };

  Holder(const wchar_t* mutex_name, End end) {
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"." + std::to_wstring(++count_);
    const std::wstring take_name = L"quarnel.test.take." + tag;
    const std::wstring ready_name = L"quarnel.test.ready." + tag;
    const std::wstring release_name = L"quarnel.test.release." + tag;
    take_ = CreateEventW(nullptr, TRUE, FALSE, take_name.c_str());
    ready_ = CreateEventW(nullptr, TRUE, FALSE, ready_name.c_str());
    release_ = CreateEventW(nullptr, TRUE, FALSE, release_name.c_str());
    process_ = std::make_unique<Process>(
        program_folder() / "mutex_holder.exe",
        std::vector<std::string>{narrow(mutex_name), narrow(take_name), narrow(ready_name),
                                 narrow(release_name), end == End::release ? "release" : "abandon"});
  }

  ~Holder() {
    let_go();
    for (HANDLE h : {take_, ready_, release_}) CloseHandle(h);
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Returns once the holder has the mutex.
  void take() {
    SetEvent(take_);
    ASSERT_EQ(WaitForSingleObject(ready_, 10000), WAIT_OBJECT_0) << "the holder did not get the mutex";
  }

  // Returns once the holder has ended.
  void let_go() {
    SetEvent(take_);  // a holder that never took the mutex ends too
    SetEvent(release_);
    process_->wait_for(std::chrono::seconds(10));
  }

 private:
  static std::string narrow(const std::wstring& w) {
    std::string s;
    for (const wchar_t c : w) s += static_cast<char>(c);  // the names are ASCII
    return s;
  }

  static inline int count_ = 0;
  HANDLE take_ = nullptr, ready_ = nullptr, release_ = nullptr;
  std::unique_ptr<Process> process_;
};

// The three libraries, loaded by full path: they export the same frame names.
struct Kit {
  DynamicLibrary io{program_folder() / "QUARNEL_IO.dll"};
  DynamicLibrary gsensor{program_folder() / "QUARNEL_Gsensor.dll"};
  DynamicLibrary tempmon{program_folder() / "QUARNEL_TempMon.dll"};

  template <class F>
  F in_io(const char* name) const { return io.get<F>(name); }

  void release_all() const {
    for (const DynamicLibrary* l : {&io, &gsensor, &tempmon}) l->get<void (*)()>("Library_Release")();
  }
};

using IntCall = int (*)();
using Switch = void (*)(int);

class BusMutexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    board.VBoard_Reset();
    board.VBoard_SetSmbusClockHz(0);
    board.VBoard_SetTemperature(41);
    board.VBoard_SetIgnition(1);
    kit.release_all();
  }
  void TearDown() override {
    kit.release_all();
    EXPECT_EQ(board.violations(), Accesses{});
  }

  // Runs call and checks it came back without hanging.
  template <class Fn>
  auto bounded(Fn&& call) {
    const auto start = Clock::now();
    auto result = call();
    EXPECT_LT(Clock::now() - start, kNoHang);
    return result;
  }

  VirtualBoard board;
  Kit kit;
  short axis = 12345;
  unsigned char byte = 0x5A;
};

// The ISA calls of the board I/O and temperature libraries: each with its failure
// result (reads) or 0 for a call that returns nothing, and what it returns when the
// bus is free on a board with the ignition on and the temperature at 41 (the input
// voltage the power-on board's 12.6 V).
struct IsaCall {
  const char* name;
  std::function<int(const Kit&)> call;
  int refused;
  int done;
};

const IsaCall kIsaCalls[] = {
    {"LED_Control_GetIgnition", [](const Kit& k) { return k.in_io<IntCall>("LED_Control_GetIgnition")(); }, -1, 1},
    {"GPIO_ReadGPI_1", [](const Kit& k) { return k.in_io<IntCall>("GPIO_ReadGPI_1")(); }, -1, 0},
    {"Voltage_Get", [](const Kit& k) { return k.in_io<IntCall>("Voltage_Get")(); }, -1, 0},
    {"Voltage_Get_Value", [](const Kit& k) { return k.in_io<IntCall>("Voltage_Get_Value")(); }, -1, 12600},
    {"Module_GPS_Power_Switch", [](const Kit& k) { k.in_io<Switch>("Module_GPS_Power_Switch")(1); return 0; }, 0, 0},
    {"GPIO_SetGPO_3", [](const Kit& k) { k.in_io<Switch>("GPIO_SetGPO_3")(1); return 0; }, 0, 0},
    {"WDT_Clear_Timer", [](const Kit& k) { k.in_io<void (*)()>("WDT_Clear_Timer")(); return 0; }, 0, 0},
    {"Power_On_Delay_Setting", [](const Kit& k) { k.in_io<void (*)(int, int)>("Power_On_Delay_Setting")(1, 3); return 0; }, 0, 0},
    {"TempMon_GetSysTemp", [](const Kit& k) { return k.tempmon.get<IntCall>("TempMon_GetSysTemp")(); }, 128, 41},
};

TEST_F(BusMutexTest, IsaCallsGiveUpWhileAnotherProgramHoldsTheIsaMutex) {
  Holder holder(kIsaMutexName, Holder::End::release);
  holder.take();
  for (const IsaCall& c : kIsaCalls) {
    board.VBoard_TraceClear();
    EXPECT_EQ(bounded([&] { return c.call(kit); }), c.refused) << c.name;
    EXPECT_EQ(board.accesses(), Accesses{}) << c.name;
  }
  EXPECT_EQ(board.VBoard_CommitCount(), 0u);
  // Binding needs no bus, and the SMBus is not the ISA bus.
  EXPECT_EQ(kit.io.get<IntCall>("Library_Initial")(), 1);
  EXPECT_EQ(bounded([&] { return kit.gsensor.get<int (*)(short*)>("G_Sensor_X_Axis")(&axis); }), 1);
}

TEST_F(BusMutexTest, IsaCallsWorkOnceTheMutexIsReleasedOrAbandoned) {
  for (const Holder::End end : {Holder::End::release, Holder::End::abandon}) {
    {
      Holder holder(kIsaMutexName, end);
      holder.take();
      holder.let_go();
    }
    for (const IsaCall& c : kIsaCalls) {
      EXPECT_EQ(bounded([&] { return c.call(kit); }), c.done) << c.name;
    }
    EXPECT_EQ(board.VBoard_GetRegister(0xED7) & 0x80, 0x80);  // GPS powered
    EXPECT_EQ(board.VBoard_GetRegister(0xED2) & 0x04, 0x04);  // GPIO 3 high
    EXPECT_EQ(board.VBoard_CommitCount(), 1u);
    board.VBoard_Reset();
    board.VBoard_SetSmbusClockHz(0);
    board.VBoard_SetTemperature(41);
    board.VBoard_SetIgnition(1);
  }
}

TEST_F(BusMutexTest, AccelerometerCallsAnswerBusyWhileAnotherProgramHoldsTheSmbusMutex) {
  const auto init = kit.gsensor.get<IntCall>("InitAccelerometer");
  const auto read = kit.gsensor.get<int (*)(unsigned char, unsigned char*)>("G_Sensor_Read");
  const auto x_axis = kit.gsensor.get<int (*)(short*)>("G_Sensor_X_Axis");
  {
    Holder holder(kSmbusMutexName, Holder::End::release);
    holder.take();
    EXPECT_EQ(bounded([&] { return init(); }), -2);
    EXPECT_EQ(bounded([&] { return read(0x00, &byte); }), -2);
    EXPECT_EQ(bounded([&] { return x_axis(&axis); }), -2);
    // Refused for its arguments before the bus is needed.
    EXPECT_EQ(bounded([&] { return x_axis(nullptr); }), -1);
    EXPECT_EQ(board.accesses(), Accesses{});
    EXPECT_EQ(byte, 0x5A);
    EXPECT_EQ(axis, 12345);
    EXPECT_EQ(bounded([&] { return kit.in_io<IntCall>("LED_Control_GetIgnition")(); }), 1);
  }
  EXPECT_EQ(init(), 1);
  EXPECT_EQ(read(0x00, &byte), 1);
  EXPECT_EQ(byte, 0xE5);
}

TEST_F(BusMutexTest, AbandonedSmbusMutexIsTaken) {
  const auto y_axis = kit.gsensor.get<int (*)(short*)>("G_Sensor_Y_Axis");
  EXPECT_EQ(y_axis(&axis), 1);  // the library keeps its handle: the mutex outlives the holder
  {
    Holder holder(kSmbusMutexName, Holder::End::abandon);
    holder.take();
  }
  EXPECT_EQ(bounded([&] { return y_axis(&axis); }), 1);
  EXPECT_EQ(bounded([&] { return y_axis(&axis); }), 1);  // and released after the first
}

// Starts a composite setting on its own thread and returns once it has written the
// 0xAA of its commit (its pause has begun).
std::thread setting_in_its_commit_pause(const Kit& kit, const VirtualBoard& board) {
  std::thread setting([&kit] { kit.in_io<void (*)(int, int)>("Power_Off_Delay_Setting")(1, 2); });
  const auto began = Clock::now();
  while (Clock::now() - began < kNoHang) {
    const Accesses seen = board.accesses();
    if (!seen.empty() && seen.back() == "W EE9 AA") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return setting;
}

// The commit pause gives the bus back. A program that keeps it a little longer than
// a new call would wait for it (250 ms) must not cost the 0x55 of a commit the board
// has already begun: that write waits up to two seconds.
TEST_F(BusMutexTest, BegunCommitOutwaitsAProgramThatHoldsTheBusPastThePause) {
  Holder holder(kIsaMutexName, Holder::End::release);
  std::thread setting = setting_in_its_commit_pause(kit, board);
  holder.take();  // right after the 0xAA
  std::this_thread::sleep_for(std::chrono::milliseconds(800));  // 300 ms past the pause
  holder.let_go();
  setting.join();
  EXPECT_EQ(board.accesses().back(), "W EE9 55");
  EXPECT_EQ(board.VBoard_CommitCount(), 1u);
  EXPECT_EQ(board.VBoard_GetRegister(0xEE7) & 0x47, 0x42);
}

// A program that keeps the bus past even that: the 0x55 is not written, and the next
// call of the library, in this program or another, finishes the commit before its own
// work once the bus is free.
TEST_F(BusMutexTest, CommitLeftOpenByAStuckBusIsFinishedByTheNextCall) {
  {
    Holder holder(kIsaMutexName, Holder::End::release);
    std::thread setting = setting_in_its_commit_pause(kit, board);
    holder.take();
    setting.join();  // gives up on the 0x55 after its two seconds
    EXPECT_EQ(board.accesses().back(), "W EE9 AA");
    EXPECT_EQ(board.VBoard_CommitCount(), 0u);
  }
  board.VBoard_TraceClear();
  EXPECT_EQ(kit.in_io<IntCall>("LED_Control_GetIgnition")(), 1);
  EXPECT_EQ(board.accesses(), (Accesses{"W EE9 55", "R EE0 04"}));
  EXPECT_EQ(board.VBoard_CommitCount(), 1u);
  EXPECT_GE(board.VBoard_LastCommitGapNs(), 500'000'000u);
}

// The library creates the mutex so that every program can wait for it and release it:
// Everyone gets exactly those two rights, administrators and SYSTEM full control.
TEST_F(BusMutexTest, MutexIsCreatedSoEveryoneMayWaitAndRelease) {
  EXPECT_EQ(kit.tempmon.get<IntCall>("TempMon_GetSysTemp")(), 41);  // creates and keeps it
  HANDLE mutex = OpenMutexW(READ_CONTROL, FALSE, kIsaMutexName);
  ASSERT_NE(mutex, nullptr);
  const auto aces = allowed_aces(mutex);
  CloseHandle(mutex);
  ASSERT_EQ(aces.size(), 3u);
  for (const auto& [sid, mask] : aces) {
    if (sid == L"S-1-1-0") {  // Everyone
      EXPECT_EQ(mask, static_cast<ACCESS_MASK>(SYNCHRONIZE | MUTEX_MODIFY_STATE));
    } else {
      EXPECT_TRUE(sid == L"S-1-5-32-544" || sid == L"S-1-5-18") << ::testing::PrintToString(sid);
      EXPECT_TRUE((mask & GENERIC_ALL) != 0 || (mask & MUTEX_ALL_ACCESS) == MUTEX_ALL_ACCESS);
    }
  }
}

}  // namespace
}  // namespace quarnel::test
