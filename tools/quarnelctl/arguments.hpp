// A command's arguments, the words after its own: counted, and read as strict
// numbers, as one of a list of words, or as a time of day. A word that does not fit
// raises UsageError naming what was wanted.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quarnelctl {

// A command line that does not say what it should: the program ends with exit code 1.
struct UsageError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Strict number: decimal, or hexadecimal after 0x, with an optional sign; the whole
// text must be the number, and it must lie in [min, max]. On failure `error` says
// why, naming the allowed range.
bool parse_number(std::string_view text, long long min, long long max, long long& out,
                  std::string& error);

// A duration as the kit writes them (duration_text.hpp: "250ms", "30s", "5min", "2h"),
// in milliseconds within [min_ms, max_ms]. On failure `error` says why, naming the
// allowed range.
bool parse_duration(std::string_view text, long long min_ms, long long max_ms, long long& out, std::string& error);

// A duration as the kit writes them: "272s", "5min", "450ms", "0s".
std::string duration_text(long long ms);

// An option's duration in milliseconds within [min_ms, max_ms]; UsageError naming
// `what` and the allowed range otherwise.
long long duration_option(std::string_view text, const char* what, long long min_ms, long long max_ms);

struct TimeOfDay {
  int hour;
  int minute;
};

class Arguments {
 public:
  // `usage`: the command's arguments as its usage line shows them.
  Arguments(std::vector<std::string> words, std::string usage)
      : words_(std::move(words)), usage_(std::move(usage)) {}

  std::size_t size() const { return words_.size(); }
  const std::string& at(std::size_t i) const { return words_.at(i); }

  // Between `min` and `max` words.
  void expect(std::size_t min, std::size_t max) const;
  long long number(std::size_t i, const char* what, long long min, long long max) const;
  // Index of the word among the choices.
  int choice(std::size_t i, const char* what, std::initializer_list<const char*> choices) const;
  int choice(std::size_t i, const char* what, const std::vector<std::string>& choices) const;
  int on_off(std::size_t i, const char* what) const { return choice(i, what, {"off", "on"}); }
  // HH:MM, each part a number in its range.
  TimeOfDay time_of_day(std::size_t i) const;
  // "--name value" pairs from word `first` on, each name one of `names`, given at
  // most once; keyed by the name.
  std::map<std::string, std::string> options(std::size_t first, std::initializer_list<const char*> names) const;

 private:
  std::vector<std::string> words_;
  std::string usage_;
};

}  // namespace quarnelctl
