// Who may reach the board's file. Whoever can write it can change any byte of the
// board, and the default file lies in a folder every user can write to, so a new
// file is made its user's alone and an existing one is taken only when it is a plain
// file with one name that this user alone owns and reaches.
#pragma once

#include <string>

#if defined(_WIN32)
#include <windows.h>

#include <vector>
#else
#include <sys/stat.h>
#endif

namespace vboard {

#if defined(_WIN32)
// The user this process runs as, and the owner it gives the objects it creates (the
// Administrators group for an elevated administrator).
struct OwnIdentity {
  std::vector<unsigned char> user;
  std::vector<unsigned char> owner;
};

OwnIdentity own_identity();

// The SID at the start of a TOKEN_USER or TOKEN_OWNER, or nullptr.
PSID sid_of(const std::vector<unsigned char>& token_information);

// A new board file grants this user alone read and write access. Wine maps that to
// the Unix owner and group (0640 under the usual umask), which a native process
// refuses: where both share a board, a native process should create the file.
struct OwnerOnly {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;

  explicit OwnerOnly(PSID user);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
};

// Why the opened file may not hold the board, or empty when it may: only a plain file
// with one name that this user owns.
std::string refusal(HANDLE file, const OwnIdentity& id);
#else
// Why the open file `fd` may not hold the board, or empty when it may: only a regular
// file with one name that this user owns and no other user reaches. Fills `info`.
std::string refusal(int fd, struct stat& info);
#endif

}  // namespace vboard
