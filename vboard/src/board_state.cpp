#include "board_state.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <utility>
#include <vector>
#else
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace vboard {

namespace {

// The board of this process when its file cannot be mapped: still a whole board,
// only not shared with other processes.
constinit BoardState g_private_board{};

// The magic word doubles as the initialisation state of a mapped board: 0 in a new
// (zero-filled) file, kInitializing while one process lays out the power-on state,
// kBoardMagic once the board is ready.
constexpr std::uint32_t kInitializing = 1;

std::string g_path;          // the board file, empty for a private board
std::string g_path_problem;  // why the board is private, if it is

std::string default_path() {
#if defined(_WIN32)
  wchar_t folder[MAX_PATH + 1];
  const DWORD n = GetTempPathW(MAX_PATH + 1, folder);
  if (n == 0 || n > MAX_PATH) return {};
  char narrow[4 * (MAX_PATH + 1)];
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, folder, -1, narrow, sizeof narrow, nullptr, nullptr);
  if (bytes <= 0) return {};
  return std::string(narrow) + "quarnel-vboard.bin";
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp";
  return folder + "/quarnel-vboard-" + std::to_string(getuid()) + ".bin";
#endif
}

#if defined(_WIN32)
// Under Wine a Linux path such as /tmp/board names the same file as a native
// process's, through the drive Z: that Wine maps to the Linux root.
std::wstring windows_path(const std::string& path) {
  std::string p = path;
  const bool under_wine = GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
  if (under_wine && !p.empty() && p[0] == '/') {
    p = "Z:" + p;
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
  }
  const int n = MultiByteToWideChar(CP_UTF8, 0, p.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n > 0 ? n : 1), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, p.c_str(), -1, wide.data(), n);
  wide.resize(wide.size() - 1);
  return wide;
}

// The user this process runs as, and the owner it gives the objects it creates (the
// Administrators group for an elevated administrator).
struct OwnIdentity {
  std::vector<unsigned char> user;
  std::vector<unsigned char> owner;
};

OwnIdentity own_identity() {
  OwnIdentity id;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return id;
  for (const auto& [kind, into] : {std::pair{TokenUser, &id.user}, std::pair{TokenOwner, &id.owner}}) {
    DWORD n = 0;
    GetTokenInformation(token, kind, nullptr, 0, &n);
    into->resize(n);
    if (n == 0 || !GetTokenInformation(token, kind, into->data(), n, &n)) into->clear();
  }
  CloseHandle(token);
  return id;
}

PSID sid_of(const std::vector<unsigned char>& token_information) {
  // TOKEN_USER and TOKEN_OWNER both begin with the SID's pointer.
  if (token_information.size() < sizeof(PSID)) return nullptr;
  PSID sid = nullptr;
  std::memcpy(&sid, token_information.data(), sizeof sid);
  return sid;
}

// A new board file grants this user alone read and write access. Wine maps that to
// the Unix owner and group (0640 under the usual umask), which a native process
// refuses: where both share a board, a native process should create the file.
struct OwnerOnly {
  SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), nullptr, FALSE};
  PSECURITY_DESCRIPTOR descriptor = nullptr;

  explicit OwnerOnly(PSID user) {
    LPWSTR text = nullptr;
    if (user == nullptr || !ConvertSidToStringSidW(user, &text)) return;
    const std::wstring sddl = std::wstring(L"D:P(A;;FRFW;;;") + text + L")";
    LocalFree(text);
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                             &descriptor, nullptr)) {
      attributes.lpSecurityDescriptor = descriptor;
    }
  }
  ~OwnerOnly() {
    if (descriptor != nullptr) LocalFree(descriptor);
  }
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
};

// Only a plain file with one name that this user owns: the default lies in the user's
// temporary folder, but QUARNEL_VBOARD_FILE may name any place.
std::string refusal(HANDLE file, const OwnIdentity& id) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) {
    return "cannot look at it (error " + std::to_string(GetLastError()) + ")";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "refused: it is a reparse point (a link to another place), not a plain file";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "refused: it is a folder";
  if (info.nNumberOfLinks != 1) {
    return "refused: it has " + std::to_string(info.nNumberOfLinks) +
           " hard links; a board file must have one name only (delete it, or use another file)";
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &descriptor) != ERROR_SUCCESS) {
    return "refused: cannot tell its owner";
  }
  const PSID user = sid_of(id.user);
  const PSID own_owner = sid_of(id.owner);
  const bool ours = owner != nullptr && ((user != nullptr && EqualSid(owner, user)) ||
                                         (own_owner != nullptr && EqualSid(owner, own_owner)));
  LocalFree(descriptor);
  if (!ours) return "refused: another user owns it (delete it, or use another file)";
  return {};
}

