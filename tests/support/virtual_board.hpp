// The virtual board as the tests see it: the driver library that the kit loads,
// opened a second time by the test program (the same loaded instance), with its
// control interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dynamic_library.hpp"
#include "quarnel_vboard.h"

namespace quarnel::test {

#define QUARNEL_VBOARD_CONTROL(X)                                                    \
  X(VBoard_Reset) X(VBoard_SetDriverOpen) X(VBoard_GetDriverOpen) X(VBoard_OpenQueries) \
  X(VBoard_SetRegister) X(VBoard_GetRegister) X(VBoard_SetCmos) X(VBoard_GetCmos)     \
  X(VBoard_SetIgnition) X(VBoard_SetCarBatteryLow) X(VBoard_SetGpioInputs)            \
  X(VBoard_SetMcuInputs) X(VBoard_TriggerPanic) X(VBoard_SetCanDataLink)              \
  X(VBoard_SetInputVoltageType) X(VBoard_SetMeasuredVoltage)                          \
  X(VBoard_SetMeasurementTime) X(VBoard_WatchdogRestarts) X(VBoard_WatchdogExpired)   \
  X(VBoard_CommitCount) X(VBoard_LastCommitGapNs) X(VBoard_MeasurementCount)          \
  X(VBoard_TraceCount) X(VBoard_TraceDropped) X(VBoard_TraceGet) X(VBoard_TraceClear) \
  X(VBoard_ViolationCount) X(VBoard_ViolationGet) X(VBoard_ViolationsClear)          \
  X(VBoard_SetSmbusClockHz) X(VBoard_SmbusTransferNs) X(VBoard_SmbusTransfers)        \
  X(VBoard_SetSmbusFaults) X(VBoard_SetAccelRegister) X(VBoard_GetAccelRegister)      \
  X(VBoard_SetAxes) X(VBoard_SetTemperature) X(VBoard_SetClockOffsetNs)

class VirtualBoard {
 public:
  // Opens the driver library that stands beside the test program (in `folder` when
  // given) and puts the board in its power-on state.
  VirtualBoard();
  explicit VirtualBoard(const std::filesystem::path& folder);

  // Drops the test program's own reference to the driver library; the control
  // interface is unusable from then on.
  void unload() { library_.unload(); }
  bool loaded() const { return library_.loaded(); }

#define QUARNEL_DECLARE(name) decltype(&::name) name = nullptr;
  QUARNEL_VBOARD_CONTROL(QUARNEL_DECLARE)
#undef QUARNEL_DECLARE

  // The accesses traced since the last clear, one text each: "R EE0 04" is a read of
  // port 0xEE0 that returned 0x04, "W 70 46" a write of 0x46 to port 0x70.
  std::vector<std::string> accesses() const;
  std::vector<VBoardAccess> trace() const;
  std::vector<std::string> violations() const;

  // Gap between two trace entries, in milliseconds.
  static double gap_ms(const VBoardAccess& from, const VBoardAccess& to) {
    return static_cast<double>(to.time_ns - from.time_ns) / 1e6;
  }

 private:
  DynamicLibrary library_;
};

std::string describe(const VBoardAccess& access);

}  // namespace quarnel::test
