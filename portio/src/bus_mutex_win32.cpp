#include <windows.h>
// after windows.h
#include <sddl.h>

#include "bus_mutex.hpp"

namespace quarnel {

namespace {

// Every program on the computer must be able to wait for the mutex and release it,
// whoever created it: a monitoring service running as LocalSystem, a user's tool,
// this kit in a user's program. The DACL grants Everyone exactly those two rights,
// SYNCHRONIZE | MUTEX_MODIFY_STATE, and administrators and SYSTEM full control:
// nobody else can change the mutex's rights or owner, or delete it. The low
// mandatory label lets sandboxed low-integrity programs take it too; without it, the
// default "no write up" policy denies them MUTEX_MODIFY_STATE on an object created at
// medium or high integrity.
constexpr wchar_t kSharedSddl[] =
    L"D:(A;;0x00100001;;;WD)(A;;GA;;;BA)(A;;GA;;;SY)S:(ML;;NW;;;LW)";
constexpr wchar_t kSharedSddlWithoutLabel[] = L"D:(A;;0x00100001;;;WD)(A;;GA;;;BA)(A;;GA;;;SY)";

HANDLE create_shared(const wchar_t* name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedSddl, SDDL_REVISION_1, &sd,
                                                            nullptr)) {
    // A system that knows no mandatory labels.
    ConvertStringSecurityDescriptorToSecurityDescriptorW(kSharedSddlWithoutLabel, SDDL_REVISION_1,
                                                         &sd, nullptr);
  }
  SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
  HANDLE mutex = CreateMutexExW(sd != nullptr ? &attributes : nullptr, name, 0,
                                SYNCHRONIZE | MUTEX_MODIFY_STATE);
  if (sd != nullptr) LocalFree(sd);
  return mutex;
}

}  // namespace

// Opening: create the mutex, or open the existing one, asking only for the two rights
// a waiter needs (an existing mutex made by another vendor's tool may grant no more);
// failing that, open it with those rights. When it does not exist and cannot be
// created, no program holds a handle to it, so nobody is serialising on it: the call
// goes on without it, and the next call tries again. When it exists but cannot be
// opened, another program uses it and the kit cannot keep out of its way: the call
// fails like a held mutex. There is no fallback to a Local\ name, which the other
// programs would not see.
bool BusMutex::acquire(std::uint32_t wait_ms) {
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
  const DWORD wait = WaitForSingleObject(static_cast<HANDLE>(handle_), wait_ms);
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
