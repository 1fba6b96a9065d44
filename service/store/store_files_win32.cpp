// The store's folder and file on Windows: created with a protected DACL of their own
// (SYSTEM, Administrators and the service's account), since the folders under
// ProgramData pass read access on to every user. SQLite's journal and WAL files
// inherit the folder's rights.
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <string>
#include <vector>

#include "event_store.hpp"
#include "store_files.hpp"
#include "win32_accounts.hpp"
#include "win32_text.hpp"

namespace quarneld {
namespace {

std::string text(const std::filesystem::path& path) { return win32::utf8(path.wstring()); }

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what, const std::string& cause) {
  throw StoreError("event store " + text(file) + ": " + what + ": " + cause);
}

// Full control for SYSTEM, Administrators and this account, nothing for anyone else;
// `inherit` passes it on to what is made inside a folder.
class PrivateSecurity {
 public:
  explicit PrivateSecurity(bool inherit) {
    const std::wstring flags = inherit ? L"OICI" : L"";
    std::wstring sddl = L"D:P(A;" + flags + L";FA;;;SY)(A;" + flags + L";FA;;;BA)";
    if (const std::wstring self = win32::own_sid(); !self.empty()) sddl += L"(A;" + flags + L";FA;;;" + self + L")";
    ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd_, nullptr);
    attributes_.lpSecurityDescriptor = sd_;
  }
  ~PrivateSecurity() { LocalFree(sd_); }
  PrivateSecurity(const PrivateSecurity&) = delete;
  PrivateSecurity& operator=(const PrivateSecurity&) = delete;
  SECURITY_ATTRIBUTES* attributes() { return sd_ != nullptr ? &attributes_ : nullptr; }

 private:
  PSECURITY_DESCRIPTOR sd_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
};

// The folders that are missing, outermost first.
void make_folders(const std::filesystem::path& file, const std::filesystem::path& folder, PrivateSecurity& security) {
  if (folder.empty() || folder == folder.root_path()) return;
  const DWORD attributes = GetFileAttributesW(folder.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES) {
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
      fail(file, "cannot create the folder " + text(folder), "a file of that name is in its place");
    }
    return;
  }
  make_folders(file, folder.parent_path(), security);
  if (!CreateDirectoryW(folder.c_str(), security.attributes()) && GetLastError() != ERROR_ALREADY_EXISTS) {
    fail(file, "cannot create the folder " + text(folder), win32::error_text(GetLastError()));
  }
}

}  // namespace

void prepare_store_location(const std::filesystem::path& file) {
  PrivateSecurity folder_security(true);
  make_folders(file, file.parent_path(), folder_security);
  PrivateSecurity file_security(false);
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, file_security.attributes(), CREATE_NEW,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    CloseHandle(h);
  } else if (GetLastError() != ERROR_FILE_EXISTS) {
    fail(file, "cannot create the file", win32::error_text(GetLastError()));
  }
  // Whatever is there already is SQLite's to open or refuse, in its own words.
}

void move_store_file(const std::filesystem::path& file, const std::filesystem::path& from,
                     const std::filesystem::path& to) {
  // Never over an existing file; done on the disk before the fresh store is made.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) {
    fail(file, "cannot move " + text(from) + " aside", win32::error_text(GetLastError()));
  }
}

}  // namespace quarneld
