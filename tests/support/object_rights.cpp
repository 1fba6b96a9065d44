/*
 * Reads a kernel object's access list into SID strings and masks, and replaces a file's access
 * list from SDDL text. In both functions the DACL pointer points into a security descriptor that
 * Windows allocated, so the descriptor is freed only after the last use of the DACL.
 */
#include "object_rights.hpp"

#if defined(_WIN32)
// after windows.h
#include <aclapi.h>
#include <sddl.h>

namespace quarnel::test {

std::vector<std::pair<std::wstring, ACCESS_MASK>> allowed_aces(HANDLE object) {
  std::vector<std::pair<std::wstring, ACCESS_MASK>> aces;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return aces;
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) continue;
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    // ACCESS_ALLOWED_ACE describes the layout of this entry type, so deny entries and others are
    // left out.
    if (allowed->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    wchar_t* sid = nullptr;
    ConvertSidToStringSidW(const_cast<DWORD*>(&allowed->SidStart), &sid);
    // A SID that cannot be turned into text still gives an entry, with its mask, under "?".
    aces.emplace_back(sid != nullptr ? sid : L"?", allowed->Mask);
    LocalFree(sid);
  }
  LocalFree(sd);
  return aces;
}

bool set_file_rights(const std::filesystem::path& path, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return false;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  // Only the DACL is named here, so owner and group stay as they are.
  const DWORD rc = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                         DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                         nullptr, dacl, nullptr);
  LocalFree(sd);
  return rc == ERROR_SUCCESS;
}

}  // namespace quarnel::test
#endif
