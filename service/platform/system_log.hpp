// Where the service's messages go: the journal or syslog on Linux, the event log on
// Windows, and standard error when run in the foreground; a test collects them.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarneld {

enum class Severity { kInfo, kNotice, kWarning, kError };

class SystemLog {
 public:
  virtual ~SystemLog() = default;
  virtual void write(Severity severity, std::string_view message) = 0;
};

// The platform's system log (syslog with ident "quarneld", facility daemon; the
// Windows event log, source "quarneld"), and standard error when `echo` is set. On
// Linux errors go to standard error as well unless systemd started the service (its
// journal keeps standard error too), so that whoever runs quarneld by hand sees why
// it would not start.
class PlatformLog final : public SystemLog {
 public:
  explicit PlatformLog(bool echo);
  ~PlatformLog() override;
  void write(Severity severity, std::string_view message) override;

 private:
  bool echo_;
  bool errors_to_stderr_ = false;  // Linux, outside systemd: errors reach the terminal too
  [[maybe_unused]] void* source_ = nullptr;  // Windows event source
};

// Keeps every message: for tests.
class MemoryLog final : public SystemLog {
 public:
  void write(Severity, std::string_view message) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(message);
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace quarneld
