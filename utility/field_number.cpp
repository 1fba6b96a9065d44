/*
 * Parses a text field by hand into one byte, in the order cut, skip spaces, sign, digits, clamp,
 * mask.
 */
#include "field_number.hpp"

#include <cstdint>
#include <limits>

namespace quarnel::utility {
namespace {

constexpr std::size_t kSignificantCharacters = 31;

bool is_space(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

}  // namespace

std::uint8_t field_number(std::wstring_view text) {
  text = text.substr(0, kSignificantCharacters);
  std::size_t i = 0;
  while (i < text.size() && is_space(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  // Accumulate the magnitude, stopping the growth once it is past every 32-bit value:
  // 31 characters of digits would overflow any integer type.
  constexpr std::int64_t kLimit = std::int64_t{std::numeric_limits<std::int32_t>::max()} + 1;
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    // Past the limit, digits are still consumed but no longer added, so the magnitude stays below
    // 2^35. "4294967296" stops growing at its last digit, is clamped to 2147483647 and gives 255.
    if (magnitude <= kLimit) magnitude = magnitude * 10 + (text[i] - L'0');
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value > std::numeric_limits<std::int32_t>::max()) value = std::numeric_limits<std::int32_t>::max();
  if (value < std::numeric_limits<std::int32_t>::min()) value = std::numeric_limits<std::int32_t>::min();
  // Going through unsigned makes the low byte of a negative value well defined: -2 becomes
  // 0xFFFFFFFE and gives 254.
  return static_cast<std::uint8_t>(static_cast<std::uint32_t>(value) & 0xFFu);
}

}  // namespace quarnel::utility
