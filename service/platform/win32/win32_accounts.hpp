// Windows accounts as the service names them: this process's own, a token's, and the
// name of a SID for messages.
#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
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

// The SID of a service's virtual account, NT SERVICE\<name>, as Windows makes it from
// the name (S-1-5-80- and the SHA-1 of the name in capitals, UTF-16LE, as five
// 32-bit numbers): known without asking, also where the service is not installed.
// Empty when the hash cannot be made.
std::wstring service_sid(std::wstring_view name);

// A process's account as its token tells it.
struct ProcessAccount {
  std::wstring sid;            // as text
  std::string name;            // "DOMAIN\name"
  bool administrator = false;  // the Administrators group is enabled (elevated)
};
// Nothing when the process or its token cannot be opened (another user's process,
// for a user who is no administrator).
std::optional<ProcessAccount> process_account(DWORD pid);

}  // namespace quarneld::win32
