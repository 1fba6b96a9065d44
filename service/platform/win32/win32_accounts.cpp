/*
 * Reads accounts out of Windows access tokens and turns SIDs into text. token_user fetches the raw
 * TOKEN_USER, on which the lookups for this process and for another one build. service_sid needs
 * no token: it computes the SID from the name alone. Failures come back as an empty value, "?" or
 * nothing, not as exceptions, so callers have to test for them.
 */
#include "win32_accounts.hpp"

// after windows.h
#include <sddl.h>
#include <wincrypt.h>

#include <cstdint>
#include <cstring>

#include "win32_text.hpp"

namespace quarneld::win32 {

std::vector<BYTE> token_user(HANDLE token) {
  DWORD size = 0;
  // The first call has no buffer and is there only to learn the size. The TOKEN_USER holds a
  // pointer to a SID that lies in the same buffer, so the returned vector must outlive every use
  // of User.Sid, and a copy of it would still point into the first one.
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
  // The system allocated the text, so it is freed with LocalFree once copied.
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
    // On success the sizes no longer count the terminating null, so a domain_size of 0 means that
    // there is no domain to put in front.
    return utf8(domain_size > 0 ? std::wstring(domain) + L"\\" + name : std::wstring(name));
  }
  return utf8(sid_text(sid));
}

std::wstring service_sid(std::wstring_view name) {
  std::wstring upper(name.size(), L'\0');
  // The hash is taken over the capitals, so names that differ only in case give one SID. An empty
  // name skips the call, which fails for a length of 0.
  if (!name.empty() && LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, name.data(), static_cast<int>(name.size()),
                                     upper.data(), static_cast<int>(upper.size()), nullptr, nullptr, 0) == 0) {
    return {};
  }
  HCRYPTPROV provider = 0;
  // CRYPT_VERIFYCONTEXT opens the provider without a stored key container; hashing needs no keys.
  if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return {};
  HCRYPTHASH hash = 0;
  BYTE digest[20];
  DWORD size = sizeof digest;
  // The chain stops at the first failure, so hash may still be 0 below. The digest is read only
  // when all 20 bytes were delivered.
  const bool made = CryptCreateHash(provider, CALG_SHA1, 0, 0, &hash) &&
                    CryptHashData(hash, reinterpret_cast<const BYTE*>(upper.data()),
                                  static_cast<DWORD>(upper.size() * sizeof(wchar_t)), 0) &&
                    CryptGetHashParam(hash, HP_HASHVAL, digest, &size, 0) && size == sizeof digest;
  if (hash != 0) CryptDestroyHash(hash);
  CryptReleaseContext(provider, 0);
  if (!made) return {};
  std::wstring sid = L"S-1-5-80";
  for (int i = 0; i < 5; ++i) {
    std::uint32_t part = 0;
    // Four bytes a part: 01 02 00 00 becomes 513, appended as "-513".
    std::memcpy(&part, digest + 4 * i, sizeof part);  // little-endian, as Windows reads it
    sid += L"-" + std::to_wstring(part);
  }
  return sid;
}

namespace {

bool administrators_enabled(HANDLE token) {
  DWORD size = 0;
  GetTokenInformation(token, TokenGroups, nullptr, 0, &size);
  if (size == 0) return false;
  std::vector<BYTE> buffer(size);
  if (!GetTokenInformation(token, TokenGroups, buffer.data(), size, &size)) return false;
  BYTE admins[SECURITY_MAX_SID_SIZE];
  DWORD admins_size = sizeof admins;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, admins, &admins_size)) return false;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    const SID_AND_ATTRIBUTES& g = groups->Groups[i];
    // Membership alone is not enough. In the token of an administrator who is not elevated, the
    // group is present for denying only, which counts as no administrator here.
    if (EqualSid(g.Sid, admins) && (g.Attributes & SE_GROUP_ENABLED) != 0 &&
        (g.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::optional<ProcessAccount> process_account(DWORD pid) {
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (process == nullptr) return std::nullopt;
  HANDLE token = nullptr;
  const BOOL opened = OpenProcessToken(process, TOKEN_QUERY, &token);
  // The token has a handle of its own, so the process can be closed first.
  CloseHandle(process);
  if (!opened) return std::nullopt;
  const std::vector<BYTE> user = token_user(token);
  std::optional<ProcessAccount> account;
  if (!user.empty()) {
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    account = ProcessAccount{sid_text(sid), account_name(sid), administrators_enabled(token)};
  }
  CloseHandle(token);
  return account;
}

}  // namespace quarneld::win32
