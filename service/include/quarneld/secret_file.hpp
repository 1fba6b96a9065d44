// The files the fleet's connection reads: the CA and client certificates, and the
// secrets (the client's private key, the password). A secret that other users of the
// computer can read is no secret: such a file is refused, with what is wrong and how
// to put it right. quarneld's configuration and fleet read them through this, and so
// does quarnelctl fleet watch its --password-file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace quarneld {

// What keeps this program from reading the file, or nullopt.
std::optional<std::string> readable_file_problem(const std::filesystem::path& file);
// The same, and whether anyone but this program's user (and, on Windows, SYSTEM and
// the Administrators) may read it.
std::optional<std::string> secret_file_problem(const std::filesystem::path& file);
// The secret's text, without a final line break. Throws std::runtime_error naming the
// file and the cause, never the content.
std::string read_secret(const std::filesystem::path& file);

}  // namespace quarneld
