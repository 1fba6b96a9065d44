// Shared helpers of the virtual board's tests: every test starts from the power-on
// board and talks to it through the driver entries as the kit would.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quarnel_vboard.h"

namespace vboard_test {

inline void out(std::uint16_t port, std::uint8_t value) {
  Out32(static_cast<short>(port), static_cast<short>(value));
}

inline std::uint8_t in(std::uint16_t port) {
  return static_cast<std::uint8_t>(Inp32(static_cast<short>(port)));
}

inline std::vector<std::string> violations() {
  std::vector<std::string> all;
  char text[256];
  for (size_t i = 0; VBoard_ViolationGet(i, text, sizeof text) == 0; ++i) all.emplace_back(text);
  return all;
}

inline std::string joined_violations() {
  std::string all;
  for (const std::string& v : violations()) all += v + "\n";
  return all;
}

class BoardTest : public ::testing::Test {
 protected:
  void SetUp() override { VBoard_Reset(); }
  void TearDown() override { VBoard_Reset(); }
};

}  // namespace vboard_test
