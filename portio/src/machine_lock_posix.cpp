// The machine-wide lock on Linux: a word in a small file that every process using the
// library maps, and beside it a queue of the threads waiting for it.
//
// The word's lower half says who has the lock: 0 when it is free, else the owner's
// thread id (thread ids stay below 2^22), or, with kHanded set, the ticket of the
// waiter it was handed to and that has not picked it up yet. Its upper half is 0 until
// someone joins the queue: a waiter that joins sets kQueued and counts one more join.
// Taking a free lock is one compare-and-swap (0 to our id) and giving it back another
// (our id to 0), with no system call; once someone has joined, that give fails and the
// lock goes by the slow path to the queue.
//
// Turns go in the order of asking. A waiter draws a ticket, puts it with its thread id
// into a free place of the queue and sleeps on that place's bell (a futex word). The
// owner giving the lock back hands it to the queued ticket that is lowest and rings its
// bell; nobody else may take it meanwhile, the owner included. A program calling in a
// loop therefore cannot keep the lock from the others, and a call waits only for the
// calls that asked before it.
//
// Every change of the word is one compare-and-swap from the value just seen, so a
// program killed at any point leaves the word in one of those states, and a state that
// waits for a thread that is gone is passed on by the waiters:
// - an owner that no longer lives (gone, a zombie its parent has not collected, or its
//   id now names a thread that started at another time than the one the owner
//   recorded): the lock is handed on to the first in the queue, who is told the owner
//   died;
// - a hand-off to a ticket that is no longer queued (its waiter gave up at that moment)
//   or whose waiter no longer lives: handed on to the next.
// A waiter looks after 1 ms of waiting and then every 50 ms; an owner handing the lock
// to a waiter that was asleep and is gone notices at once. A stopped or merely slow
// owner is alive, and is waited for until the library's wait runs out; so is one that
// /proc does not show for certain as gone (a read that failed otherwise).
//
// Owners and waiters record their start time beside their id (LockWord::owner,
// Waiter::who) just after they take the lock or a place, and empty the record just
// before they give it back or leave. A thread killed between those two steps has left
// no record, and is known by its id alone until then: found dead when the id names no
// thread, waited for while a later thread has it. Start times count in clock ticks
// (1/100 s), and thread ids are given anew only after the whole range of ids has gone
// round, so two threads with one id and one start time do not happen. Ids and start
// times are as /proc shows them in the reader's pid and time namespaces: the programs
// sharing a lock share those namespaces (the lock's folder is the machine's own).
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
#include "machine_lock_posix_file.hpp"

