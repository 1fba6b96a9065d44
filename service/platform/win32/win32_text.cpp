/*
 * Converts between UTF-8 and the UTF-16 of the Windows API, and words system errors. Both
 * conversions call the system twice, first for the length and then for the text, and give an empty
 * string when the first call fails.
 */
#include "win32_text.hpp"

namespace quarneld::win32 {

std::wstring wide(std::string_view utf8) {
  // The system call fails for a length of 0, so empty text is answered here.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring text(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
  return text;
}

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) {
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
  }
  return out;
}

std::string error_text(DWORD code) {
  wchar_t* text = nullptr;
  // The system allocates the buffer, hence the address of the pointer as the target. Inserts stay
  // as they are, since no arguments are passed for them.
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring line(text != nullptr ? std::wstring_view(text, n) : std::wstring_view{});
  if (text != nullptr) LocalFree(text);
  while (!line.empty() && (line.back() == L'\r' || line.back() == L'\n' || line.back() == L' ')) line.pop_back();
  // Code 5 gives "Access is denied. (system error 5)" on an English system; a code without a text
  // gives just its number.
  if (line.empty()) return "system error " + std::to_string(code);
  return utf8(line) + " (system error " + std::to_string(code) + ")";
}

}  // namespace quarneld::win32
