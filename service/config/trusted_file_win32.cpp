#include "trusted_file.hpp"

// after windows.h
#include <aclapi.h>
#include <sddl.h>

#include "win32_accounts.hpp"
#include "win32_text.hpp"

namespace quarneld::win32 {
namespace {

std::string sid_string(PSID sid) { return utf8(sid_text(sid)); }

std::string name_of(const std::string& sid_text) {
  PSID sid = nullptr;
  if (!ConvertStringSidToSidW(wide(sid_text).c_str(), &sid)) return sid_text;
  std::string name = account_name(sid);
  LocalFree(sid);
  return name;
}

}  // namespace

std::optional<rights::Security> security_of(HANDLE object, std::string& error) {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   &owner, nullptr, &dacl, nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) {
    error = "its rights cannot be read: " + error_text(rc);
    return std::nullopt;
  }
  rights::Security security;
  security.owner = owner != nullptr ? sid_string(owner) : std::string("?");
  security.has_list = dacl != nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    rights::Entry e;
    // Every kind of entry has its access mask after the header; the plain and
    // conditional ones their SID after that.
    const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
    e.mask = ace->Mask;
    e.flags = header->AceFlags;
    // A conditional grant may grant; a conditional deny is not counted on. Audit and
    // label entries grant nothing. An object grant (not made for files) is counted as
    // a grant to someone unknown.
    switch (header->AceType) {
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE:
        e.sid = sid_string(const_cast<DWORD*>(&ace->SidStart));
        break;
      case ACCESS_DENIED_ACE_TYPE:
        e.allow = false;
        e.sid = sid_string(const_cast<DWORD*>(&ace->SidStart));
        break;
      case ACCESS_ALLOWED_OBJECT_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE:
        e.sid = "an object entry (" + std::to_string(i + 1) + ")";
        break;
      default:
        continue;
    }
    security.list.push_back(std::move(e));
  }
  LocalFree(descriptor);
  return security;
}

std::optional<std::string> trust_problem(HANDLE object, rights::Kind kind, const std::filesystem::path& path) {
  std::string error;
  const std::optional<rights::Security> security = security_of(object, error);
  if (!security) return error;
  return rights::problem(*security, kind, rights::trusted_accounts(utf8(own_sid())), utf8(path.wstring()), name_of);
}

std::optional<std::string> trust_problem(const std::filesystem::path& path, rights::Kind kind) {
  // Backup semantics open folders too; READ_CONTROL reads the owner and the rights.
  const HANDLE h = CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return error_text(GetLastError());
  auto problem = trust_problem(h, kind, path);
  CloseHandle(h);
  return problem;
}

}  // namespace quarneld::win32
