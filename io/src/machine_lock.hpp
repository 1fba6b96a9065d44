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
// - Linux: a robust process-shared mutex in a small memory-mapped file. Root's
//   programs (the only ones that reach the hardware) use /run/quarnel, a folder that
//   only root may write; every other user has a folder of its own, /tmp/quarnel-<uid>,
//   so no user can take the lock that root's programs use. An uncontended take and
//   give costs two atomic instructions, no system call.
// - Windows: a named mutex in the Global\ namespace, created with a DACL that gives
//   authenticated users only the rights to wait for it and release it, and nobody but
//   administrators and SYSTEM the right to change or delete it.
//
// A program that ends while holding the lock (killed, crashed, ended by End Task)
// leaves nothing blocked: the system releases the lock with the process and the next
// taker is told the owner died. A holder that is stuck keeps others waiting no longer
// than the library's wait (MachineLockSpec::wait_ms), after which their call fails as
// when the driver cannot be bound.
//
// QUARNEL_LOCK_SCOPE (letters, digits, '.', '_' and '-', at most 64) gives a program a
// lock of its own beside the default one, in the same protected place: for test rigs
// and virtual boards that must not share a lock with the programs on the real board.
// A program that sets it no longer serialises with those that do not.
#pragma once

#include <cstdint>

namespace quarnel {

struct MachineLockSpec {
  const char* name;       // the library's name: QUARNEL_IO, QUARNEL_Gsensor, ...
  std::uint32_t wait_ms;  // outlasts the library's longest legitimate call
};

class MachineLock {
 public:
  enum class Taken : std::uint8_t {
    kTaken,        // the lock is ours
    kOwnerDied,    // ours, but its last owner ended while holding it
    kTimedOut,     // another program held it for the whole wait
    kUnavailable,  // it could not be opened or created: its place is missing, of
                   // another owner, open to other users, or the scope is invalid
  };

  constexpr MachineLock() = default;  // no lock: taking always succeeds
  constexpr explicit MachineLock(const MachineLockSpec& spec) : spec_(&spec) {}
  MachineLock(const MachineLock&) = delete;
  MachineLock& operator=(const MachineLock&) = delete;

  // Takes the lock, waiting at most the library's wait. The lock is held when the
  // result is kTaken or kOwnerDied.
  Taken take();
  void give();
  // Gives the lock if held and closes it; the next take() opens it anew.
  void close();
  bool held() const { return held_; }

  // A mark that lives with the lock, not with the process: set while a call is
  // between two steps that must both happen, such as the two writes of a commit
  // sequence. A taker that finds it set knows the last holder did not finish and
  // may finish for it. Only the holder reads or changes it.
  bool marked() const;
  void mark(bool on);

 private:
  const MachineLockSpec* spec_ = nullptr;
  void* state_ = nullptr;  // the platform's open lock
  bool held_ = false;
};

// Test hook, not exported: the folder that replaces /run/quarnel and /tmp/quarnel-<uid>
// for a test program that builds these sources, so it can try the folder checks
// without touching the machine's own lock folders. Linux only.
inline constinit const char* machine_lock_folder_override = nullptr;

}  // namespace quarnel
