// The Windows event log, source "quarneld" in the Application log. `quarneld install`
// registers the source with quarneld.exe as its message file (one message, "%1"), so
// the viewer shows each line as written; without the registration the lines are
// still recorded, with the viewer's note that the description is missing.
#include <windows.h>

#include <cstdio>
#include <string>

#include "system_log.hpp"
#include "win32_text.hpp"

namespace quarneld {

namespace {

// The message file's only message: its whole text is the first insertion string.
constexpr DWORD kMessageId = 1;

WORD event_type(Severity severity) {
  switch (severity) {
    case Severity::kInfo:
    case Severity::kNotice:
      return EVENTLOG_INFORMATION_TYPE;
    case Severity::kWarning:
      return EVENTLOG_WARNING_TYPE;
    case Severity::kError:
      return EVENTLOG_ERROR_TYPE;
  }
  return EVENTLOG_INFORMATION_TYPE;
}

}  // namespace

PlatformLog::PlatformLog(bool echo) : echo_(echo), source_(RegisterEventSourceW(nullptr, L"quarneld")) {}

PlatformLog::~PlatformLog() {
  if (source_ != nullptr) DeregisterEventSource(static_cast<HANDLE>(source_));
}

void PlatformLog::write(Severity severity, std::string_view message) {
  if (source_ != nullptr) {
    const std::wstring text = win32::wide(message);
    const wchar_t* strings[] = {text.c_str()};
    ReportEventW(static_cast<HANDLE>(source_), event_type(severity), 0, kMessageId, nullptr, 1, 0, strings,
                 nullptr);
  }
  if (echo_) {
    std::fprintf(stderr, "quarneld: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
  }
}

}  // namespace quarneld
