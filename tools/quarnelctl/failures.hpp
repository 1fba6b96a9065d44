// What the libraries' results other than a value mean, and the errors quarnelctl
// raises for them: the driver not bound, a G-sensor transfer that failed, a setting
// that did not take.
#pragma once

#include <string>

#include "board_texts.hpp"

namespace quarnelctl {

// What a library's failure value means when it has no other cause.
inline constexpr const char* kDriverNotBound = quarnel::texts::kDriverNotBound;

// Raises HardwareError: `what` (e.g. "reading the ignition") failed, the driver not bound.
[[noreturn]] void driver_not_bound(const std::string& what);

// A bit's result (0 or 1); anything else raises driver_not_bound for "reading the <what>".
int read_bit(int result, const char* what);

// Returns on "done"; a refused register raises UsageError, any other failure
// HardwareError, each naming `what` and what the result means (gsensor_results.hpp).
void check_gsensor(int result, const char* what);

// The kit's switches and settings report nothing: a write skipped because the bus was
// another program's, or because the driver binding was lost, looks like one that
// happened. Where an export reads the effect back, quarnelctl reads it and compares;
// this raises HardwareError when `what` did not take, with what was `found` and the
// likely causes.
[[noreturn]] void did_not_take(const std::string& what, const std::string& found);

}  // namespace quarnelctl
