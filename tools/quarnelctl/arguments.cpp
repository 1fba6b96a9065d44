#include "arguments.hpp"

namespace quarnelctl {

bool parse_number(std::string_view text, long long min, long long max, long long& out,
                  std::string& error) {
  const auto range = [&] {
    return "must be a number from " + std::to_string(min) + " to " + std::to_string(max) +
           " (decimal, or hexadecimal after 0x), not '" + std::string(text) + "'";
  };
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  int base = 10;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
    base = 16;
    i += 2;
  }
  if (i == text.size()) {
    error = range();
    return false;
  }
  unsigned long long magnitude = 0;
  for (; i < text.size(); ++i) {
    const char ch = text[i];
    int digit = -1;
    if (ch >= '0' && ch <= '9') digit = ch - '0';
    if (base == 16 && ch >= 'a' && ch <= 'f') digit = ch - 'a' + 10;
    if (base == 16 && ch >= 'A' && ch <= 'F') digit = ch - 'A' + 10;
    if (digit < 0) {
      error = range();
      return false;
    }
    // Far beyond any range: stop before the next digit could overflow.
    constexpr unsigned long long kLimit = 1ULL << 62;
    if (magnitude > (kLimit - static_cast<unsigned>(digit)) / static_cast<unsigned>(base)) {
      error = range();
      return false;
    }
    magnitude = magnitude * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
  }
  const long long value = negative ? -static_cast<long long>(magnitude) : static_cast<long long>(magnitude);
  if (value < min || value > max) {
    error = range();
    return false;
  }
  out = value;
  return true;
}

void Arguments::expect(std::size_t min, std::size_t max) const {
  if (words_.size() < min) throw UsageError("missing arguments: " + usage_);
  if (words_.size() > max) throw UsageError("too many arguments: '" + words_[max] + "'");
}

long long Arguments::number(std::size_t i, const char* what, long long min, long long max) const {
  long long value = 0;
  std::string error;
  if (!parse_number(at(i), min, max, value, error)) throw UsageError(std::string(what) + " " + error);
  return value;
}

int Arguments::choice(std::size_t i, const char* what, std::initializer_list<const char*> choices) const {
  int n = 0;
  std::string list;
  for (const char* c : choices) {
    if (at(i) == c) return n;
    list += (n ? ", " : "") + std::string(c);
    ++n;
  }
  throw UsageError(std::string(what) + " must be one of " + list + ", not '" + at(i) + "'");
}

TimeOfDay Arguments::time_of_day(std::size_t i) const {
  const std::string& time = at(i);
  const auto colon = time.find(':');
  if (colon == std::string::npos) throw UsageError("time must be HH:MM, not '" + time + "'");
  long long hour = 0;
  long long minute = 0;
  std::string error;
  if (!parse_number(std::string_view(time).substr(0, colon), 0, 23, hour, error)) throw UsageError("hour " + error);
  if (!parse_number(std::string_view(time).substr(colon + 1), 0, 59, minute, error)) throw UsageError("minute " + error);
  return {static_cast<int>(hour), static_cast<int>(minute)};
}

}  // namespace quarnelctl
