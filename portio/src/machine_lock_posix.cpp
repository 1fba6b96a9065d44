// The machine-wide lock on Linux: a futex word in a small file that every process
// using the library maps. The word holds the owner's thread id; taking a free lock is
// one compare-and-swap and giving it back another, with no system call unless someone
// waits (the futex then puts waiters to sleep and wakes one at the end).
//
// A lock given back while others wait is handed to one of them: the word says "free
// for a waiter", and only a thread that has already waited may take it. Without that,
// the thread that just gave it back would take it again at once, again and again, and
// the waiter would give up after its bounded wait although nothing is stuck.
//
// An owner that ended while holding the lock is found by its waiters: the thread id
// in the word no longer names a living thread (it is gone, or a zombie). The first
// waiter to see that takes the lock over and is told the owner died. A stopped or
// merely slow owner is alive, and is waited for until the library's wait runs out.
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "machine_lock.hpp"

namespace quarnel {

namespace {

constexpr std::uint32_t kMagic = 0x4B4C5351;  // "QSLK" in memory order
constexpr std::uint32_t kLayout = 2;

// The word: 0 when free, the owner's thread id when held, with this bit set once
// someone waits for it; the bit alone means "free, for one who has waited".
constexpr std::uint32_t kWaiters = 0x80000000u;
constexpr std::uint32_t kOwnerMask = ~kWaiters;
constexpr std::uint32_t kHandedOn = kWaiters;

// The file's content. The magic is written last, under an flock, by the process that
// lays the file out; a file of another layout is laid out anew.
struct Shared {
  std::uint32_t magic;
  std::uint32_t layout;
  std::uint64_t size;
  LockWord lock;
};

// How often a waiter looks whether the owner still lives, and the least it sleeps
// before it counts as having waited.
constexpr std::chrono::milliseconds kOwnerCheck{50};
constexpr std::chrono::milliseconds kMinimumSleep{1};

// The calling thread's id (t_lock_thread_id) is asked of the kernel once per thread:
// it is read on every take. A forked child's only thread has a new id, so the child
// asks again.
void forget_tid_in_child() { t_lock_thread_id = 0; }

std::uint32_t own_tid() {
  if (t_lock_thread_id == 0) t_lock_thread_id = static_cast<std::uint32_t>(syscall(SYS_gettid));
  return t_lock_thread_id;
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

void lay_out(Shared* s) {
  s->lock.word.store(0, std::memory_order_relaxed);
  s->lock.mark = 0;
  s->layout = kLayout;
  s->size = sizeof(Shared);
  __atomic_store_n(&s->magic, kMagic, __ATOMIC_RELEASE);
}

Shared* open_shared(const MachineLockSpec& spec) {
  static const bool fork_handled = pthread_atfork(nullptr, nullptr, &forget_tid_in_child) == 0;
  static_cast<void>(fork_handled);
  std::string file = spec.name;
  if (const char* scope = secure_getenv("QUARNEL_LOCK_SCOPE"); scope != nullptr && scope[0] != '\0') {
    if (!valid_lock_scope(scope)) return nullptr;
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
      if (!ready) lay_out(s);
    }
    flock(fd, LOCK_UN);
  }
  close(fd);
  return s;
}

// Whether the thread with this id still runs: /proc shows it, and not as a zombie (a
// killed program's main thread stays one until its parent collects it).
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

long futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds for_at_most) {
  const auto ns = for_at_most.count();
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &t, nullptr, 0);
}

// The number of waiters woken: 0 or 1.
long futex_wake_one(std::atomic<std::uint32_t>& word) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

// A lock handed on to the waiters wakes one of them; with nobody left to wake it is
// simply free again.
void hand_on(std::atomic<std::uint32_t>& word) {
  if (futex_wake_one(word) > 0) return;
  std::uint32_t handed = kHandedOn;
  word.compare_exchange_strong(handed, 0, std::memory_order_release);
}

