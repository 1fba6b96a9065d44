// Starting another program from a test or benchmark: directly (CreateProcessW,
// posix_spawn), never through a command interpreter, with its standard output and
// error captured in files. A program that cannot be started throws with the system's
// error code and its text.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace quarnel::test {

struct ProcessResult {
  int code = -1;    // exit code; 128 + signal number for a POSIX child killed by a signal
  std::string out;  // what it wrote to standard output
  std::string err;  // and to standard error
};

// A running child program. Its standard input is empty; its environment is this
// process's (the board file and lock scope included). Destroying a Process that is
// still running kills it.
class Process {
 public:
  Process(const std::filesystem::path& program, const std::vector<std::string>& args);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until the child has ended; false when it is still running after `timeout`.
  bool wait_for(std::chrono::milliseconds timeout);
  // Waits for the end (at most `timeout`, then kills it) and returns what it left.
  ProcessResult finish(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Ends the child at once, as SIGKILL or End Task would: it gets no chance to clean
  // up. Returns once it has ended.
  void kill();
  bool running();
  // What the child has written to standard output, and to standard error, so far.
  std::string output_so_far() const;
  std::string errors_so_far() const;
  // The operating system's process id.
  unsigned long id() const { return id_; }

 private:
  std::filesystem::path out_file_;
  std::filesystem::path err_file_;
  unsigned long id_ = 0;
  int code_ = -1;
  bool ended_ = false;
#if defined(_WIN32)
  void* handle_ = nullptr;
#endif
};

// Runs a program to its end (killed after `timeout`) and returns what it left.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The file name of a program of this build: `name` with ".exe" on Windows.
std::filesystem::path program_file(const std::string& name);

}  // namespace quarnel::test
