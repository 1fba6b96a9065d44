/*
 * Starts a child with its output going to two temporary files, waits for its end and reads the
 * files back. The constructor opens the files and spawns the child. wait_for is the one place that
 * collects the exit code and sets ended_; running, kill and finish all go through it. Once ended_
 * is set, the child is neither waited for nor signalled again.
 */
#include "process.hpp"

#include <atomic>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "command_line.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace quarnel::test {

namespace {

// Numbers the children of this process, so that two of them never share output files: the first
// gets names ending in "-1.out" and "-1.err". Atomic, as Process objects may be made on several
// threads.
std::atomic<unsigned> g_count{0};

unsigned long own_id() {
#if defined(_WIN32)
  return GetCurrentProcessId();
#else
  return static_cast<unsigned long>(getpid());
#endif
}

// Where a child's output goes: files in the temporary folder named after this
// process, so that parallel test programs never share one.
std::filesystem::path output_file(unsigned n, const char* stream) {
  return std::filesystem::temp_directory_path() /
         ("quarnel-child-" + std::to_string(own_id()) + "-" + std::to_string(n) + "." + stream);
}

// Binary mode keeps the bytes as the child wrote them, line ends included. A file that cannot be
// opened gives an empty string.
std::string slurp(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

[[noreturn]] void cannot_start(const std::filesystem::path& program, int code, const std::string& what) {
  throw std::runtime_error("cannot start " + program.string() + ": " + what + " (system error " +
                           std::to_string(code) + ")");
}

#if defined(_WIN32)

// The length -1 makes both calls count the terminating null, which the resize then drops: "ab"
// gives n = 3 and a result of 2 characters. When the conversion fails, n is 0 and the result is
// empty.
std::wstring wide(const std::string& s) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), n);
  w.resize(w.size() - 1);
  return w;
}

// Keeps the first line of the system's message and puts '?' for each character outside ASCII, so
// the text fits a plain exception message.
std::string system_text(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the function stores a pointer to its own buffer in `text`, hence the
  // cast; LocalFree releases it.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                     FORMAT_MESSAGE_IGNORE_INSERTS,
                 nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string narrow;
  for (const wchar_t* p = text; p != nullptr && *p != 0 && *p != L'\r' && *p != L'\n'; ++p) {
    narrow += *p < 128 ? static_cast<char>(*p) : '?';
  }
  if (text != nullptr) LocalFree(text);
  return narrow.empty() ? "unknown error" : narrow;
}

// The TRUE lets the child inherit the handle. Sharing lets output_so_far read a file that the
// child still holds open for writing.
HANDLE inheritable(const std::wstring& path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     &sa, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

#endif

}  // namespace

std::filesystem::path program_file(const std::string& name) {
#if defined(_WIN32)
  return name + ".exe";
#else
  return name;
#endif
}

Process::Process(const std::filesystem::path& program, const std::vector<std::string>& args) {
  const unsigned n = ++g_count;
  out_file_ = output_file(n, "out");
  err_file_ = output_file(n, "err");
#if defined(_WIN32)
  // CreateProcessW takes a single command line, so each argument is quoted to reach the child as
  // one piece. The program goes first, as the child's argv[0].
  std::wstring command = quarnel::quote_argument(program.wstring());
  for (const auto& a : args) command += L" " + quarnel::quote_argument(wide(a));
  HANDLE in = inheritable(L"NUL", GENERIC_READ, OPEN_EXISTING);
  HANDLE out = inheritable(out_file_.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = inheritable(err_file_.wstring(), GENERIC_WRITE, CREATE_ALWAYS);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  const BOOL started = in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE &&
                       err != INVALID_HANDLE_VALUE &&
                       CreateProcessW(program.wstring().c_str(), command.data(), nullptr, nullptr,
                                      TRUE, 0, nullptr, nullptr, &startup, &info);
  // Read before the CloseHandle calls, which could replace it.
  const DWORD error = GetLastError();
  for (HANDLE h : {in, out, err}) {
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  if (!started) cannot_start(program, static_cast<int>(error), system_text(error));
  // The process handle is kept for waiting and for the exit code; while it is open, Windows does
  // not give the id to another process.
  CloseHandle(info.hThread);
  handle_ = info.hProcess;
  id_ = info.dwProcessId;
#else
  // argv points into these strings, so the vector must be complete before the first data() is
  // taken: a later insertion could move them.
  std::vector<std::string> owned{program.string()};
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number instead of setting errno.
  if (error != 0) cannot_start(program, error, std::generic_category().message(error));
  id_ = static_cast<unsigned long>(pid);
#endif
}

// The kill comes first because it needs the handle and waits for the end, so the child no longer
// has the files open when they are removed.
Process::~Process() {
  if (!ended_) kill();
#if defined(_WIN32)
  if (handle_ != nullptr) CloseHandle(static_cast<HANDLE>(handle_));
#endif
  std::error_code ignored;
  std::filesystem::remove(out_file_, ignored);
  std::filesystem::remove(err_file_, ignored);
}

bool Process::wait_for(std::chrono::milliseconds timeout) {
  if (ended_) return true;
#if defined(_WIN32)
  const auto ms = static_cast<DWORD>(timeout.count());
  if (WaitForSingleObject(static_cast<HANDLE>(handle_), ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(static_cast<HANDLE>(handle_), &code);
  code_ = static_cast<int>(code);
#else
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // A successful waitpid reaps the child, and its id may then go to another process. That is why
    // ended_ is tested before each further wait or signal.
    const pid_t r = waitpid(static_cast<pid_t>(id_), &status, WNOHANG);
    if (r == static_cast<pid_t>(id_)) break;
    // The child can no longer be waited for, for example because it was already reaped elsewhere:
    // it counts as ended, with code -1.
    if (r < 0 && errno != EINTR) {
      code_ = -1;
      ended_ = true;
      return true;
    }
    // Tested after waitpid, so a timeout of 0 still looks once; running() depends on that.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // An exit with 3 gives 3; an end by SIGKILL, signal 9, gives 128 + 9 = 137.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
#endif
  ended_ = true;
  return true;
}

bool Process::running() { return !wait_for(std::chrono::milliseconds(0)); }

std::string Process::output_so_far() const { return slurp(out_file_); }

std::string Process::errors_so_far() const { return slurp(err_file_); }

void Process::kill() {
  if (ended_) return;
#if defined(_WIN32)
  // The same code that wait_for works out for SIGKILL on POSIX, so callers see 137 on both
  // platforms.
  TerminateProcess(static_cast<HANDLE>(handle_), 137);
#else
  ::kill(static_cast<pid_t>(id_), SIGKILL);
#endif
  // Collects the exit code and sets ended_, which finish and the destructor rely on.
  wait_for(std::chrono::hours(1));
}

ProcessResult Process::finish(std::chrono::milliseconds timeout) {
  if (!wait_for(timeout)) kill();
  return ProcessResult{code_, slurp(out_file_), slurp(err_file_)};
}

// The result holds copies of the output, so it outlives `p`, whose destructor deletes the files.
ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) {
  Process p(program, args);
  return p.finish(timeout);
}

}  // namespace quarnel::test
