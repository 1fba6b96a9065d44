// The fixture of the board I/O library's tests: a freshly reset virtual board, the
// library unbound at the start and released at the end, and no invariant violation
// of the board allowed.
#pragma once

#include <gtest/gtest.h>

#include "QUARNEL_IO.h"
#include "virtual_board.hpp"

namespace quarnel::test {

class IoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Library_Release();
    board.VBoard_TraceClear();
  }
  void TearDown() override {
    if (board.loaded()) {
      EXPECT_EQ(board.violations(), std::vector<std::string>{});
    }
    Library_Release();
  }

  VirtualBoard board;
};

}  // namespace quarnel::test
