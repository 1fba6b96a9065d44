// Secret files on Windows: owned by SYSTEM, the Administrators or this program's
// account; read or change rights for those only; in a folder owned by them where
// nobody else may add, delete or replace files. Anyone else the file's DACL lets read
// it (Users, Everyone, a DACL that is missing altogether) makes it no secret.
#include <windows.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "quarneld/secret_file.hpp"
#include "trusted_file.hpp"
#include "win32_text.hpp"

namespace quarneld {
namespace {

std::string text(const std::filesystem::path& path) { return win32::utf8(path.wstring()); }

class Handle {
 public:
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() {
    if (ok()) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool ok() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }

 private:
  HANDLE h_;
};

// READ_CONTROL: the rights are read from the open file that is read.
HANDLE open_for_reading(const std::filesystem::path& file) {
  return CreateFileW(file.c_str(), GENERIC_READ | READ_CONTROL, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                     FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::optional<std::string> open_problem(const Handle& h) {
  if (!h.ok()) return win32::error_text(GetLastError());
  if (GetFileType(h.get()) != FILE_TYPE_DISK) return std::string("it is not a file");
  return std::nullopt;
}

// The open secret, or INVALID_HANDLE_VALUE with the cause in `problem`.
HANDLE open_secret(const std::filesystem::path& file, std::string& problem) {
  Handle h(open_for_reading(file));
  auto found = open_problem(h);
  if (!found) found = win32::trust_problem(h.get(), rights::Kind::kSecret, file);
  if (!found) {
    const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : L".";
    if (auto p = win32::trust_problem(folder, rights::Kind::kFolder)) {
      found = "its folder " + text(folder) + ": " + *p;
    }
  }
  if (found) {
    problem = *found;
    return INVALID_HANDLE_VALUE;
  }
  return h.release();
}

}  // namespace

std::optional<std::string> readable_file_problem(const std::filesystem::path& file) {
  const Handle h(open_for_reading(file));
  return open_problem(h);
}

SecretFile::SecretFile(const std::filesystem::path& file) : file_(file) {
  std::string problem;
  const HANDLE h = open_secret(file, problem);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot read " + text(file) + ": " + problem);
  handle_ = reinterpret_cast<std::intptr_t>(h);
}

SecretFile::~SecretFile() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

std::string SecretFile::read() {
  const HANDLE h = reinterpret_cast<HANDLE>(handle_);
  const auto fail = [&](const std::string& cause) {
    return std::runtime_error("cannot read " + text(file_) + ": " + cause);
  };
  LARGE_INTEGER start{};
  if (!SetFilePointerEx(h, start, nullptr, FILE_BEGIN)) throw fail(win32::error_text(GetLastError()));
  std::string out;
  char chunk[512];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(h, chunk, sizeof chunk, &n, nullptr)) throw fail(win32::error_text(GetLastError()));
    if (n == 0) break;
    out.append(chunk, n);
    if (out.size() > 64 * 1024) throw fail("longer than 64 KiB");
  }
  SecureZeroMemory(chunk, sizeof chunk);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::optional<std::string> secret_file_problem(const std::filesystem::path& file) {
  std::string problem;
  const Handle h(open_secret(file, problem));
  if (!h.ok()) return problem;
  return std::nullopt;
}

std::string read_secret(const std::filesystem::path& file) { return SecretFile(file).read(); }

}  // namespace quarneld
