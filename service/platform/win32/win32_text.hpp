// Text at the edges of the Windows API: the service keeps UTF-8 inside and converts
// where it calls the system.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "command_line.hpp"

namespace quarneld::win32 {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
// The system's text for an error code, on one line ("Access is denied.").
std::string error_text(DWORD code);
using quarnel::quote_argument;

}  // namespace quarneld::win32
