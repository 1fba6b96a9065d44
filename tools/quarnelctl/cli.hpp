// quarnelctl's command line: the number parser, the command table and the runner,
// apart from main() so that tests and fuzzers can drive them in-process.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelctl {

class Kit;

// Exit codes.
constexpr int kDone = 0;
constexpr int kUsage = 1;
constexpr int kHardware = 2;

// Strict number: decimal, or hexadecimal after 0x, with an optional sign; the whole
// text must be the number, and it must lie in [min, max]. On failure `error` says
// why, naming the allowed range.
bool parse_number(std::string_view text, long long min, long long max, long long& out,
                  std::string& error);

// The text as a JSON string, quotes included.
std::string json_string(std::string_view text);

// Runs one command line (without the program name) and returns its exit code.
// Results go to `out`, errors to `err` as "quarnelctl: ..." lines.
int run(const std::vector<std::string>& args, Kit& kit, std::ostream& out, std::ostream& err);

}  // namespace quarnelctl
