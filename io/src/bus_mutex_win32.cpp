#include <windows.h>
// after windows.h
#include <sddl.h>

#include "bus_mutex.hpp"

namespace quarnel {

namespace {

// Every program on the computer must be able to open the mutex, whoever created it:
// a monitoring service running as LocalSystem, a user's tool, this kit in a user's
// program. The DACL grants GENERIC_ALL (for a mutex: MUTEX_ALL_ACCESS, which includes
// the SYNCHRONIZE | MUTEX_MODIFY_STATE a waiter needs) to Everyone, which also covers
// services and the system account. The low mandatory label lets sandboxed
// low-integrity programs take it too; without it, the default "no write up" policy
// denies them MUTEX_MODIFY_STATE on an object created at medium or high integrity.
constexpr wchar_t kSharedSddl[] = L"D:(A;;GA;;;WD)S:(ML;;NW;;;LW)";
constexpr wchar_t kSharedSddlWithoutLabel[] = L"D:(A;;GA;;;WD)";

HANDLE create_shared(const wchar_t* name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedSddl, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    // A system that knows no mandatory labels.
    ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedSddlWithoutLabel, SDDL_REVISION_1,
                                                         &sd, nullptr);
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  HANDLE mutex = CreateMutexW(sd != nullptr ? &attributes : nullptr, FALSE, name);
  if (sd != nullptr) LocalFree(sd);
  return mutex;
}

}  // namespace

// Opening: create the mutex (or open it when it exists, which CreateMutexW does as
// well); creating one under Global\ needs SeCreateGlobalPrivilege, which programs of a
// user session lack, so failing that, open the existing one with the two rights a
// waiter needs. When it does not exist and cannot be created, no program holds a
// handle to it, so nobody is serialising on it: the call goes on without it, and the
// next call tries again. When it exists but cannot be opened, another program uses it
// and the kit cannot keep out of its way: the call fails like a held mutex. There is
// no fallback to a Local\ name, which the other programs would not see.
bool BusMutex::acquire() {
  if (held_) return true;
  if (bus_ == nullptr) {
    held_ = true;
    return true;
  }
  if (handle_ == nullptr) {
    handle_ = create_shared(bus_->mutex_name);
    if (handle_ == nullptr) {
      handle_ = OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, bus_->mutex_name);
    }
    if (handle_ == nullptr) {
      const DWORD error = GetLastError();
      held_ = error == ERROR_FILE_NOT_FOUND;
      return held_;
    }
  }
  const DWORD wait = WaitForSingleObject(static_cast<HANDLE>(handle_), bus_->wait_ms);
  held_ = wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED;
  return held_;
}

void BusMutex::release() {
  if (held_ && handle_ != nullptr) ReleaseMutex(static_cast<HANDLE>(handle_));
  held_ = false;
}

void BusMutex::close() {
  release();
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
}

}  // namespace quarnel
