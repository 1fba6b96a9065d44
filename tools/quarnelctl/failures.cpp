#include "failures.hpp"

#include "arguments.hpp"
#include "kit.hpp"

namespace quarnelctl {

void driver_not_bound(const std::string& what) { throw HardwareError(what + " failed: " + kDriverNotBound); }

int read_bit(int result, const char* what) {
  if (result != 0 && result != 1) driver_not_bound(std::string("reading the ") + what);
  return result;
}

std::string gsensor_problem(int result) {
  switch (result) {
    case 0:
      return kDriverNotBound;
    case -1:
      return "the library refuses this register";
    case -2:
      return "the SMBus host controller stayed busy (another program may be using the bus)";
    case -3:
      return "the SMBus transfer did not finish in time";
    case -4:
      return "the SMBus transfer failed: the accelerometer did not answer or the bus reported an error";
    default:
      return "unexpected result " + std::to_string(result);
  }
}

void check_gsensor(int result, const char* what) {
  if (result == 1) return;
  const std::string text = std::string(what) + ": " + gsensor_problem(result);
  if (result == -1) throw UsageError(text);
  throw HardwareError(text);
}

void did_not_take(const std::string& what, const std::string& found) {
  throw HardwareError(what + " did not take: " + found +
                      " (the bus may have been busy or held by another program, the port-I/O "
                      "driver may have been lost, or the board did not keep the change; make sure "
                      "no other program is driving the board, and try again)");
}

}  // namespace quarnelctl