namespace quarnel {

namespace {

using namespace lock_file;

// The word's lower half: 0, an owner's thread id, or a hand-off to a ticket (its low
// 30 bits), with kHandedOwnerDied when the last owner ended while holding the lock.
constexpr std::uint32_t kHanded = 0x80000000u;
constexpr std::uint32_t kHandedOwnerDied = 0x40000000u;
constexpr std::uint32_t kTicketBits = 0x3FFFFFFFu;
// The upper half: kQueued and the count of joins below it.
constexpr std::uint64_t kQueued = 1ull << 63;
constexpr std::uint64_t kJoin = 1ull << 32;
constexpr std::uint64_t kHolderBits = 0xFFFFFFFFull;

// When a waiter first looks whether the owner still lives, and how often after that:
// not at once, as reading /proc costs more than most waits last. How long a waiter
// without a place in the queue sleeps between looks at the word. How often a waiter
// finds the word unchanged before it sleeps: a hand-off in a run of short calls comes
// within that time (some microseconds), and the waiter takes it without being woken.
constexpr std::chrono::milliseconds kFirstOwnerCheck{1};
constexpr std::chrono::milliseconds kOwnerCheck{50};
constexpr std::chrono::milliseconds kOutsideLook{1};
constexpr int kSpins = 200;

std::uint32_t holder(std::uint64_t word) { return static_cast<std::uint32_t>(word); }
std::uint64_t with_holder(std::uint64_t word, std::uint32_t h) { return (word & ~kHolderBits) | h; }
bool is_handed(std::uint32_t h) { return (h & kHanded) != 0; }
bool owner_died(std::uint32_t h) { return (h & kHandedOwnerDied) != 0; }
std::uint32_t handed_to(std::uint32_t ticket, bool died) {
  return kHanded | (died ? kHandedOwnerDied : 0) | (ticket & kTicketBits);
}
bool handed_to_ticket(std::uint32_t h, std::uint32_t ticket) {
  return is_handed(h) && (h & kTicketBits) == (ticket & kTicketBits);
}
std::uint32_t entry_tid(std::uint64_t entry) { return static_cast<std::uint32_t>(entry); }
std::uint32_t entry_ticket(std::uint64_t entry) { return static_cast<std::uint32_t>(entry >> 32); }

// The calling thread's id and record (t_lock_thread_id, t_lock_thread_record) are
// asked of the kernel once per thread: they are read on every take (a forked child asks
// again, see open_shared).
std::uint32_t own_tid() {
  if (t_lock_thread_id == 0) {
    const auto tid = static_cast<std::uint32_t>(syscall(SYS_gettid));
    t_lock_thread_record = thread_record(tid);
    t_lock_thread_id = tid;
  }
  return t_lock_thread_id;
}

// Says who took the lock, just after taking it.
void note_owner(Shared& s) { s.lock.owner.store(t_lock_thread_record, std::memory_order_relaxed); }

// Whether the thread `tid` has ended for certain, judged with `record`, what was read
// from `record_at` before. The record is read again after /proc: one that changed
// meanwhile may have been an earlier thread's, emptied as it left.
bool thread_gone(std::uint32_t tid, std::uint64_t record, const std::atomic<std::uint64_t>& record_at) {
  return gone(tid, record) && record_at.load() == record;
}

long futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected, std::chrono::nanoseconds for_at_most) {
  const auto ns = for_at_most.count();
  timespec t{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT, expected, &t, nullptr, 0);
}

// The number of sleepers woken: 0 or 1.
long futex_wake_one(std::atomic<std::uint32_t>& word) {
  return syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE, 1, nullptr, nullptr, 0);
}

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// ---- The queue ------------------------------------------------------------------------

struct Place {
  Waiter* waiter = nullptr;
  std::uint64_t entry = 0;
  std::uint32_t ticket() const { return entry_ticket(entry); }
};

// Draws a ticket and takes a free place for it; no place when all are taken.
Place join(Shared& s, std::uint32_t me) {
  const std::uint32_t ticket = s.next_ticket.fetch_add(1);
  const std::uint64_t entry = (std::uint64_t{ticket} << 32) | me;
  for (std::size_t i = 0; i < kQueueLength; ++i) {
    Waiter& w = s.queue[(me + i) % kQueueLength];
    std::uint64_t free_place = 0;
    if (w.entry.compare_exchange_strong(free_place, entry)) {
      w.who.store(t_lock_thread_record);
      w.asleep.store(0);  // a waiter that died asleep here may have left it set
      return {&w, entry};
    }
  }
  return {};
}

void leave(Place& place) {
  if (place.waiter == nullptr) return;
  std::uint64_t mine = t_lock_thread_record;
  place.waiter->who.compare_exchange_strong(mine, 0);
  mine = place.entry;
  place.waiter->entry.compare_exchange_strong(mine, 0);
  place = {};
}

// Whether the waiter named in `entry` of this place has ended for certain.
bool waiter_gone(const Waiter& w, std::uint64_t entry) {
  return thread_gone(entry_tid(entry), w.who.load(), w.who) && w.entry.load() == entry;
}

// Empties a place whose waiter is gone, its record first.
void clear_dead(Waiter& w, std::uint64_t entry) {
  std::uint64_t record = w.who.load();
  if (w.entry.load() != entry) return;
  if (static_cast<std::uint32_t>(record) == entry_tid(entry)) w.who.compare_exchange_strong(record, 0);
  w.entry.compare_exchange_strong(entry, 0);
}

// The queued entry with the lowest ticket (tickets are compared on a circle, so their
// wrapping around does not matter). The entry of `dead`, an owner found dead that died
// just after picking the lock up (its id, and its record when known), is emptied on
// the way; a waiter that has the same id but another record is a later thread.
Place first_in_queue(Shared& s, std::uint32_t dead, std::uint64_t dead_record) {
  Place head;
  for (Waiter& w : s.queue) {
    const std::uint64_t e = w.entry.load();
    if (e == 0) continue;
    if (dead != 0 && entry_tid(e) == dead) {
      const std::uint64_t who = w.who.load();
      if (dead_record == 0 || who == 0 || who == dead_record) {
        clear_dead(w, e);
        continue;
      }
    }
    if (head.waiter == nullptr || static_cast<std::int32_t>(entry_ticket(e) - head.ticket()) < 0) head = {&w, e};
  }
  return head;
}

