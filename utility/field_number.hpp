// The field number: how the utility turns the text of a text field (the wake-up hour
// and minute) into the one byte it passes to the board I/O library.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarnel::utility {

// At most the first 31 characters count. Leading white space is skipped, then one
// optional '+' or '-', then decimal digits up to the first other character; no digits
// give 0. The value is clamped to the signed 32-bit range and its low 8 bits are
// kept, so "300" gives 44 and "-1" gives 255. Nothing is rejected or reported.
std::uint8_t field_number(std::wstring_view text);

}  // namespace quarnel::utility
