/*
 * Creates small files and folders whose rights the caller chooses. On Windows the access list is
 * built first, from the account in the process token, and handed over as the file is created; on
 * POSIX the text is written and the mode set afterwards. Both ways remove an existing file first,
 * so its old rights do not carry over.
 */
#include "private_file.hpp"

#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <vector>
#else
#include <sys/stat.h>

#include <fstream>
#endif

namespace quarnel::test {

void write_private_file(const std::filesystem::path& file, const std::string& text, bool only_mine) {
#if defined(_WIN32)
  HANDLE token = nullptr;
  // TOKEN_USER points to a SID stored in the same buffer, so there must be room for both: at most
  // 16 + 68 bytes in a 64-bit build.
  std::vector<BYTE> user(256);
  DWORD size = 0;
  wchar_t* self = nullptr;
  const bool known = OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) &&
                     GetTokenInformation(token, TokenUser, user.data(), static_cast<DWORD>(user.size()), &size) &&
                     ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &self);
  if (token != nullptr) CloseHandle(token);
  if (!known) throw std::runtime_error("cannot tell this process's account");
  std::wstring sddl = L"D:P(A;;FA;;;SY)(A;;FA;;;" + std::wstring(self) + L")";
  LocalFree(self);
  if (!only_mine) sddl += L"(A;;FR;;;WD)";
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sa.lpSecurityDescriptor,
                                                            nullptr)) {
    throw std::runtime_error("cannot make a security descriptor");
  }
  // The security attributes count only for a file being created, and CREATE_NEW fails if one is
  // still there. The result is not checked: a missing file is fine, and a file that could not be
  // deleted makes CreateFileW fail.
  DeleteFileW(file.c_str());
  const HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, &sa, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  LocalFree(sa.lpSecurityDescriptor);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + file.string());
  DWORD written = 0;
  const BOOL ok = WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(h);
  if (!ok || written != text.size()) throw std::runtime_error("cannot write " + file.string());
#else
  std::filesystem::remove(file);
  {
    std::ofstream out(file, std::ios::binary);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + file.string());
  }
  // Unlike a mode given at creation, chmod is not cut down by the umask.
  if (::chmod(file.c_str(), only_mine ? 0600 : 0644) != 0) throw std::runtime_error("cannot chmod " + file.string());
#endif
}

void make_private_folder(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
#if !defined(_WIN32)
  if (::chmod(folder.c_str(), 0700) != 0) throw std::runtime_error("cannot chmod " + folder.string());
#endif
}

}  // namespace quarnel::test
