// Text at the edges of the Windows API: the service keeps UTF-8 inside and converts
// where it calls the system.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

namespace quarneld::win32 {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
// The system's text for an error code, on one line ("Access is denied.").
std::string error_text(DWORD code);
// One argument of a command line, quoted so that the C runtime's parser (and the
// service manager's) reads it back as given.
std::wstring quote_argument(const std::wstring& arg);

}  // namespace quarneld::win32
