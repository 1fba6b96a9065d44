// Windows command lines: a program receives one string and its C runtime splits it
// into arguments again. What the kit's programs and their tests start on Windows is
// quoted here, once. Header only, and free of Windows headers.
#pragma once

#include <string>

namespace quarnel {

// One argument as the C runtime's command-line parser reads it back: quoted when it
// holds blanks or quotes (or is empty); backslashes are literal except in front of a
// quote, where each one doubles, as do those before the closing quote.
inline std::wstring quote_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  std::wstring q = L"\"";
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    q.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    q += c;
  }
  q.append(2 * backslashes, L'\\');
  return q + L"\"";
}

}  // namespace quarnel