// Wakes the waiter the lock was just handed to (`handed`), if it sleeps. False when the
// hand-off must go on: the waiter has left its place without picking the lock up (it
// gave up at that moment), or it was asleep and is dead.
bool ring(Shared& s, const Place& to, std::uint32_t handed) {
  Waiter& w = *to.waiter;
  bool suspect = false;
  if (w.asleep.load() != 0) {
    w.bell.fetch_add(1);
    // Nobody to wake: it is about to sleep or has just woken, or it is dead.
    suspect = futex_wake_one(w.bell) == 0;
  }
  if (w.entry.load() != to.entry) return holder(s.lock.word.load()) != handed;
  if (suspect && waiter_gone(w, to.entry)) {
    clear_dead(w, to.entry);
    return false;
  }
  return true;
}

// Passes the lock on from the state `word`: to the first in the queue, or free when
// nobody waits. The owner giving it back does it, and so does any waiter for an owner
// (`died`, its record `dead_record`) or a hand-off found dead. Each step is a
// compare-and-swap from the word as it was, so of several threads only one passes it
// on, and none does once the word has changed otherwise (picked up, or passed on by
// another).
void hand_on(Shared& s, std::uint64_t word, bool died, std::uint64_t dead_record = 0) {
  std::uint32_t from = holder(word);
  const std::uint32_t dead = died && !is_handed(from) ? from : 0;
  for (;;) {
    const Place head = first_in_queue(s, dead, dead_record);
    if (head.waiter == nullptr) {
      if (s.lock.word.compare_exchange_strong(word, 0)) return;
    } else {
      if (machine_lock_moment != nullptr) machine_lock_moment(LockMoment::kHandingOn);
      const std::uint32_t to = handed_to(head.ticket(), died);
      const std::uint64_t next = with_holder(word, to) | kQueued;
      if (s.lock.word.compare_exchange_strong(word, next)) {
        if (ring(s, head, to)) return;
        word = next;
        from = to;
        continue;
      }
    }
    if (holder(word) != from) return;  // else a join changed only the upper half: look again
  }
}

// Whether the waiter a hand-off names is still queued and alive; a dead one's place is
// emptied.
bool handed_to_live_waiter(Shared& s, std::uint32_t h) {
  for (Waiter& w : s.queue) {
    const std::uint64_t e = w.entry.load();
    if (e == 0 || !handed_to_ticket(h, entry_ticket(e))) continue;
    if (!waiter_gone(w, e)) return true;
    clear_dead(w, e);
    return false;
  }
  return false;
}

MachineLock::Taken picked_up(std::uint32_t h) {
  return owner_died(h) ? MachineLock::Taken::kOwnerDied : MachineLock::Taken::kTaken;
}

