// quarnelctl's command line: options, the command the words name, its usage, and the
// exit code; apart from main() so that tests and fuzzers can drive it in-process.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace quarnelctl {

class Kit;

// Exit codes.
constexpr int kDone = 0;
constexpr int kUsage = 1;
constexpr int kHardware = 2;  // also: quarneld not reached, or it refused the request

// Runs one command line (without the program name) and returns its exit code.
// Results go to `out`, errors to `err` as "quarnelctl: ..." lines.
int run(const std::vector<std::string>& args, Kit& kit, std::ostream& out, std::ostream& err);

}  // namespace quarnelctl
