// Small files with rights for this user only, or readable by everyone too: secrets as
// a program expects them kept, and the mistake it must refuse.
#pragma once

#include <filesystem>
#include <string>

namespace quarnel::test {

// Writes `text` to `file` (replacing it). POSIX: mode 0600, or 0644. Windows: made with
// a protected DACL for SYSTEM and this user, Everyone reading too when not
// `only_mine`. (Wine turns the rights a file is created with into its Unix mode and
// reads them back from it; rights set on an existing file are lost there.) Throws
// std::runtime_error when the file cannot be made.
void write_private_file(const std::filesystem::path& file, const std::string& text, bool only_mine = true);

// Creates `folder` (and the folders above it) when missing; POSIX: mode 0700 whatever
// the umask, as a folder that holds secrets must be. Throws std::runtime_error.
void make_private_folder(const std::filesystem::path& folder);

}  // namespace quarnel::test
