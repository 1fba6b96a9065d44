/*
 * Turns the libraries' result codes into exceptions, which run_line in parser.cpp maps to exit
 * codes. read_bit lets 0 and 1 through and check_gsensor lets kDone through; everything else
 * throws, so a caller can go on without testing the result.
 */
#include "failures.hpp"

#include "arguments.hpp"
#include "gsensor_results.hpp"
#include "kit.hpp"

namespace quarnelctl {

void driver_not_bound(const std::string& what) { throw HardwareError(what + " failed: " + kDriverNotBound); }

int read_bit(int result, const char* what) {
  if (result != 0 && result != 1) driver_not_bound(std::string("reading the ") + what);
  return result;
}

void check_gsensor(int result, const char* what) {
  namespace codes = quarnel::gsensor::result;
  if (result == codes::kDone) return;
  const std::string text = std::string(what) + ": " + codes::meaning(result);
  // Told apart because the exit code differs: a refused register ends in 1, other failures in 2.
  if (result == codes::kRefused) throw UsageError(text);
  throw HardwareError(text);
}

void did_not_take(const std::string& what, const std::string& found) {
  throw HardwareError(what + " did not take: " + found +
                      " (the bus may have been busy or held by another program, the port-I/O "
                      "driver may have been lost, or the board did not keep the change; make sure "
                      "no other program is driving the board, and try again)");
}

}  // namespace quarnelctl
