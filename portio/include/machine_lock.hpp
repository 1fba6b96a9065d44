// The machine-wide lock of one kit library: it makes each exported call's whole
// sequence of port accesses, pauses included, atomic against every call of the same
// library in every process on the computer.
//
// Several programs use the board at once: the operator's utility, quarnelctl in
// scripts, the customer's own service. Each library serialises the threads of its own
// process with its own lock; this lock serialises the processes. Without it, one
// program's read-modify-write puts back a stale byte that another program changed in
// between, a CMOS data write lands on the byte another program selected, and two
// commit sequences interleave.
//
// Where it lives and who may take it:
// - Linux: a lock word and a queue of waiters in a small memory-mapped file. Root's
//   programs (the only ones that reach the hardware) use /run/quarnel, a folder that
//   only root may write; every other user has a folder of its own, /tmp/quarnel-<uid>,
//   so no user can take the lock that root's programs use. An uncontended take and
//   give costs two atomic instructions, no system call.
// - Windows: a named mutex in the Global\ namespace, created with a DACL that gives
//   authenticated users only the rights to wait for it and release it, and nobody but
//   administrators and SYSTEM the right to change or delete it.
//
// Calls take turns in the order they asked: a lock given back while others wait goes
// to the one that has waited longest (Linux: the queue of machine_lock_posix.cpp;
// Windows: the system passes a released mutex to one of its waiters, in practice the
// longest waiting), never back to the thread that gave it, so a call waits only for
// the calls ahead of it and a program calling in a loop cannot keep the others out.
//
// A program that ends while holding the lock (killed, crashed, ended by End Task)
// leaves nothing blocked. On Linux nothing releases it when it dies: a waiter looks in
// /proc whether the owner still runs (its thread id, and the start time it recorded,
// so that a later thread given the same id is not taken for it), finds it gone and
// passes the lock on to the next waiter, who is told the owner died. On Windows the
// system abandons the dead owner's mutex and gives it to a waiter with that news. A
// program that ends or gives up while waiting loses its turn and holds up nobody. A
// holder that is stuck keeps others waiting no longer than the library's wait
// (MachineLockSpec::wait_ms), after which their call fails as when the driver cannot
// be bound.
//
// QUARNEL_LOCK_SCOPE (letters, digits, '.', '_' and '-', at most 64) gives a program a
// lock of its own beside the default one, in the same protected place: for test rigs
// and virtual boards that must not share a lock with the programs on the real board.
// A program that sets it no longer serialises with those that do not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform.hpp"

namespace quarnel {

struct MachineLockSpec {
  const char* name;       // the library's name: QUARNEL_IO, QUARNEL_Gsensor, ...
  std::uint32_t wait_ms;  // outlasts the library's longest legitimate call
};

#if !defined(_WIN32)
// The part of the Linux lock that every call touches, in the mapped file: the word (0
// when free and nobody waits, the owner's thread id when held and nobody waits; other
// values send the take and the give to the slow path, machine_lock_posix.cpp), who
// the owner is, and the mark.
struct LockWord {
  std::atomic<std::uint64_t> word;
  // The owner's thread id and the lower 32 bits of its start time (upper half), so that
  // a waiter can tell a dead owner from a later thread given its id. Written by the
  // owner just after it takes the lock and emptied just before it gives it back (so a
  // record is never an earlier owner's); 0 meanwhile and when not known.
  std::atomic<std::uint64_t> owner;
  std::uint32_t mark;
};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// The calling thread's id and its record for LockWord::owner, 0 until the thread
// first takes a lock.
extern thread_local std::uint32_t t_lock_thread_id QUARNEL_FAST_TLS;
extern thread_local std::uint64_t t_lock_thread_record QUARNEL_FAST_TLS;
#endif

class MachineLock {
 public:
  enum class Taken : std::uint8_t {
    kTaken,        // the lock is ours
    kOwnerDied,    // ours, but its last owner ended while holding it
    kTimedOut,     // another program held it for the whole wait
    kUnavailable,  // it could not be opened or created: its place is missing, of
                   // another owner, open to other users, or the scope is invalid
  };

