// Who may change a file or folder the service trusts (its configuration, its store's
// folder, its program folder, the fleet's secrets), from the owner and the access list
// of the object as Windows keeps them. Kept apart from the system's calls, so that
// every case of an access list can be judged the same way on any computer.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarneld::rights {

// Access bits as Windows writes them in an access list's entries.
inline constexpr std::uint32_t kReadData = 0x1;      // FILE_READ_DATA, FILE_LIST_DIRECTORY
inline constexpr std::uint32_t kWriteData = 0x2;     // FILE_WRITE_DATA, FILE_ADD_FILE
inline constexpr std::uint32_t kAppendData = 0x4;    // FILE_APPEND_DATA, FILE_ADD_SUBDIRECTORY
inline constexpr std::uint32_t kDeleteChild = 0x40;  // FILE_DELETE_CHILD
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kWriteDac = 0x40000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kGenericAll = 0x10000000;
inline constexpr std::uint32_t kGenericExecute = 0x20000000;
inline constexpr std::uint32_t kGenericWrite = 0x40000000;
inline constexpr std::uint32_t kGenericRead = 0x80000000;
// Entry flags.
inline constexpr std::uint8_t kObjectInherit = 0x1;
inline constexpr std::uint8_t kContainerInherit = 0x2;
inline constexpr std::uint8_t kInheritOnly = 0x8;

// Accounts by their SID text.
inline constexpr std::string_view kSystem = "S-1-5-18";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kTrustedInstaller =
    "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
inline constexpr std::string_view kEveryone = "S-1-1-0";
inline constexpr std::string_view kCreatorOwner = "S-1-3-0";
inline constexpr std::string_view kOwnerRights = "S-1-3-4";

struct Entry {
  bool allow = true;  // else a deny entry
  std::string sid;
  std::uint32_t mask = 0;
  std::uint8_t flags = 0;
};

struct Security {
  std::string owner;         // SID text
  bool has_list = true;      // false: no access list at all, which lets everyone do anything
  std::vector<Entry> list;  // in the order the system reads them
};

enum class Kind {
  kFile,    // nobody else may change it, replace it or its rights
  kFolder,  // nor add, delete or replace what is in it, nor own what the service makes there
  kSecret,  // a file nobody else may read either
};

// The accounts allowed to own and change what the service trusts: SYSTEM, the
// Administrators, TrustedInstaller (the system's own installer) and `own` (the account
// the service runs as, when it is another).
std::vector<std::string> trusted_accounts(std::string_view own);

// `name` gives an account's name for a SID ("BUILTIN\Users"). What is wrong with the
// object at `path`, with the way to mend it, or nullopt. Sound rather than exact: a
// deny entry counts only for its own account and Everyone, and only before the grant
// it takes from; entries a folder passes on to what is made in it count as grants.
std::optional<std::string> problem(const Security& security, Kind kind, const std::vector<std::string>& trusted,
                                   std::string_view path, const std::function<std::string(const std::string&)>& name);

}  // namespace quarneld::rights
