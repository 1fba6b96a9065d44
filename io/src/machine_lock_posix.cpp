// The machine-wide lock on Linux: a robust, process-shared pthread mutex in a small
// file mapped by every process that uses the library. An uncontended take is one
// atomic compare-and-swap in user space; the kernel is entered only to wait, and it
// marks the mutex when its owner ends while holding it (EOWNERDEAD).
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "machine_lock.hpp"

namespace quarnel {

namespace {

constexpr std::uint32_t kMagic = 0x4B4C5351;  // "QSLK" in memory order
constexpr std::uint32_t kLayout = 1;

// The file's content. The magic is written last, under an flock, by the process that
// lays the file out; a file of another layout is laid out anew.
struct Shared {
  std::uint32_t magic;
  std::uint32_t layout;
  std::uint64_t size;
  pthread_mutex_t mutex;
  std::uint32_t mark;
};

bool valid_scope(const std::string& scope) {
  if (scope.empty() || scope.size() > 64) return false;
  for (const char c : scope) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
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

bool lay_out(Shared* s) {
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) return false;
  const bool ok = pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED) == 0 &&
                  pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST) == 0 &&
                  pthread_mutex_init(&s->mutex, &attributes) == 0;
  pthread_mutexattr_destroy(&attributes);
  if (!ok) return false;
  s->layout = kLayout;
  s->size = sizeof(Shared);
  s->mark = 0;
  __atomic_store_n(&s->magic, kMagic, __ATOMIC_RELEASE);
  return true;
}

Shared* open_shared(const MachineLockSpec& spec) {
  std::string file = spec.name;
  if (const char* scope = secure_getenv("QUARNEL_LOCK_SCOPE"); scope != nullptr && scope[0] != '\0') {
    if (!valid_scope(scope)) return nullptr;
    file += std::string(".") + scope;
  }
  file += ".lock";

  const std::string dir = folder();
  const bool shared_by_root = geteuid() == 0;
  if (mkdir(dir.c_str(), shared_by_root ? 0755 : 0700) != 0 && errno != EEXIST) return nullptr;
  const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return nullptr;
  int fd = -1;
  if (safe_folder(dir_fd)) {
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
      if (!ready && !lay_out(s)) {
        munmap(view, sizeof(Shared));
        s = nullptr;
      }
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  return s;
}

timespec deadline_after(std::uint32_t ms) {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  t.tv_sec += static_cast<time_t>(ms / 1000u);
  t.tv_nsec += static_cast<long>(ms % 1000u) * 1'000'000L;
  if (t.tv_nsec >= 1'000'000'000L) {
    t.tv_nsec -= 1'000'000'000L;
    ++t.tv_sec;
  }
  return t;
}

Shared* shared(void* state) { return static_cast<Shared*>(state); }

}  // namespace

MachineLock::Taken MachineLock::take() {
  if (spec_ == nullptr) {
    held_ = true;
    return Taken::kTaken;
  }
  if (state_ == nullptr) state_ = open_shared(*spec_);
  if (state_ == nullptr) return Taken::kUnavailable;
  pthread_mutex_t* m = &shared(state_)->mutex;
  int r = pthread_mutex_trylock(m);
  if (r == EBUSY) {
    const timespec until = deadline_after(spec_->wait_ms);
    r = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &until);
  }
  switch (r) {
    case 0:
      held_ = true;
      return Taken::kTaken;
    case EOWNERDEAD:
      // The owner ended inside a call. What it left in the hardware is for the library
      // to judge (marked()); the lock itself is sound again.
      pthread_mutex_consistent(m);
      held_ = true;
      return Taken::kOwnerDied;
    case ETIMEDOUT:
      return Taken::kTimedOut;
    default:
      return Taken::kUnavailable;
  }
}

void MachineLock::give() {
  if (held_ && state_ != nullptr) pthread_mutex_unlock(&shared(state_)->mutex);
  held_ = false;
}

void MachineLock::close() {
  give();
  if (state_ != nullptr) munmap(state_, sizeof(Shared));
  state_ = nullptr;
}

bool MachineLock::marked() const { return state_ != nullptr && shared(state_)->mark != 0; }

void MachineLock::mark(bool on) {
  if (state_ != nullptr) shared(state_)->mark = on ? 1 : 0;
}

}  // namespace quarnel
