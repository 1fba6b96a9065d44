// Durations as the kit's programs write them: a whole number and one unit, "250ms",
// "30s", "5min", "2h". quarneld's configuration and messages and quarnelctl's options
// and output all read and write this one form.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace quarnel {

namespace duration_units {
struct Unit {
  std::string_view name;
  std::int64_t ms;
};
// Largest first: the formatter takes the first that divides the duration exactly.
inline constexpr Unit kUnits[] = {{"h", 3'600'000}, {"min", 60'000}, {"s", 1000}, {"ms", 1}};
}  // namespace duration_units

// "250ms", "30s", "5min", "2h" -> milliseconds: decimal digits then the unit, nothing
// before, between or after; nullopt for anything else or a time beyond milliseconds'
// range.
inline std::optional<std::chrono::milliseconds> parse_duration(std::string_view text) {
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
    ++digits;
  }
  if (digits == 0) {
    return std::nullopt;
  }
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, n);
  if (ec != std::errc{} || end != text.data() + digits) {
    return std::nullopt;
  }
  const std::string_view unit = text.substr(digits);
  for (const duration_units::Unit& u : duration_units::kUnits) {
    if (unit == u.name) {
      if (n > std::numeric_limits<std::chrono::milliseconds::rep>::max() / u.ms) {
        return std::nullopt;
      }
      return std::chrono::milliseconds{n * u.ms};
    }
  }
  return std::nullopt;
}

// The shortest exact text of a duration, in the largest unit that divides it:
// 90000ms -> "90s", 300000ms -> "5min", 272000ms -> "272s", 0 -> "0s". It reads back
// through parse_duration to the same time.
inline std::string format_duration(std::chrono::milliseconds d) {
  const std::int64_t ms = d.count();
  if (ms == 0) {
    return "0s";
  }
  for (const duration_units::Unit& u : duration_units::kUnits) {
    if (ms % u.ms == 0) {
      return std::to_string(ms / u.ms) + std::string(u.name);
    }
  }
  return std::to_string(ms) + "ms";  // not reached: every count divides by 1 ms
}

}  // namespace quarnel