void* map_file(const std::string& path, std::string& problem) {
  const OwnIdentity id = own_identity();
  OwnerOnly security(sid_of(id.user));
  // The link itself is opened, not what it points to, so that it can be refused.
  HANDLE file = CreateFileW(windows_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            &security.attributes, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    problem = "cannot open it (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  problem = refusal(file, id);
  if (!problem.empty()) {
    CloseHandle(file);
    return nullptr;
  }
  LARGE_INTEGER size{};
  size.QuadPart = static_cast<LONGLONG>(sizeof(BoardState));
  // The mapping grows a shorter file to the board's size, zero-filled.
  HANDLE mapping = CreateFileMappingW(file, nullptr, PAGE_READWRITE,
                                      static_cast<DWORD>(size.QuadPart >> 32),
                                      static_cast<DWORD>(size.QuadPart & 0xFFFFFFFF), nullptr);
  CloseHandle(file);
  if (mapping == nullptr) {
    problem = "cannot map it (error " + std::to_string(GetLastError()) + ")";
    return nullptr;
  }
  void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(BoardState));
  CloseHandle(mapping);
  if (view == nullptr) problem = "cannot map it (error " + std::to_string(GetLastError()) + ")";
  return view;
}
#else
void* map_file(const std::string& path, std::string& problem) {
  // Never through a symbolic link, and only a regular file of our own: the default
  // lies in a folder every user can write to.
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    problem = std::string("cannot open it: ") + std::strerror(errno);
    return nullptr;
  }
  struct stat info {};
  void* view = nullptr;
  char mode[8];
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
    problem = "it is not a regular file of this user";
  } else if (info.st_nlink != 1) {
    // Another name of the same file may lie in a folder where others can reach it.
    problem = "refused: it has " + std::to_string(info.st_nlink) +
              " hard links; a board file must have one name only (delete it, or use "
              "another file)";
  } else if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    problem = std::string("refused: its mode ") + mode +
              " lets other users reach it; a board file must be readable and writable by "
              "its owner alone (chmod 600 it, or delete it)";
  } else if (static_cast<std::size_t>(info.st_size) < sizeof(BoardState) &&
             ftruncate(fd, static_cast<off_t>(sizeof(BoardState))) != 0) {
    problem = std::string("cannot size it: ") + std::strerror(errno);
  } else {
    view = mmap(nullptr, sizeof(BoardState), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (view == MAP_FAILED) {
      view = nullptr;
      problem = std::string("cannot map it: ") + std::strerror(errno);
    }
  }
  close(fd);
  return view;
}
#endif

// Makes the mapped memory a ready board: a new file, or one left by another layout
// of the board, gets the power-on state; a ready board is taken as it is, CMOS and
// all, as the real board keeps its CMOS across a restart. One process lays the board
// out while the others wait; one that died half-way is taken over after a while.
BoardState* adopt(void* memory) {
  auto* s = static_cast<BoardState*>(memory);
  std::atomic_ref<std::uint32_t> magic(s->magic);
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (;;) {
    std::uint32_t seen = magic.load(std::memory_order_acquire);
    if (seen == kBoardMagic && s->layout_version == kBoardLayoutVersion &&
        s->size == sizeof(BoardState)) {
      return s;
    }
    if (seen == kInitializing && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::yield();
      continue;
    }
    if (!magic.compare_exchange_strong(seen, kInitializing, std::memory_order_acq_rel)) continue;
    auto fresh = std::make_unique<BoardState>();
    fresh->magic = kInitializing;
    std::memcpy(static_cast<void*>(s), static_cast<const void*>(fresh.get()), sizeof(BoardState));
    magic.store(kBoardMagic, std::memory_order_release);
    return s;
  }
}

BoardState* open_board() {
  const char* named = std::getenv(kBoardFileVariable);
  std::string path = named != nullptr && named[0] != '\0' ? named : default_path();
  std::string problem = path.empty() ? "no temporary folder" : "";
  void* memory = path.empty() ? nullptr : map_file(path, problem);
  if (memory == nullptr) {
    g_path_problem = path + ": " + problem;
    std::fprintf(stderr, "virtual board: %s; this process has a board of its own\n",
                 g_path_problem.c_str());
    return &g_private_board;
  }
  g_path = path;
  return adopt(memory);
}

}  // namespace

BoardState& board() {
  static BoardState* const state = open_board();
  return *state;
}

const std::string& board_file() {
  board();
  return g_path;
}

