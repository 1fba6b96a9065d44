/*
 * Judges an owner and access list already read into memory and returns the first problem found as
 * a sentence for the administrator, or nothing. The owner is checked first, then a missing list,
 * then the entries in their stored order, so each step may rely on the ones before it having
 * passed. Masks lose their generic bits before they are compared with the bits that matter for the
 * kind of object.
 */
#include "file_rights.hpp"

#include <algorithm>
#include <map>

namespace quarneld::rights {
namespace {

// What the generic bits stand for on files and folders.
std::uint32_t mapped(std::uint32_t mask) {
  // Generic write alone, 0x40000000, becomes 0x120116: it holds kWriteData and kAppendData but not
  // kDelete. Without this step such a grant would share no bit with kChange and pass unnoticed.
  if ((mask & kGenericRead) != 0) mask |= 0x120089;
  if ((mask & kGenericWrite) != 0) mask |= 0x120116;
  if ((mask & kGenericExecute) != 0) mask |= 0x1200a0;
  if ((mask & kGenericAll) != 0) mask |= 0x1f01ff;
  return mask & ~(kGenericRead | kGenericWrite | kGenericExecute | kGenericAll);
}

constexpr std::uint32_t kChange = kWriteData | kAppendData | kDelete | kWriteDac | kWriteOwner;

std::uint32_t watched(Kind kind) {
  switch (kind) {
    case Kind::kFile:
      return kChange;
    case Kind::kFolder:
      // Deleting a child through its folder needs no right on the child itself.
      return kChange | kDeleteChild;
    case Kind::kSecret:
      return kChange | kReadData;
  }
  return kChange;
}

std::string words(std::uint32_t rights, Kind kind) {
  std::vector<std::string> said;
  if ((rights & (kWriteData | kAppendData)) != 0) said.emplace_back(kind == Kind::kFolder ? "add files" : "write");
  if ((rights & kDeleteChild) != 0) said.emplace_back("delete what is in it");
  if ((rights & kDelete) != 0) said.emplace_back("delete");
  if ((rights & kWriteDac) != 0) said.emplace_back("change its rights");
  if ((rights & kWriteOwner) != 0) said.emplace_back("take it over");
  std::string text;
  for (const auto& w : said) text += (text.empty() ? "" : ", ") + w;
  return text;
}

std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

std::string grant_problem(const std::string& who, const std::string& sid, std::uint32_t rights, bool passed_on,
                          Kind kind, std::string_view path) {
  // Equality, not a bit test: 0x1 alone ends here, while 0x3 goes on to "may read and change it
  // (write)". Only kSecret lets kReadData through.
  if (rights == kReadData) {
    return who + " may read it: give read rights to SYSTEM, the Administrators and the service's account only";
  }
  // A passed-on grant is worded as for a file, since 0x2 then means writing to what is made, not
  // adding files.
  const std::string what = passed_on ? who + " is given the right to change what is made in it ("
                                     : who + " may " + ((rights & kReadData) != 0 ? "read and " : "") +
                                           "change it (";
  // Inherited entries cannot be removed where they are inherited, so /inheritance:d first turns
  // them into the object's own.
  return what + words(rights, passed_on ? Kind::kFile : kind) + "): as an administrator, icacls " + quoted(path) +
         " /inheritance:d && icacls " + quoted(path) + " /remove:g *" + sid;
}

}  // namespace

std::vector<std::string> trusted_accounts(std::string_view own) {
  std::vector<std::string> sids{std::string(kSystem), std::string(kAdministrators), std::string(kTrustedInstaller)};
  if (!own.empty() && std::find(sids.begin(), sids.end(), own) == sids.end()) sids.emplace_back(own);
  return sids;
}

std::optional<std::string> problem(const Security& security, Kind kind, const std::vector<std::string>& trusted,
                                   std::string_view path, const std::function<std::string(const std::string&)>& name) {
  const auto is_trusted = [&](const std::string& sid) {
    return std::find(trusted.begin(), trusted.end(), sid) != trusted.end();
  };
  // The owner may always change the access list, whatever it says.
  if (!is_trusted(security.owner)) {
    return "it belongs to " + name(security.owner) +
           ", who may change its rights at any time: as an administrator, icacls " + quoted(path) +
           " /setowner *" + std::string(kAdministrators);
  }
  // A missing list leaves nothing to loop over and would look harmless below; a list that is
  // present but empty grants nothing and is no problem.
  if (!security.has_list) {
    const std::string full = kind == Kind::kFolder ? ":(OI)(CI)F" : ":F";
    return "it has no access list, so everyone may change it: as an administrator, icacls " + quoted(path) +
           " /inheritance:r /grant:r *" + std::string(kSystem) + full + " *" + std::string(kAdministrators) + full;
  }
  const std::uint32_t concern = watched(kind);
  std::map<std::string, std::uint32_t> denied;  // by the entries read so far
  for (const Entry& e : security.list) {
    // Flags 0xB on a folder give here false and passed_on true; an inherit-only entry on a file is
    // skipped.
    const bool here = (e.flags & kInheritOnly) == 0;
    const bool passed_on = kind == Kind::kFolder && (e.flags & (kObjectInherit | kContainerInherit)) != 0;
    if (!here && !passed_on) continue;
    const std::uint32_t mask = mapped(e.mask);
    if (!e.allow) {
      if (here) denied[e.sid] |= mask;
      continue;
    }
    // CREATOR OWNER and OWNER RIGHTS stand for the owner, checked above; in what a
    // folder passes on, for whoever makes the file: the service, or someone a grant
    // to add files (refused here too) lets in.
    if (is_trusted(e.sid) || e.sid == kCreatorOwner || e.sid == kOwnerRights) continue;
    if (here) {
      // A deny of 0x2 read before a grant of 0x6 leaves 0x4, still reported as "write"; read after
      // it, the deny takes nothing away. An account without denials yields 0.
      const std::uint32_t rights = mask & ~(denied[e.sid] | denied[std::string(kEveryone)]) & concern;
      if (rights != 0) return grant_problem(name(e.sid), e.sid, rights, false, kind, path);
    }
    // What is made in the folder gets the grant whatever this folder denies.
    if (passed_on && (mask & concern) != 0) {
      return grant_problem(name(e.sid), e.sid, mask & concern, true, kind, path);
    }
  }
  return std::nullopt;
}

}  // namespace quarneld::rights
