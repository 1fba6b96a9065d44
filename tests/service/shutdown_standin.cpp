// Stands in for the system's shutdown in the service's tests: appends one line to the
// file named by its first argument — the reason it was given and its other
// arguments, each in brackets so that spaces and quotes stay visible — and exits with
// the code of QUARNELD_STANDIN_EXIT (0 when unset).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 64;
  std::string line = "reason=";
  const char* reason = std::getenv("QUARNELD_SHUTDOWN_REASON");
  line += reason != nullptr ? reason : "(none)";
  for (int i = 2; i < argc; ++i) line += std::string(" [") + argv[i] + "]";
  line += '\n';
  std::FILE* f = std::fopen(argv[1], "a");
  if (f == nullptr) return 65;
  std::fputs(line.c_str(), f);
  std::fclose(f);
  const char* code = std::getenv("QUARNELD_STANDIN_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