namespace {

#if !defined(_WIN32)
// getpid() costs a system call, and every access takes the lock: the id is kept, and
// renewed in a child that fork() makes.
std::uint32_t g_pid = 0;

void note_pid() { g_pid = static_cast<std::uint32_t>(getpid()); }

std::uint32_t own_pid() {
  static const bool noted = [] {
    note_pid();
    pthread_atfork(nullptr, nullptr, note_pid);
    return true;
  }();
  (void)noted;
  return g_pid;
}
#endif

std::uint64_t own_lock_word() {
#if defined(_WIN32)
  return kLockWindowsProcess | GetCurrentProcessId();
#else
  return kLockPosixProcess | own_pid();
#endif
}

enum class Holder { kAlive, kGone, kUnknown };

#if defined(_WIN32)
Holder look_at(std::uint32_t pid) {
  if (pid == GetCurrentProcessId()) return Holder::kAlive;
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (process == nullptr) {
    // No such process; any other refusal (access denied) means it exists.
    return GetLastError() == ERROR_INVALID_PARAMETER ? Holder::kGone : Holder::kAlive;
  }
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended ? Holder::kGone : Holder::kAlive;
}
#else
Holder look_at(std::uint32_t pid) {
  if (pid == own_pid()) return Holder::kAlive;
  if (pid == 0 || pid > 0x7FFFFFFFu) return Holder::kGone;
  if (kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return Holder::kGone;
  // A killed process that its parent has not yet waited for is a zombie: it exists,
  // but runs no more. A stopped one (state T or t) lives.
  char name[32];
  std::snprintf(name, sizeof name, "/proc/%u/stat", pid);
  std::FILE* stat = std::fopen(name, "r");
  if (stat == nullptr) return Holder::kAlive;
  char text[512];
  const std::size_t n = std::fread(text, 1, sizeof text - 1, stat);
  std::fclose(stat);
  text[n] = '\0';
  const char* end_of_name = std::strrchr(text, ')');
  if (end_of_name != nullptr && end_of_name[1] == ' ' &&
      (end_of_name[2] == 'Z' || end_of_name[2] == 'X')) {
    return Holder::kGone;
  }
  return Holder::kAlive;
}
#endif

Holder look_at_holder(std::uint64_t holder, std::uint64_t self) {
  if ((holder & kLockKindMask) != (self & kLockKindMask)) return Holder::kUnknown;
  return look_at(static_cast<std::uint32_t>(holder));
}

const char* kind_of(std::uint64_t holder) {
  switch (holder & kLockKindMask) {
    case kLockPosixProcess: return "native Linux";
    case kLockWindowsProcess: return "Windows (Wine)";
    default: return "unknown";
  }
}

// Longer than any access takes, however loaded the machine: an access holds the lock
// for a few instructions, and a preempted holder gets its core back within
// milliseconds.
constexpr auto kHolderCheckAfter = std::chrono::seconds(1);
constexpr auto kHolderCheckEvery = std::chrono::milliseconds(100);
constexpr auto kLongHold = std::chrono::seconds(10);

}  // namespace

BoardLock::BoardLock(BoardState& s) : lock_(s.lock), self_(own_lock_word()) {
  std::uint64_t expected = 0;
  if (lock_.compare_exchange_strong(expected, self_, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    return;
  }
  wait();
}

void BoardLock::wait() {
  const auto begin = std::chrono::steady_clock::now();
  auto next_check = begin + kHolderCheckAfter;
  std::uint64_t reported = 0;  // the holder already named on standard error
  const char* file = g_path.empty() ? "this process's own board" : g_path.c_str();
  for (;;) {
    // Wait on plain loads so the waiting cores do not fight over the cache line.
    std::uint64_t holder = lock_.load(std::memory_order_relaxed);
    if (holder == 0) {
      if (lock_.compare_exchange_weak(holder, self_, std::memory_order_acquire,
                                      std::memory_order_relaxed)) {
        return;
      }
      continue;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_check) {
      std::this_thread::yield();
      continue;
    }
    // Held far longer than an access takes: look at the holder now and then, and
    // wait without taking a core meanwhile.
    next_check = now + kHolderCheckEvery;
    const auto pid = static_cast<unsigned>(holder & 0xFFFFFFFF);
    switch (look_at_holder(holder, self_)) {
      case Holder::kGone:
        if (lock_.compare_exchange_strong(holder, self_, std::memory_order_acquire,
                                          std::memory_order_relaxed)) {
          std::fprintf(stderr,
                       "virtual board: process %u ended while it held the lock of %s; "
                       "this process took the lock over (that process's last access "
                       "may be incomplete)\n",
                       pid, file);
          return;
        }
        continue;
      case Holder::kUnknown:
        if (reported != holder) {
          reported = holder;
          std::fprintf(stderr,
                       "virtual board: the lock of %s has been held for over a second by "
                       "%s process %u, which a %s process cannot look at; waiting for it. "
                       "If that process is gone, end every program that uses the board, "
                       "delete %s and start them again\n",
                       file, kind_of(holder), pid, kind_of(self_), file);
        }
        break;
      case Holder::kAlive:
        if (reported != holder && now - begin >= kLongHold) {
          reported = holder;
          std::fprintf(stderr,
                       "virtual board: the lock of %s has been held for over %d seconds by "
                       "process %u, which still exists (stopped, or in a debugger?); "
                       "waiting for it\n",
                       file, static_cast<int>(kLongHold.count()), pid);
        }
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

BoardLock::~BoardLock() {
  std::uint64_t expected = self_;
  lock_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed);
}

std::uint32_t lock_holder(const BoardState& s) {
  return static_cast<std::uint32_t>(s.lock.load(std::memory_order_relaxed));
}

// Wall-clock time: the one clock whose readings agree between processes, native and
// under Wine alike, so that a measurement started by one process ends on time for
// another.
std::uint64_t now_ns(const BoardState& s) {
  const auto t = std::chrono::system_clock::now().time_since_epoch();
  const auto wall = std::chrono::duration_cast<std::chrono::nanoseconds>(t).count();
  return static_cast<std::uint64_t>(wall) + static_cast<std::uint64_t>(s.machine.clock_offset_ns);
}

}  // namespace vboard
