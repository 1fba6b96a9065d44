// Another program on the same computer that takes one of the buses' named mutexes:
// the stand-in for a hardware monitor in the bus mutex tests.
//
//   mutex_holder MUTEX TAKE_EVENT READY_EVENT RELEASE_EVENT release|abandon
//
// Waits until TAKE_EVENT is set, takes MUTEX, sets READY_EVENT, and holds the mutex
// until RELEASE_EVENT is set (at most a minute). Then "release" releases it and
// exits; "abandon" exits without releasing, which leaves the mutex abandoned.
#include <windows.h>

#include <cstring>
#include <string>

namespace {

std::wstring wide(const char* text) { return std::wstring(text, text + std::strlen(text)); }

HANDLE open_event(const char* name) {
  return OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, wide(name).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) return 2;
  const bool abandon = std::strcmp(argv[5], "abandon") == 0;
  HANDLE take = open_event(argv[2]);
  HANDLE ready = open_event(argv[3]);
  HANDLE release = open_event(argv[4]);
  if (take == nullptr || ready == nullptr || release == nullptr) return 3;
  if (WaitForSingleObject(take, 60000) != WAIT_OBJECT_0) return 4;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, wide(argv[1]).c_str());
  if (mutex == nullptr) return 5;
  const DWORD got = WaitForSingleObject(mutex, 10000);
  if (got != WAIT_OBJECT_0 && got != WAIT_ABANDONED) return 6;
  SetEvent(ready);
  WaitForSingleObject(release, 60000);
  if (abandon) ExitProcess(0);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
  return 0;
}
