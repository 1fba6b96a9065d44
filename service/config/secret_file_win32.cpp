// Secret files on Windows: read rights only for this program's account, SYSTEM and
// the Administrators. Anyone else the file's DACL lets read it (Users, Everyone, a
// DACL that is missing altogether) makes it no secret.
#include <windows.h>
// after windows.h
#include <aclapi.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "quarneld/secret_file.hpp"
#include "win32_accounts.hpp"
#include "win32_text.hpp"

namespace quarneld {
namespace {

std::string text(const std::filesystem::path& path) { return win32::utf8(path.wstring()); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (h_ != INVALID_HANDLE_VALUE && h_ != nullptr) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }

 private:
  HANDLE h_;
};

HANDLE open_for_reading(const std::filesystem::path& file) {
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

std::optional<std::string> open_problem(const Handle& h) {
  if (!h.ok()) return win32::error_text(GetLastError());
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return std::string("it is not a file");
  return std::nullopt;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return IsWellKnownSid(sid, type) != FALSE; }

}  // namespace

std::optional<std::string> readable_file_problem(const std::filesystem::path& file) {
  const Handle h(open_for_reading(file));
  return open_problem(h);
}

std::optional<std::string> secret_file_problem(const std::filesystem::path& file) {
  const Handle h(open_for_reading(file));
  if (auto problem = open_problem(h)) return problem;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(h.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                   nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return "its rights cannot be read: " + win32::error_text(rc);
  std::optional<std::string> problem;
  if (dacl == nullptr) {
    problem = "it has no access list, so everyone may read it";
  } else {
    const std::vector<BYTE> self = win32::own_user();
    const PSID self_sid = self.empty() ? nullptr : reinterpret_cast<const TOKEN_USER*>(self.data())->User.Sid;
    constexpr ACCESS_MASK kRead = FILE_READ_DATA | GENERIC_READ | GENERIC_ALL | MAXIMUM_ALLOWED;
    for (DWORD i = 0; i < dacl->AceCount && !problem; ++i) {
      void* entry = nullptr;
      if (!GetAce(dacl, i, &entry)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(entry);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
      if ((ace->Mask & kRead) == 0) continue;
      const PSID sid = const_cast<DWORD*>(&ace->SidStart);
      if (is_well_known(sid, WinLocalSystemSid) || is_well_known(sid, WinBuiltinAdministratorsSid) ||
          (self_sid != nullptr && EqualSid(sid, self_sid))) {
        continue;
      }
      problem = win32::account_name(sid) +
                " may read it: give read rights to SYSTEM, the Administrators and the service's account only";
    }
  }
  LocalFree(descriptor);
  return problem;
}

std::string read_secret(const std::filesystem::path& file) {
  const Handle h(open_for_reading(file));
  if (!h.ok()) throw std::runtime_error("cannot read " + text(file) + ": " + win32::error_text(GetLastError()));
  std::string out;
  char chunk[512];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h.get(), chunk, sizeof chunk, &n, nullptr)) {
      throw std::runtime_error("cannot read " + text(file) + ": " + win32::error_text(GetLastError()));
    }
    if (n == 0) break;
    out.append(chunk, n);
    if (out.size() > 64 * 1024) throw std::runtime_error("cannot read " + text(file) + ": longer than 64 KiB");
  }
  SecureZeroMemory(chunk, sizeof chunk);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

}  // namespace quarneld
