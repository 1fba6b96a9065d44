// Windows accounts as the service names them: this process's own, a token's, and the
// name of a SID for messages.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace quarneld::win32 {

// The TOKEN_USER of a token (the buffer it is in), empty when it cannot be read.
std::vector<BYTE> token_user(HANDLE token);
// The TOKEN_USER of this process.
std::vector<BYTE> own_user();
// A SID as text ("S-1-5-18"); "?" when it cannot be converted.
std::wstring sid_text(PSID sid);
// This process's account as SID text; empty when it cannot be read.
std::wstring own_sid();
// "DOMAIN\name" of a SID, or its text when the account has no name.
std::string account_name(PSID sid);

}  // namespace quarneld::win32
