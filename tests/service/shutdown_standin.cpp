// Stands in for the system's shutdown in the service's tests: appends one line to the
// file named by its first argument — the reason it was given and its other
// arguments, each in brackets so that spaces and quotes stay visible — and exits with
// the code of QUARNELD_STANDIN_EXIT (0 when unset). With QUARNELD_STANDIN_SLEEP_MS set
// it first sleeps that many milliseconds: a command that takes its time. With
// QUARNELD_STANDIN_REPORT set (Linux), the line also says which signals it found
// blocked and ignored, and which descriptors it found open, as it was started.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <dirent.h>

#include <fstream>

namespace {

// " blocked=<mask> ignored=<mask> open=<fd>,<fd>...": as the kernel tells them, the
// masks of the standard signals 1-31 (the C library keeps two real-time signals of its
// own, which no program starts with as it likes).
std::string how_started() {
  std::string text;
  {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      for (const char* key : {"SigBlk:", "SigIgn:"}) {
        if (line.rfind(key, 0) != 0) continue;
        const unsigned long long mask = std::strtoull(line.c_str() + 7, nullptr, 16) & 0x7FFFFFFFull;
        char hex[16];
        std::snprintf(hex, sizeof hex, "%llx", mask);
        text += std::string(key[3] == 'B' ? " blocked=" : " ignored=") + hex;
      }
    }
  }
  std::string open;
  if (DIR* d = opendir("/proc/self/fd")) {
    const int own = dirfd(d);
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.' || std::atoi(e->d_name) == own) continue;
      open += (open.empty() ? "" : ",") + std::string(e->d_name);
    }
    closedir(d);
  }
  return text + " open=" + open;
}

}  // namespace
#endif

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  if (const char* sleep = std::getenv("QUARNELD_STANDIN_SLEEP_MS"); sleep != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(sleep)));
  }
  std::string line = "reason=";
  const char* reason = std::getenv("QUARNELD_SHUTDOWN_REASON");
  line += reason != nullptr ? reason : "(none)";
  for (int i = 2; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
#if !defined(_WIN32)
  if (std::getenv("QUARNELD_STANDIN_REPORT") != nullptr) line += how_started();
#endif
  line += '\n';
  std::FILE* f = std::fopen(argv[1], "a");
  if (f == nullptr) return 65;
  std::fputs(line.c_str(), f);
  std::fclose(f);
  const char* code = std::getenv("QUARNELD_STANDIN_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
