/*
 * Decides whether an already opened file may serve as the board, returning an empty string to
 * accept it or the reason for refusing. The checks take the open handle or descriptor, not the
 * path, so the file examined is the one the caller then maps. On Windows the caller first reads
 * its own identity, creates the file with a descriptor built from it, and passes the same identity
 * to the ownership check.
 */
#include "board_file_checks.h"

#include <cstdio>
#include <cstring>

#if defined(_WIN32)
#include <aclapi.h>
#include <sddl.h>

#include <utility>
#else
#include <unistd.h>
#endif

namespace vboard {

#if defined(_WIN32)
OwnIdentity own_identity() {
  // A failed query leaves its buffer empty; sid_of then returns null, and that identity matches no
  // owner.
  OwnIdentity id;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return id;
  // Both are needed because new files get the token's owner, which can differ from its user, as
  // for an elevated administrator.
  for (const auto& [kind, into] : {std::pair{TokenUser, &id.user}, std::pair{TokenOwner, &id.owner}}) {
    DWORD n = 0;
    // This call only asks for the size in n.
    GetTokenInformation(token, kind, nullptr, 0, &n);
    into->resize(n);
    if (n == 0 || !GetTokenInformation(token, kind, into->data(), n, &n)) into->clear();
  }
  CloseHandle(token);
  return id;
}

PSID sid_of(const std::vector<unsigned char>& token_information) {
  // TOKEN_USER and TOKEN_OWNER both begin with the SID's pointer.
  if (token_information.size() < sizeof(PSID)) return nullptr;
  // The SID lies inside the vector's buffer, so the result is valid only while that vector lives
  // unchanged.
  PSID sid = nullptr;
  std::memcpy(&sid, token_information.data(), sizeof sid);
  return sid;
}

OwnerOnly::OwnerOnly(PSID user) {
  LPWSTR text = nullptr;
  if (user == nullptr || !ConvertSidToStringSidW(user, &text)) return;
  // P blocks entries inherited from the folder, leaving one that grants read and write. For
  // S-1-5-18 the text is D:P(A;;FRFW;;;S-1-5-18).
  const std::wstring sddl = std::wstring(L"D:P(A;;FRFW;;;") + text + L")";
  LocalFree(text);
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                           &descriptor, nullptr)) {
    // The attributes only point to the descriptor, so this object must outlive the CreateFileW
    // call.
    attributes.lpSecurityDescriptor = descriptor;
  }
}

OwnerOnly::~OwnerOnly() {
  if (descriptor != nullptr) LocalFree(descriptor);
}

// The default lies in the user's temporary folder, but QUARNEL_VBOARD_FILE may name
// any place.
std::string refusal(HANDLE file, const OwnIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    return "cannot look at it (error " + std::to_string(GetLastError()) + ")";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "refused: it is a reparse point (a link to another place), not a plain file";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "refused: it is a folder";
  if (info.nNumberOfLinks != 1) {
    return "refused: it has " + std::to_string(info.nNumberOfLinks) +
           " hard links; a board file must have one name only (delete it, or use another file)";
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return "refused: cannot tell its owner";
  }
  const PSID user = sid_of(id.user);
  const PSID own_owner = sid_of(id.owner);
  const bool ours = owner != nullptr && ((user != nullptr && EqualSid(owner, user)) ||
                                         (own_owner != nullptr && EqualSid(owner, own_owner)));
  // The owner SID points into this descriptor, so it is freed only after the comparison.
  LocalFree(descriptor);
  if (!ours) return "refused: another user owns it (delete it, or use another file)";
  return {};
}
#else
std::string refusal(int fd, struct stat& info) {
  // The caller reads the file's size from info afterwards.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    return "it is not a regular file of this user";
  }
  if (info.st_nlink != 1) {
    // Another name of the same file may lie in a folder where others can reach it.
    return "refused: it has " + std::to_string(info.st_nlink) +
           " hard links; a board file must have one name only (delete it, or use "
           "another file)";
  }
  // Mode 0644 leaves 044 here and is refused; 0600 leaves 0.
  if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return std::string("refused: its mode ") + mode +
           " lets other users reach it; a board file must be readable and writable by "
           "its owner alone (chmod 600 it, or delete it)";
  }
  return {};
}
#endif

}  // namespace vboard
