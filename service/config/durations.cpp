#include "durations.hpp"

#include <charconv>
#include <cstdint>
#include <limits>

namespace quarneld {

std::optional<Ms> parse_duration(std::string_view text) {
  struct Unit {
    std::string_view name;
    std::int64_t ms;
  };
  constexpr Unit kUnits[] = {{"ms", 1}, {"s", 1000}, {"min", 60'000}, {"h", 3'600'000}};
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
  for (const Unit& u : kUnits) {
    if (unit == u.name) {
      if (n > std::numeric_limits<Ms::rep>::max() / u.ms) {
        return std::nullopt;
      }
      return Ms{n * u.ms};
    }
  }
  return std::nullopt;
}

std::string format_duration(Ms d) {
  const std::int64_t ms = d.count();
  if (ms == 0) {
    return "0s";
  }
  struct Unit {
    std::int64_t ms;
    std::string_view name;
  };
  for (const Unit& u : {Unit{3'600'000, "h"}, Unit{60'000, "min"}, Unit{1000, "s"}}) {
    if (ms % u.ms == 0) {
      return std::to_string(ms / u.ms) + std::string(u.name);
    }
  }
  return std::to_string(ms) + "ms";
}

}  // namespace quarneld