// Waits for the lock until the deadline, watching the owner. A waiter sets the
// waiters bit before it sleeps, so the owner hands the lock on when it lets go; a
// waiter that takes a handed-on lock keeps the bit, as others may sleep behind it.
MachineLock::Taken take_contended(LockWord& s, std::uint32_t me, std::uint32_t wait_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  std::uint32_t checked_owner = 0;  // none yet: the first owner seen is checked at once
  auto next_check = Clock::now() + kOwnerCheck;
  bool waited = false;
  for (;;) {
    std::uint32_t seen = s.word.load(std::memory_order_relaxed);
    if (seen == 0) {
      if (s.word.compare_exchange_strong(seen, me, std::memory_order_acquire)) return MachineLock::Taken::kTaken;
      continue;
    }
    if (seen == kHandedOn && waited) {
      if (s.word.compare_exchange_strong(seen, me | kWaiters, std::memory_order_acquire)) {
        return MachineLock::Taken::kTaken;
      }
      continue;
    }
    const auto now = Clock::now();
    const std::uint32_t owner = seen & kOwnerMask;
    if (owner != 0 && (owner != checked_owner || now >= next_check)) {
      if (!lives(owner)) {
        if (s.word.compare_exchange_strong(seen, me | kWaiters, std::memory_order_acquire)) {
          return MachineLock::Taken::kOwnerDied;
        }
        continue;
      }
      checked_owner = owner;
      next_check = now + kOwnerCheck;
    }
    if (now >= deadline) {
      // Handed on to this waiter, maybe, just as it gave up: pass it on.
      if (s.word.load(std::memory_order_relaxed) == kHandedOn) hand_on(s.word);
      return MachineLock::Taken::kTimedOut;
    }
    if ((seen & kWaiters) == 0 &&
        !s.word.compare_exchange_strong(seen, seen | kWaiters, std::memory_order_relaxed)) {
      continue;
    }
    const auto slice = std::max<Clock::duration>(std::min(deadline, next_check) - now, kMinimumSleep);
    futex_wait(s.word, seen | kWaiters, std::chrono::duration_cast<std::chrono::nanoseconds>(slice));
    waited = true;
  }
}

Shared* shared(void* state) { return static_cast<Shared*>(state); }

}  // namespace

thread_local std::uint32_t t_lock_thread_id QUARNEL_FAST_TLS = 0;

void* MachineLock::open_here() {
  Shared* s = open_shared(*spec_);
  if (s != nullptr) word_.store(&s->lock, std::memory_order_release);
  return s;
}

MachineLock::Taken MachineLock::take_slowly() {
  if (spec_ == nullptr) {
    open_lock_.lock();
    return Taken::kTaken;
  }
  Shared* s = shared(opened());
  if (s == nullptr) return Taken::kUnavailable;
  const std::uint32_t me = own_tid();
  std::uint32_t free_word = 0;
  if (s->lock.word.compare_exchange_strong(free_word, me, std::memory_order_acquire)) return Taken::kTaken;
  return take_contended(s->lock, me, spec_->wait_ms);
}

void MachineLock::give_slowly() {
  if (spec_ == nullptr) {
    open_lock_.unlock();
    return;
  }
  LockWord& w = *word_.load(std::memory_order_relaxed);
  std::uint32_t mine = own_tid();
  if (w.word.compare_exchange_strong(mine, 0, std::memory_order_release)) return;
  w.word.store(kHandedOn, std::memory_order_release);  // someone waits
  hand_on(w.word);
}

void MachineLock::close() {
  word_.store(nullptr);
  if (void* s = state_.exchange(nullptr)) munmap(s, sizeof(Shared));
}

bool MachineLock::marked_here() const { return marked(); }

void MachineLock::mark(bool on) {
  if (LockWord* w = word_.load(std::memory_order_relaxed)) w->mark = on ? 1 : 0;
}

}  // namespace quarnel
