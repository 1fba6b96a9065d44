// The machine-wide lock on Windows: a named mutex in the Global\ namespace, so that
// programs of every session and user serialise on it, and a named manual-reset event
// beside it for the mark. A mutex whose owner ended while holding it is handed to the
// next waiter as abandoned (WAIT_ABANDONED).
#include <windows.h>
// after windows.h
#include <sddl.h>

#include <memory>
#include <string>

#include "machine_lock.hpp"

namespace quarnel {

namespace {

// Administrators and SYSTEM: full control. Authenticated users (which includes the
// service accounts): the rights to wait, to release (the mutex) and to set and read
// (the event), nothing else: no user can change the rights, take ownership of the
// object or delete it. The DACL is protected, so nothing is inherited into it.
constexpr wchar_t kMutexSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100001;;;AU)";
constexpr wchar_t kEventSddl[] = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x00100002;;;AU)";
constexpr DWORD kMutexRights = SYNCHRONIZE | MUTEX_MODIFY_STATE;
constexpr DWORD kEventRights = SYNCHRONIZE | EVENT_MODIFY_STATE;

struct Objects {
  HANDLE mutex = nullptr;
  HANDLE mark = nullptr;
  ~Objects() {
    if (mutex != nullptr) CloseHandle(mutex);
    if (mark != nullptr) CloseHandle(mark);
  }
};

// Global\<library>[.<scope>]; false when the scope is not a valid one.
bool base_name(const char* library, std::wstring& name) {
  name = L"Global\\";
  for (const char* p = library; *p != '\0'; ++p) name += static_cast<wchar_t>(*p);
  wchar_t scope[80];
  const DWORD n = GetEnvironmentVariableW(L"QUARNEL_LOCK_SCOPE", scope, 80);
  if (n == 0) return true;  // not set (or empty): the default lock
  if (n >= 80) return false;
  std::string narrow;
  for (DWORD i = 0; i < n; ++i) {
    if (scope[i] >= 128) return false;
    narrow += static_cast<char>(scope[i]);
  }
  if (!valid_lock_scope(narrow)) return false;
  name += L".";
  name += std::wstring(scope, n);
  return true;
}

// Creates the object with its narrow DACL, or opens the existing one with the rights
// a user of the lock needs (CreateXxxExW does both and asks only for those rights).
template <class Create>
HANDLE create(const wchar_t* sddl, Create&& make) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr)) {
    return nullptr;
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  HANDLE h = make(&attributes);
  LocalFree(sd);
  return h;
}

Objects* open_objects(const MachineLockSpec& spec) {
  std::wstring name;
  if (!base_name(spec.name, name)) return nullptr;
  auto objects = std::make_unique<Objects>();
  const std::wstring mutex_name = name + L".Lock";
  const std::wstring mark_name = name + L".Mark";
  objects->mutex = create(kMutexSddl, [&](SECURITY_ATTRIBUTES* sa) {
    return CreateMutexExW(sa, mutex_name.c_str(), 0, kMutexRights);
  });
  objects->mark = create(kEventSddl, [&](SECURITY_ATTRIBUTES* sa) {
    return CreateEventExW(sa, mark_name.c_str(), CREATE_EVENT_MANUAL_RESET, kEventRights);
  });
  if (objects->mutex == nullptr || objects->mark == nullptr) return nullptr;
  return objects.release();
}

Objects* objects(void* state) { return static_cast<Objects*>(state); }

}  // namespace

void* MachineLock::open_here() { return open_objects(*spec_); }

std::string machine_lock_place(const MachineLockSpec& lock) {
  std::wstring name;
  base_name(lock.name, name);  // the name so far when the scope is invalid
  std::string narrow;
  for (const wchar_t c : name + L".Lock") narrow += static_cast<char>(c);  // ASCII, as base_name takes it
  return narrow;
}

MachineLock::Taken MachineLock::take_slowly() {
  if (spec_ == nullptr) {
    open_lock_.lock();
    return Taken::kTaken;
  }
  Objects* o = objects(opened());
  if (o == nullptr) return Taken::kUnavailable;
  switch (WaitForSingleObject(o->mutex, spec_->wait_ms)) {
    case WAIT_OBJECT_0:
      return Taken::kTaken;
    case WAIT_ABANDONED:
      return Taken::kOwnerDied;
    case WAIT_TIMEOUT:
      return Taken::kTimedOut;
    default:
      return Taken::kUnavailable;
  }
}

void MachineLock::give_slowly() {
  if (spec_ == nullptr) {
    open_lock_.unlock();
    return;
  }
  ReleaseMutex(objects(state_.load(std::memory_order_relaxed))->mutex);
}

void MachineLock::close() { delete objects(state_.exchange(nullptr)); }

bool MachineLock::marked_here() const {
  const void* s = state_.load(std::memory_order_relaxed);
  return s != nullptr && WaitForSingleObject(static_cast<const Objects*>(s)->mark, 0) == WAIT_OBJECT_0;
}

void MachineLock::mark(bool on) {
  void* s = state_.load(std::memory_order_relaxed);
  if (s == nullptr) return;
  if (on) {
    SetEvent(objects(s)->mark);
  } else {
    ResetEvent(objects(s)->mark);
  }
}

}  // namespace quarnel
