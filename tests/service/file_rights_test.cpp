// Who may change what the service trusts, judged from an owner and an access list as
// Windows keeps them: the cases of access lists wine cannot make (it keeps a file's
// rights as its Unix mode), each with the problem it must give or none.
#include "file_rights.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarneld::rights {
namespace {

// Both accounts share every part but the last number, and trusted_accounts is only ever given
// kSelf or kSy here. So a grant to kMallory must count as a stranger's, while the same grant to
// kSelf must not.
const std::string kSelf = "S-1-5-21-1-2-3-1001";
const std::string kMallory = "S-1-5-21-1-2-3-1002";
const std::string kUsers = "S-1-5-32-545";
// Copied into std::string because allow, deny and the map in name take that type.
const std::string kSy(kSystem), kBa(kAdministrators), kWd(kEveryone), kTi(kTrustedInstaller);
const std::string kCo(kCreatorOwner), kOr(kOwnerRights);
constexpr std::uint32_t kFull = 0x1f01ff;
// Must hold no right that changes a file: usual() grants it to kUsers in cases that expect no
// problem. It does include reading, which is why the same list fails for a secret.
constexpr std::uint32_t kReadExecute = 0x1200a9;
// Passed on to both files and folders. Together with kInheritOnly the entry says nothing about the
// folder itself, only about what is made in it.
constexpr std::uint8_t kOiCi = kObjectInherit | kContainerInherit;

// Handed to problem() as its lookup of names, so the expected texts do not depend on the accounts
// of the machine running the tests. An account missing from the map comes back as its SID. The map
// is built at the first call, after the strings above it have been initialized.
std::string name(const std::string& sid) {
  static const std::map<std::string, std::string> names{
      {kSy, "NT AUTHORITY\\SYSTEM"}, {kBa, "BUILTIN\\Administrators"}, {kWd, "Everyone"},
      {kUsers, "BUILTIN\\Users"},    {kSelf, "PC\\svc"},               {kMallory, "PC\\mallory"}};
  const auto it = names.find(sid);
  return it == names.end() ? sid : it->second;
}

// With the default flags of 0 the entry holds for the object itself and is not passed on.
Entry allow(const std::string& sid, std::uint32_t mask, std::uint8_t flags = 0) { return {true, sid, mask, flags}; }
Entry deny(const std::string& sid, std::uint32_t mask, std::uint8_t flags = 0) { return {false, sid, mask, flags}; }

// What an administrator's folder usually has: SYSTEM and the Administrators in full,
// the users reading.
std::vector<Entry> usual(std::vector<Entry> more = {}) {
  std::vector<Entry> list{allow(kSy, kFull), allow(kBa, kFull), allow(kUsers, kReadExecute)};
  // Extra entries go last, and order matters in an access list: a deny counts only against grants
  // that come after it. Cases about a deny therefore write out their whole list instead of adding
  // to this one.
  list.insert(list.end(), more.begin(), more.end());
  return list;
}

// The service always runs as kSelf here, and the path is fixed because it appears in the commands
// that mend a problem.
std::optional<std::string> judge(Kind kind, const Security& security) {
  return problem(security, kind, trusted_accounts(kSelf), "C:\\q\\x", name);
}

// The problem up to the way to mend it.
std::optional<std::string> cause(const std::optional<std::string>& text) {
  // No problem has to stay nullopt rather than become an empty text, since the cases compare with
  // std::nullopt.
  if (!text) return std::nullopt;
  // Without the marker, find gives npos and substr keeps the whole text. The case of a secret
  // others read relies on this: its advice begins with "give read rights" and is compared in full.
  return text->substr(0, text->find(": as an administrator"));
}

// Only the cause is compared here; the commands that mend it have their own test below. Most cases
// add one entry to a list that is otherwise no problem, so that entry alone decides the outcome.
TEST(FileRights, OwnersAndGrantsOfOtherAccountsAreProblems) {
  struct Case {
    const char* what;
    Kind kind;
    Security security;
    // Nullopt means that no problem may be found.
    std::optional<std::string> cause;
  };
  const std::string writes = " may change it (write)";
  // A Security is written as owner, whether there is a list, and its entries. The flag matters
  // when there are no entries: {kBa, true, {}} grants nobody anything and passes, while {kBa,
  // false, {}} leaves the file open to everyone. The same bit can also read differently by kind:
  // kAppendData is "write" on a file but "add files" on a folder.
  const Case cases[] = {
      {"an administrator's file", Kind::kFile, {kBa, true, usual()}, std::nullopt},
      {"SYSTEM's", Kind::kFile, {kSy, true, usual()}, std::nullopt},
      {"the service's own account's", Kind::kFile, {kSelf, true, usual({allow(kSelf, kFull)})}, std::nullopt},
      {"the system's installer's", Kind::kFolder, {kTi, true, usual({allow(kTi, kFull)})}, std::nullopt},
      {"another user's", Kind::kFile, {kMallory, true, usual()},
       "it belongs to PC\\mallory, who may change its rights at any time"},
      {"an empty list: the owner alone", Kind::kFile, {kBa, true, {}}, std::nullopt},
      {"no list at all", Kind::kFile, {kBa, false, {}}, "it has no access list, so everyone may change it"},
      {"Everyone in full", Kind::kFile, {kBa, true, usual({allow(kWd, kFull)})},
       "Everyone may change it (write, delete, change its rights, take it over)"},
      {"generic write", Kind::kFile, {kBa, true, usual({allow(kUsers, kGenericWrite)})}, "BUILTIN\\Users" + writes},
      {"generic all", Kind::kFile, {kBa, true, usual({allow(kMallory, kGenericAll)})},
       "PC\\mallory may change it (write, delete, change its rights, take it over)"},
      {"appending alone", Kind::kFile, {kBa, true, usual({allow(kUsers, kAppendData)})}, "BUILTIN\\Users" + writes},
      {"the rights alone", Kind::kFile, {kBa, true, usual({allow(kUsers, kWriteDac)})},
       "BUILTIN\\Users may change it (change its rights)"},
      {"the owner alone", Kind::kFile, {kBa, true, usual({allow(kUsers, kWriteOwner)})},
       "BUILTIN\\Users may change it (take it over)"},
      {"deleting alone", Kind::kFile, {kBa, true, usual({allow(kUsers, kDelete)})},
       "BUILTIN\\Users may change it (delete)"},
      {"reading a file that is no secret", Kind::kFile, {kBa, true, usual({allow(kWd, kGenericRead)})}, std::nullopt},
      {"a grant only passed on, on a file", Kind::kFile, {kBa, true, usual({allow(kUsers, kFull, kInheritOnly)})},
       std::nullopt},
      {"the same account denied first", Kind::kFile,
       {kBa, true, {deny(kUsers, kWriteData | kAppendData | kDelete | kWriteDac | kWriteOwner), allow(kUsers, kFull)}},
       std::nullopt},
      {"denied after the grant: too late", Kind::kFile, {kBa, true, {allow(kUsers, kFull), deny(kUsers, kFull)}},
       "BUILTIN\\Users may change it (write, delete, change its rights, take it over)"},
      {"Everyone denied first", Kind::kFile, {kBa, true, {deny(kWd, kGenericAll), allow(kUsers, kFull)}},
       std::nullopt},
      {"a group denied: not everyone is in it", Kind::kFile, {kBa, true, {deny(kUsers, kGenericAll), allow(kWd, kFull)}},
       "Everyone may change it (write, delete, change its rights, take it over)"},
      {"a deny that is only passed on", Kind::kFile,
       {kBa, true, {deny(kUsers, kGenericAll, kInheritOnly | kObjectInherit), allow(kUsers, kGenericWrite)}},
       "BUILTIN\\Users" + writes},
      {"creating in a folder", Kind::kFolder, {kBa, true, usual({allow(kUsers, kAppendData, kContainerInherit)})},
       "BUILTIN\\Users may change it (add files)"},
      {"deleting in a folder", Kind::kFolder, {kBa, true, usual({allow(kUsers, kDeleteChild)})},
       "BUILTIN\\Users may change it (delete what is in it)"},
      {"the same bit on a file means nothing", Kind::kFile, {kBa, true, usual({allow(kUsers, kDeleteChild)})},
       std::nullopt},
      {"a folder passing write on to its files", Kind::kFolder,
       {kBa, true, usual({allow(kUsers, kGenericWrite, kInheritOnly | kObjectInherit)})},
       "BUILTIN\\Users is given the right to change what is made in it (write)"},
      {"a folder's deny does not hold in what it passes on", Kind::kFolder,
       {kBa, true, {deny(kUsers, kGenericAll), allow(kUsers, kGenericWrite, kInheritOnly | kOiCi)}},
       "BUILTIN\\Users is given the right to change what is made in it (write)"},
      {"the maker of a file in a folder", Kind::kFolder,
       {kBa, true, usual({allow(kCo, kGenericAll, kInheritOnly | kOiCi)})}, std::nullopt},
      {"the owner's rights", Kind::kFolder, {kBa, true, usual({allow(kOr, kFull)})}, std::nullopt},
      {"a secret others read", Kind::kSecret, {kBa, true, usual()},
       "BUILTIN\\Users may read it: give read rights to SYSTEM, the Administrators and the service's account only"},
      {"a secret others read and write", Kind::kSecret, {kBa, true, {allow(kWd, kReadData | kWriteData)}},
       "Everyone may read and change it (write)"},
      {"a secret of the service's own", Kind::kSecret,
       {kSelf, true, {allow(kSy, kFull), allow(kBa, kFull), allow(kSelf, kFull)}}, std::nullopt},
  };
  for (const Case& c : cases) {
    // EXPECT rather than ASSERT, so one failing case does not hide those after it; c.what tells
    // which one failed.
    EXPECT_EQ(cause(judge(c.kind, c.security)), c.cause) << c.what;
  }
}

// The whole text is compared, since an administrator may paste the command as it stands. Accounts
// are given to icacls as * and the SID, which works whatever language Windows names them in.
// /inheritance:d comes before /remove:g because it turns inherited entries into the file's own,
// and only those can be removed there. For a folder, (OI)(CI) passes the new grants on to its
// contents.
TEST(FileRights, EachProblemSaysHowToMendIt) {
  const struct {
    Kind kind;
    Security security;
    std::string text;
  } cases[] = {
      {Kind::kFile, {kBa, true, usual({allow(kWd, kGenericWrite)})},
       "Everyone may change it (write): as an administrator, icacls \"C:\\q\\x\" /inheritance:d && "
       "icacls \"C:\\q\\x\" /remove:g *S-1-1-0"},
      {Kind::kFile, {kMallory, true, usual()},
       "it belongs to PC\\mallory, who may change its rights at any time: as an administrator, icacls "
       "\"C:\\q\\x\" /setowner *S-1-5-32-544"},
      {Kind::kFolder, {kBa, false, {}},
       "it has no access list, so everyone may change it: as an administrator, icacls \"C:\\q\\x\" "
       "/inheritance:r /grant:r *S-1-5-18:(OI)(CI)F *S-1-5-32-544:(OI)(CI)F"},
  };
  for (const auto& c : cases) EXPECT_EQ(judge(c.kind, c.security), c.text);
}

TEST(FileRights, TheServicesOwnAccountIsTrustedOnlyWhenItIsTheOneRunning) {
  // The list has no entry for kSelf, so the owner alone decides both answers.
  const Security theirs{kSelf, true, usual()};
  EXPECT_FALSE(problem(theirs, Kind::kFile, trusted_accounts(kSelf), "x", name));
  // The same file becomes a problem once the service runs as SYSTEM, because kSelf is then just
  // another account.
  EXPECT_TRUE(problem(theirs, Kind::kFile, trusted_accounts(kSy), "x", name));
  // SYSTEM is trusted anyway, so running as it must not add a second entry for it.
  EXPECT_EQ(trusted_accounts(kSy).size(), trusted_accounts("").size());
}

}  // namespace
}  // namespace quarneld::rights
