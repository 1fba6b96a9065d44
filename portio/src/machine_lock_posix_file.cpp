#include "machine_lock_posix_file.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarnel::lock_file {

namespace {

// A forked child's only thread has a new id, so the child asks the kernel again.
void forget_tid_in_child() { t_lock_thread_id = 0; }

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
  s->lock.mark = 0;
  s->next_ticket.store(0, std::memory_order_relaxed);
  for (Waiter& w : s->queue) {
    w.entry.store(0, std::memory_order_relaxed);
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

bool lives(std::uint32_t tid) {
  char path[40];
  std::snprintf(path, sizeof path, "/proc/%u/stat", tid);
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno != ENOENT && errno != ESRCH;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  // "tid (name) S ...": the state follows the last ')', as the name may hold one.
  const char* state = nullptr;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ')') state = p;
  }
  if (state == nullptr || state[1] != ' ') return true;
  return state[2] != 'Z' && state[2] != 'X';
}

}  // namespace quarnel::lock_file

namespace quarnel {

std::string machine_lock_place(const MachineLockSpec& lock) {
  const std::string file = lock_file::file_name(lock);
  return lock_file::folder() + "/" + (file.empty() ? std::string(lock.name) + ".lock" : file);
}

}  // namespace quarnel