// Waits for the lock until the deadline, in the queue, watching the owner.
MachineLock::Taken take_contended(Shared& s, std::uint32_t me, std::uint32_t wait_ms) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  auto next_check = Clock::now() + kFirstOwnerCheck;
  Place place = join(s, me);
  bool counted = false;  // our join is counted in the word
  std::uint64_t word = s.lock.word.load();
  for (;;) {
    const std::uint32_t h = holder(word);
    if (h == 0) {  // free: nobody was queued when it was given back
      if (s.lock.word.compare_exchange_strong(word, with_holder(word, me))) {
        note_owner(s);
        leave(place);
        return MachineLock::Taken::kTaken;
      }
      continue;
    }
    if (place.waiter != nullptr && handed_to_ticket(h, place.ticket())) {
      if (s.lock.word.compare_exchange_strong(word, with_holder(word, me))) {
        note_owner(s);
        leave(place);
        return picked_up(h);
      }
      continue;
    }
    if (place.waiter != nullptr && place.waiter->entry.load() != place.entry) {
      place = join(s, me);  // emptied by a waiter that took us for dead: ask again
      counted = false;
    }
    if (place.waiter != nullptr && !counted) {
      // After the place is filled, so that an owner who found the queue empty before
      // cannot free the lock under us: its compare-and-swap fails and it looks again.
      if (!s.lock.word.compare_exchange_strong(word, (word + kJoin) | kQueued)) continue;
      counted = true;
      word = (word + kJoin) | kQueued;
    }
    auto now = Clock::now();
    if (now >= deadline) {
      if (place.waiter == nullptr) return MachineLock::Taken::kTimedOut;
      if (machine_lock_moment != nullptr) machine_lock_moment(LockMoment::kGivingUp);
      const std::uint32_t ticket = place.ticket();
      leave(place);
      // Handed to us just as we gave up: it is ours after all.
      word = s.lock.word.load();
      while (handed_to_ticket(holder(word), ticket)) {
        if (s.lock.word.compare_exchange_strong(word, with_holder(word, me))) {
          note_owner(s);
          return picked_up(holder(word));
        }
      }
      return MachineLock::Taken::kTimedOut;
    }
    int spins = 0;
    while (spins < kSpins && s.lock.word.load(std::memory_order_relaxed) == word) {
      spin_pause();
      ++spins;
    }
    if (spins < kSpins) {
      word = s.lock.word.load();
      continue;
    }
    now = Clock::now();
    if (now >= next_check) {
      next_check = now + kOwnerCheck;
      const std::uint64_t record = is_handed(h) ? 0 : s.lock.owner.load();
      if (is_handed(h) ? !handed_to_live_waiter(s, h) : thread_gone(h, record, s.lock.owner)) {
        // A dead owner's record goes first, before a later thread with its id can take
        // the lock and be judged by it.
        const std::uint64_t dead_record = static_cast<std::uint32_t>(record) == h ? record : 0;
        if (std::uint64_t seen = dead_record; seen != 0) s.lock.owner.compare_exchange_strong(seen, 0);
        hand_on(s, word, is_handed(h) ? owner_died(h) : true, dead_record);
        word = s.lock.word.load();
        continue;
      }
    }
    const auto slice = std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(deadline, next_check) - now);
    if (place.waiter != nullptr) {
      Waiter& w = *place.waiter;
      w.asleep.store(1);
      const std::uint32_t bell = w.bell.load();
      if (s.lock.word.load() == word) futex_wait(w.bell, bell, slice);
      w.asleep.store(0);
    } else {
      const auto nap = std::min<std::chrono::nanoseconds>(slice, kOutsideLook);
      timespec t{0, static_cast<long>(nap.count())};
      nanosleep(&t, nullptr);
      place = join(s, me);
      counted = false;
    }
    word = s.lock.word.load();
  }
}

Shared* shared(void* state) { return static_cast<Shared*>(state); }

}  // namespace

thread_local std::uint32_t t_lock_thread_id QUARNEL_FAST_TLS = 0;
thread_local std::uint64_t t_lock_thread_record QUARNEL_FAST_TLS = 0;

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
  std::uint64_t free_word = 0;
  if (s->lock.word.compare_exchange_strong(free_word, me, std::memory_order_acquire)) {
    note_owner(*s);
    return Taken::kTaken;
  }
  return take_contended(*s, me, spec_->wait_ms);
}

void MachineLock::give_slowly() {
  if (spec_ == nullptr) {
    open_lock_.unlock();
    return;
  }
  Shared& s = *shared(state_.load(std::memory_order_relaxed));
  const std::uint64_t word = s.lock.word.load();
  if (holder(word) != own_tid()) return;  // not ours to give
  hand_on(s, word, false);
}

void MachineLock::close() {
  word_.store(nullptr);
  if (void* s = state_.exchange(nullptr)) munmap(s, sizeof(Shared));
}

bool MachineLock::marked_here() const { return marked(); }

void MachineLock::mark(bool on) {
  if (LockWord* w = word_.load(std::memory_order_relaxed)) w->mark = on ? 1 : 0;
}

std::size_t MachineLock::queued() const {
  const Shared* s = shared(state_.load(std::memory_order_acquire));
  if (s == nullptr) return 0;
  std::size_t n = 0;
  for (const Waiter& w : s->queue) {
    if (w.entry.load() != 0) ++n;
  }
  return n;
}

}  // namespace quarnel
