#include <syslog.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "system_log.hpp"

namespace quarneld {

namespace {

int priority(Severity severity) {
  switch (severity) {
    case Severity::kInfo:
      return LOG_INFO;
    case Severity::kNotice:
      return LOG_NOTICE;
    case Severity::kWarning:
      return LOG_WARNING;
    case Severity::kError:
      return LOG_ERR;
  }
  return LOG_NOTICE;
}

}  // namespace

// syslog reaches the journal through /dev/log where systemd runs, and the classic
// syslog daemon elsewhere; LOG_PID lets either tell two services apart.
PlatformLog::PlatformLog(bool echo)
    : echo_(echo), errors_to_stderr_(std::getenv("INVOCATION_ID") == nullptr) {
  openlog("quarneld", LOG_PID, LOG_DAEMON);
}

PlatformLog::~PlatformLog() { closelog(); }

void PlatformLog::write(Severity severity, std::string_view message) {
  const std::string text(message);
  syslog(priority(severity), "%s", text.c_str());
  if (echo_ || (errors_to_stderr_ && severity == Severity::kError)) {
    std::fprintf(stderr, "quarneld: %s\n", text.c_str());
    std::fflush(stderr);
  }
}

}  // namespace quarneld
