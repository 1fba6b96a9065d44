// The files the fleet's connection reads: the CA and client certificates, and the
// secrets (the client's private key, the password). A secret that other users of the
// computer can read, or change, or put another file in the place of, is no secret:
// such a file is refused, with what is wrong and how to put it right. quarneld's
// configuration and fleet read them through this, and so does quarnelctl fleet watch
// its --password-file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace quarneld {

// What keeps this program from reading the file, or nullopt.
std::optional<std::string> readable_file_problem(const std::filesystem::path& file);

// A secret file, opened once and checked on that open file: its content is read from
// it too, so what is read is what was checked even when another file takes its name
// meanwhile. The checks: a regular file (POSIX: not a symbolic link), owned by this
// program's user or root (Windows: SYSTEM, the Administrators), that nobody else may
// read or change, in a folder where nobody else may add, replace or delete files.
class SecretFile {
 public:
  // Opens and checks the file; throws std::runtime_error naming the file and the
  // cause ("cannot read FILE: ..."), never the content.
  explicit SecretFile(const std::filesystem::path& file);
  ~SecretFile();
  SecretFile(const SecretFile&) = delete;
  SecretFile& operator=(const SecretFile&) = delete;

  // The whole content (at most 64 KiB), without a final line break. Throws as above.
  std::string read();

 private:
  std::filesystem::path file_;
  std::intptr_t handle_;  // the file descriptor, or the Windows HANDLE
};

// Why the file would be refused as a secret (without the file's name), or nullopt.
std::optional<std::string> secret_file_problem(const std::filesystem::path& file);
// SecretFile(file).read().
std::string read_secret(const std::filesystem::path& file);

}  // namespace quarneld
