/*
 * Checks a command's words and turns them into values, raising UsageError when one does not fit.
 * The two parse functions do the reading and report failure through a bool and an error text. The
 * throwing functions put the name of the value in front of that text, so the message reads as one
 * sentence. Words are fetched through at(), which throws std::out_of_range past the end, so a
 * command calls expect() first to settle how many there are.
 */
#include "arguments.hpp"

#include "duration_text.hpp"

namespace quarnelctl {

bool parse_number(std::string_view text, long long min, long long max, long long& out,
                  std::string& error) {
  // Builds the one message shared by all failures below. It is a fragment without a subject,
  // because callers put the value's name before it.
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
  // Catches the empty text, a lone sign and a bare "0x", which all leave no digits to read.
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
    // Dividing the limit instead of multiplying the magnitude keeps the test itself from
    // overflowing. What passes is at most 2^62, so the conversion to long long and the negation
    // below fit.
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
  // Written on success alone, so a caller's value survives a failed parse.
  out = value;
  return true;
}

bool parse_duration(std::string_view text, long long min_ms, long long max_ms, long long& out,
                    std::string& error) {
  const std::optional<std::chrono::milliseconds> d = quarnel::parse_duration(text);
  // Text that is no duration and a duration out of range share one message.
  if (d && d->count() >= min_ms && d->count() <= max_ms) {
    out = d->count();
    return true;
  }
  error = "must be a duration from " + duration_text(min_ms) + " to " + duration_text(max_ms) +
          " with its unit (ms, s, min or h, as 30s or 5min), not '" + std::string(text) + "'";
  return false;
}

std::string duration_text(long long ms) { return quarnel::format_duration(std::chrono::milliseconds(ms)); }

long long duration_option(std::string_view text, const char* what, long long min_ms, long long max_ms) {
  long long ms = 0;
  std::string error;
  if (!parse_duration(text, min_ms, max_ms, ms, error)) throw UsageError(std::string(what) + " " + error);
  return ms;
}

void Arguments::expect(std::size_t min, std::size_t max) const {
  if (words_.size() < min) throw UsageError("missing arguments: " + usage_);
  // With max words allowed, index max is the first surplus one.
  if (words_.size() > max) throw UsageError("too many arguments: '" + words_[max] + "'");
}

long long Arguments::number(std::size_t i, const char* what, long long min, long long max) const {
  long long value = 0;
  std::string error;
  if (!parse_number(at(i), min, max, value, error)) throw UsageError(std::string(what) + " " + error);
  return value;
}

int Arguments::choice(std::size_t i, const char* what, std::initializer_list<const char*> choices) const {
  return choice(i, what, std::vector<std::string>(choices.begin(), choices.end()));
}

int Arguments::choice(std::size_t i, const char* what, const std::vector<std::string>& choices) const {
  int n = 0;
  std::string list;
  for (const std::string& c : choices) {
    // The match is exact, including case. The position in the list is the result, so the order of
    // the choices carries meaning for the caller.
    if (at(i) == c) return n;
    list += (n ? ", " : "") + c;
    ++n;
  }
  throw UsageError(std::string(what) + " must be one of " + list + ", not '" + at(i) + "'");
}

std::map<std::string, std::string> Arguments::options(std::size_t first,
                                                     std::initializer_list<const char*> names) const {
  std::map<std::string, std::string> found;
  for (std::size_t i = first; i < words_.size(); i += 2) {
    const int option = choice(i, "option", names);
    const std::string name = *(names.begin() + option);
    if (i + 1 >= words_.size()) throw UsageError(name + " needs a value");
    // emplace leaves an existing entry alone and reports false, which is how a repeated name is
    // noticed.
    if (!found.emplace(name, words_[i + 1]).second) throw UsageError(name + " is given twice");
  }
  return found;
}

TimeOfDay Arguments::time_of_day(std::size_t i) const {
  const std::string& time = at(i);
  const auto colon = time.find(':');
  if (colon == std::string::npos) throw UsageError("time must be HH:MM, not '" + time + "'");
  long long hour = 0;
  long long minute = 0;
  std::string error;
  if (!parse_number(std::string_view(time).substr(0, colon), 0, 23, hour, error)) throw UsageError("hour " + error);
  // Everything after the first colon must be the minute: "12:" fails as empty text, and "12:30:15"
  // fails at its second colon.
  if (!parse_number(std::string_view(time).substr(colon + 1), 0, 59, minute, error)) throw UsageError("minute " + error);
  return {static_cast<int>(hour), static_cast<int>(minute)};
}

}  // namespace quarnelctl
