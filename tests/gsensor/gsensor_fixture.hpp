// The fixture of the accelerometer library's tests: a freshly reset virtual board
// (linked directly, so its whole control interface is at hand), the library unbound
// at the start and released at the end, and no invariant violation of the board
// allowed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QUARNEL_Gsensor.h"
#include "quarnel_vboard.h"
#include "virtual_board.hpp"

namespace quarnel::test {

using Accesses = std::vector<std::string>;

inline Accesses board_violations() {
  Accesses all;
  char text[256];
  for (size_t i = 0; VBoard_ViolationGet(i, text, sizeof text) == 0; ++i) all.emplace_back(text);
  return all;
}

// The trace as texts ("R E000 02": a read of 0xE000 that returned 0x02). Each run of
// polls that saw the controller busy shows once, except the run right after a
// transfer starts: how many polls the transfer's own time takes (none when the bus
// is fast) is left out, so the sequence does not depend on the machine's speed.
inline Accesses accesses() {
  Accesses out;
  bool transfer_running = false;
  for (size_t i = 0; i < VBoard_TraceCount(); ++i) {
    VBoardAccess a{};
    VBoard_TraceGet(i, &a);
    const std::string text = describe(a);
    const bool busy_poll = text == "R E000 01";
    if (busy_poll && transfer_running) continue;
    transfer_running = text.rfind("W E002 ", 0) == 0;
    if (busy_poll && !out.empty() && out.back() == text) continue;
    out.push_back(text);
  }
  return out;
}

// How many of the traced accesses are `text`.
inline size_t count_of(const std::string& text) {
  size_t n = 0;
  for (size_t i = 0; i < VBoard_TraceCount(); ++i) {
    VBoardAccess a{};
    VBoard_TraceGet(i, &a);
    if (describe(a) == text) ++n;
  }
  return n;
}

// Outputs of the calls below; a failing call must leave them as they are.
inline unsigned char g_byte;
inline short g_axis;
inline constexpr unsigned char kByteUntouched = 0x5A;
inline constexpr short kAxisUntouched = 12345;

using Call = std::function<int()>;

struct Operation {
  const char* name;
  Call call;
};

// One call of each accelerometer function, each a transfer the board allows.
inline const Operation kOperations[] = {
    {"InitAccelerometer", [] { return InitAccelerometer(); }},
    {"G_Sensor_Read", [] { return G_Sensor_Read(0x00, &g_byte); }},
    {"G_Sensor_Write", [] { return G_Sensor_Write(0x31, 0x0B); }},
    {"G_Sensor_X_Axis", [] { return G_Sensor_X_Axis(&g_axis); }},
    {"G_Sensor_Y_Axis", [] { return G_Sensor_Y_Axis(&g_axis); }},
    {"G_Sensor_Z_Axis", [] { return G_Sensor_Z_Axis(&g_axis); }},
};

class GsensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Library_Release();
    VBoard_Reset();
    g_byte = kByteUntouched;
    g_axis = kAxisUntouched;
  }
  void TearDown() override {
    EXPECT_EQ(board_violations(), Accesses{});
    Library_Release();
    VBoard_Reset();
  }
};

}  // namespace quarnel::test
