#include "win32_pipe.hpp"

#include <stdexcept>

#include "quarneld/endpoint.hpp"

namespace quarneld::win32 {

void check_pipe_name(const std::string& name) {
  if (const auto problem = endpoint::problem(name)) {
    throw std::runtime_error("the endpoint '" + name + "' " + *problem);
  }
}

std::optional<DWORD> finish(HANDLE file, OVERLAPPED& ov, HANDLE stop, DWORD timeout, DWORD& error) {
  const HANDLE events[2] = {ov.hEvent, stop};
  const DWORD waited = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, timeout);
  if (waited != WAIT_OBJECT_0) {
    CancelIoEx(file, &ov);
    DWORD ignored = 0;
    GetOverlappedResult(file, &ov, &ignored, TRUE);
    error = waited == WAIT_TIMEOUT ? WAIT_TIMEOUT : ERROR_OPERATION_ABORTED;
    return std::nullopt;
  }
  DWORD moved = 0;
  if (!GetOverlappedResult(file, &ov, &moved, FALSE)) {
    error = GetLastError();
    return std::nullopt;
  }
  return moved;
}

}  // namespace quarneld::win32
