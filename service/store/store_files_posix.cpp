// The store's folder (0700) and file (0600) on POSIX systems. SQLite gives its WAL
// and shared-memory files the mode of the database file, so they stay private too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "event_store.hpp"
#include "store_files.hpp"

namespace quarneld {
namespace {

[[noreturn]] void fail(const std::filesystem::path& file, const std::string& what, int error) {
  throw StoreError("event store " + file.string() + ": " + what + ": " + std::strerror(error));
}

// mkdir -p, with 0700 for each folder it creates.
void make_folders(const std::filesystem::path& file, const std::filesystem::path& folder) {
  if (folder.empty()) {
    return;
  }
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) {
      fail(file, "cannot create the folder " + folder.string(), ENOTDIR);
    }
    return;
  }
  if (folder.parent_path() != folder) {
    make_folders(file, folder.parent_path());
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    fail(file, "cannot create the folder " + folder.string(), errno);
  }
}

}  // namespace

void prepare_store_location(const std::filesystem::path& file) {
  make_folders(file, file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    fail(file, "cannot create the file", errno);
  }
  // Whatever is there already is SQLite's to open or refuse, in its own words.
}

void move_store_file(const std::filesystem::path& file, const std::filesystem::path& from,
                     const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) fail(file, "cannot move " + from.string() + " aside", errno);
}

}  // namespace quarneld