  // Without a spec: a lock of this process only.
  constexpr MachineLock() = default;
  constexpr explicit MachineLock(const MachineLockSpec& spec) : spec_(&spec) {}
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  // Takes the lock for the calling thread, waiting at most the library's wait. The
  // lock is held when the result is kTaken or kOwnerDied; the caller then gives it
  // back with give(), on the same thread. Several threads may take it at once: it is
  // owned by one thread at a time, in every process. On Linux a free lock is taken
  // and given back here, inline, with one compare-and-swap each.
  Taken take() { return take_if_free() ? Taken::kTaken : take_slowly(); }
  // Takes the lock only if that needs no wait and no system call; false tells nothing.
  bool take_if_free() {
#if !defined(_WIN32)
    LockWord* w = word_.load(std::memory_order_acquire);
    std::uint64_t free_word = 0;
    if (w == nullptr || t_lock_thread_id == 0 ||
        !w->word.compare_exchange_strong(free_word, t_lock_thread_id, std::memory_order_acquire)) {
      return false;
    }
    w->owner.store(t_lock_thread_record, std::memory_order_relaxed);
    return true;
#else
    return false;
#endif
  }
  void give() {
#if !defined(_WIN32)
    LockWord* w = word_.load(std::memory_order_relaxed);
    std::uint64_t mine = t_lock_thread_id;
    if (w != nullptr && mine != 0 && static_cast<std::uint32_t>(w->word.load(std::memory_order_relaxed)) == mine) {
      w->owner.store(0, std::memory_order_relaxed);  // before the lock is free (release below)
      if (w->word.compare_exchange_strong(mine, 0, std::memory_order_release)) return;
    }
#endif
    give_slowly();
  }
  // Closes the lock; the next take() opens it anew. Only when no thread of the
  // process may be taking it or holding it.
  void close();

  // A mark that lives with the lock, not with the process: set while a call is
  // between two steps that must both happen, such as the two writes of a commit
  // sequence. A taker that finds it set knows the last holder did not finish and
  // may finish for it. Only the holder reads or changes it.
  bool marked() const {
#if !defined(_WIN32)
    const LockWord* w = word_.load(std::memory_order_relaxed);
    return w != nullptr && w->mark != 0;
#else
    return marked_here();
#endif
  }
  void mark(bool on);

#if !defined(_WIN32)
  // How many threads wait in the lock's queue, in every process: for tests.
  std::size_t queued() const;
#endif

 private:
  Taken take_slowly();
  void give_slowly();
  bool marked_here() const;
  void* opened();     // the platform's open lock, opened on first use; null if unavailable
  void* open_here();  // opens it: the system's own part

  const MachineLockSpec* spec_ = nullptr;
  std::atomic<void*> state_{nullptr};
#if !defined(_WIN32)
  std::atomic<LockWord*> word_{nullptr};  // in state_, once opened
#endif
  platform::Lock open_lock_{};  // opening; and the whole lock when there is no spec
};

// Where `lock` lives, with this process's scope, for messages that ask
// the operator to find its holder: its file on Linux ("/run/quarnel/QUARNEL_IO.lock"),
// its mutex's name on Windows ("Global\QUARNEL_IO.Lock").
std::string machine_lock_place(const MachineLockSpec& lock);

// Whether a QUARNEL_LOCK_SCOPE value may name a lock: 1 to 64 letters, digits, '.',
// '_' and '-'.
bool valid_lock_scope(std::string_view scope);

#if !defined(_WIN32)
// Test hook, not exported: called at two moments of a hand-over that no test can reach
// by timing alone, so that a test program building these sources can hold a thread
// there. Null outside tests. Linux only.
enum class LockMoment : std::uint8_t {
  kGivingUp,   // a waiter's wait has run out; it is still in the queue
  kHandingOn,  // the thread passing the lock on has chosen the waiter, not yet handed it
};
using LockMomentHook = void (*)(LockMoment);
inline constinit LockMomentHook machine_lock_moment = nullptr;
#endif

// Test hook, not exported: the folder that replaces /run/quarnel and /tmp/quarnel-<uid>
// for a test program that builds these sources, so it can try the folder checks
// without touching the machine's own lock folders. Linux only.
inline constinit const char* machine_lock_folder_override = nullptr;

}  // namespace quarnel
