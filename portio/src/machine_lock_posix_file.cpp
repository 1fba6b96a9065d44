#include "machine_lock_posix_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quarnel::lock_file {

namespace {

// A forked child's only thread has a new id, so the child asks the kernel again.
void forget_tid_in_child() {
  t_lock_thread_id = 0;
  t_lock_thread_record = 0;
}

// Root's programs share a folder only root may write; everyone else has one of their
// own. The folder must be a real folder (no symbolic link) of this user that nobody
// else may write to: otherwise another user could swap the lock file underneath.
std::string folder() {
  if (machine_lock_folder_override != nullptr) return machine_lock_folder_override;
  const uid_t uid = geteuid();
  if (uid == 0) return "/run/quarnel";
  return "/tmp/quarnel-" + std::to_string(uid);
}

// The lock's file in its folder: the library's name and this process's scope; empty
// when the scope is invalid.
std::string file_name(const MachineLockSpec& lock) {
  std::string file = lock.name;
  if (const char* scope = secure_getenv("QUARNEL_LOCK_SCOPE"); scope != nullptr && scope[0] != '\0') {
    if (!valid_lock_scope(scope)) return {};
    file += std::string(".") + scope;
  }
  return file + ".lock";
}

bool safe_folder(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid == geteuid() &&
         (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool safe_file(int fd) {
  struct stat info {};
  return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == geteuid() &&
         info.st_nlink == 1 && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}

void lay_out(Shared* s) {
  s->lock.word.store(0, std::memory_order_relaxed);
  s->lock.owner.store(0, std::memory_order_relaxed);
  s->lock.mark = 0;
  s->next_ticket.store(0, std::memory_order_relaxed);
  for (Waiter& w : s->queue) {
    w.entry.store(0, std::memory_order_relaxed);
    w.who.store(0, std::memory_order_relaxed);
    w.bell.store(0, std::memory_order_relaxed);
    w.asleep.store(0, std::memory_order_relaxed);
  }
  s->layout = kLayout;
  s->size = sizeof(Shared);
  __atomic_store_n(&s->magic, kMagic, __ATOMIC_RELEASE);
}

}  // namespace

Shared* open_shared(const MachineLockSpec& spec) {
  static const bool fork_handled = pthread_atfork(nullptr, nullptr, &forget_tid_in_child) == 0;
  static_cast<void>(fork_handled);
  const std::string file = file_name(spec);
  if (file.empty()) return nullptr;

  const std::string dir = folder();
  // Root's folder also holds quarneld's socket, which every user must reach: its mode
  // is set whole once made, as mkdir's passed through the umask (0077 under systemd).
  const mode_t mode = geteuid() == 0 ? 0755 : 0700;
  const bool made = mkdir(dir.c_str(), mode) == 0;
  if (!made && errno != EEXIST) return nullptr;
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return nullptr;
  int fd = -1;
  if (safe_folder(dir_fd) && (!made || fchmod(dir_fd, mode) == 0)) {
    fd = openat(dir_fd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  close(dir_fd);
  if (fd < 0) return nullptr;

  Shared* s = nullptr;
  if (safe_file(fd) && flock(fd, LOCK_EX) == 0) {
    struct stat info {};
    const bool sized = fstat(fd, &info) == 0 &&
                       (static_cast<std::size_t>(info.st_size) >= sizeof(Shared) ||
                        ftruncate(fd, static_cast<off_t>(sizeof(Shared))) == 0);
    void* view = sized ? mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
                       : MAP_FAILED;
    if (view != MAP_FAILED) {
      s = static_cast<Shared*>(view);
      const bool ready = __atomic_load_n(&s->magic, __ATOMIC_ACQUIRE) == kMagic &&
                         s->layout == kLayout && s->size == sizeof(Shared);
      if (!ready) lay_out(s);
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  return s;
}

namespace {

// Reads /proc/<path>/stat into `text`.
StatReading read_stat(const char* path, char (&text)[512]) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {errno, {}};
  const ssize_t n = read(fd, text, sizeof text);
  const int error = n < 0 ? errno : 0;
  close(fd);
  return {error, n > 0 ? std::string_view(text, static_cast<std::size_t>(n)) : std::string_view()};
}

}  // namespace

std::optional<std::uint32_t> start_time(std::string_view stat) {
  const std::size_t name_end = stat.rfind(')');
  if (name_end == std::string_view::npos) return std::nullopt;
  // After the name come the fields from the third on, each after one space.
  std::string_view rest = stat.substr(name_end + 1);
  for (int field = 3;; ++field) {
    if (rest.empty() || rest[0] != ' ') return std::nullopt;
    rest.remove_prefix(1);
    const std::string_view value = rest.substr(0, rest.find_first_of(" \n"));
    if (field == 22) {
      std::uint64_t ticks = 0;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), ticks);
      if (error != std::errc{} || end != value.data() + value.size() || value.empty()) return std::nullopt;
      return static_cast<std::uint32_t>(ticks);
    }
    rest.remove_prefix(value.size());
  }
}

bool shows_gone(const StatReading& reading, std::optional<std::uint32_t> start) {
  if (reading.error != 0) return reading.error == ENOENT || reading.error == ESRCH;
  const std::size_t name_end = reading.text.rfind(')');
  if (name_end == std::string_view::npos || name_end + 2 >= reading.text.size() || reading.text[name_end + 1] != ' ') {
    return false;
  }
  const char state = reading.text[name_end + 2];
  if (state == 'Z' || state == 'X') return true;
  if (!start.has_value()) return false;
  const std::optional<std::uint32_t> now = start_time(reading.text);
  return now.has_value() && *now != *start;
}

std::uint64_t thread_record(std::uint32_t tid) {
  char path[48];
  std::snprintf(path, sizeof path, "/proc/self/task/%u/stat", tid);
  char text[512];
  const StatReading reading = read_stat(path, text);
  const std::optional<std::uint32_t> start = reading.error == 0 ? start_time(reading.text) : std::nullopt;
  return start.has_value() ? (std::uint64_t{*start} << 32) | tid : 0;
}

bool gone(std::uint32_t tid, std::uint64_t record) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
  char text[512];
  const StatReading reading = read_stat(path, text);
  const bool names_it = record != 0 && static_cast<std::uint32_t>(record) == tid;
  if (!shows_gone(reading, names_it ? std::optional(static_cast<std::uint32_t>(record >> 32)) : std::nullopt)) {
    return false;
  }
  // No such thread where /proc is not mounted at all tells nothing.
  return reading.error == 0 || access("/proc/self/stat", F_OK) == 0;
}

}  // namespace quarnel::lock_file

namespace quarnel {

std::string machine_lock_place(const MachineLockSpec& lock) {
  const std::string file = lock_file::file_name(lock);
  return lock_file::folder() + "/" + (file.empty() ? std::string(lock.name) + ".lock" : file);
}

}  // namespace quarnel
