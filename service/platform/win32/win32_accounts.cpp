#include "win32_accounts.hpp"

// after windows.h
#include <sddl.h>

#include "win32_text.hpp"

namespace quarneld::win32 {

std::vector<BYTE> token_user(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) buffer.clear();
  return buffer;
}

std::vector<BYTE> own_user() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::vector<BYTE> user = token_user(token);
  CloseHandle(token);
  return user;
}

std::wstring sid_text(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return L"?";
  std::wstring s(text);
  LocalFree(text);
  return s;
}

std::wstring own_sid() {
  const std::vector<BYTE> user = own_user();
  return user.empty() ? std::wstring() : sid_text(reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid);
}

std::string account_name(PSID sid) {
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use{};
  if (LookupAccountSidW(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
    return utf8(domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name));
  }
  return utf8(sid_text(sid));
}

}  // namespace quarneld::win32
