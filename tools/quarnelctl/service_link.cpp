/*
 * Sends requests to quarneld as JSON and checks its answers, and builds the default holder name.
 * QUARNELCTL_SERVICE_LINK chooses between two builds: with it, request() connects at its first
 * call and keeps the connection; without it, request() throws. ask() is common to both and works
 * on top of request().
 */
#include "service_link.hpp"

#include "quarneld/request_rules.hpp"

#if defined(QUARNELCTL_SERVICE_LINK)
#if defined(_WIN32)
#include <windows.h>
// after windows.h
#include <tlhelp32.h>
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <vector>

#include "quarneld/local_client.hpp"
#endif

namespace quarnelctl {

#if defined(QUARNELCTL_SERVICE_LINK)

struct ServiceLink::Connection {
  quarneld::LocalClient client;
};

ServiceLink::ServiceLink(std::string endpoint)
    : endpoint_(endpoint.empty() ? quarneld::default_endpoint() : std::move(endpoint)) {}

// Defaulted here, after Connection is defined, so that destroying connection_ sees the complete
// type.
ServiceLink::~ServiceLink() = default;

nlohmann::json ServiceLink::request(const nlohmann::json& request) {
  try {
    if (!connection_) connection_.reset(new Connection{quarneld::LocalClient(endpoint_)});
    return connection_->client.request(request);
  } catch (const std::runtime_error& e) {
    // Dropping the connection makes the next request open a new one instead of going on with an
    // exchange that broke off.
    connection_.reset();
    throw ServiceUnreachable(e.what());
  }
}

#if defined(_WIN32)
namespace {

// The process that started this one (the shell, the script), as the snapshot of the
// system's processes tells it; 0 when it cannot be found.
unsigned long parent_process_id() {
  const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  unsigned long parent = 0;
  for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == GetCurrentProcessId()) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snapshot);
  return parent;
}

}  // namespace

std::string default_holder() {
  wchar_t name[256];
  DWORD size = 256;
  std::string user = "user";
  // On success `size` counts the terminating null: a four-letter name gives 5, and 4 characters
  // are converted below.
  if (GetUserNameW(name, &size) && size > 1) {
    // This first call only measures the UTF-8 length; the second one fills the string. If the
    // conversion fails, the user part stays empty.
    const int n = WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size - 1), nullptr, 0, nullptr, nullptr);
    user.assign(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, name, static_cast<int>(size - 1), user.data(), n, nullptr, nullptr);
  }
  return user + ":" + std::to_string(parent_process_id());
}
#else
std::string default_holder() {
  const uid_t uid = ::getuid();
  std::string user = "uid " + std::to_string(uid);
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  // A user without an entry also returns 0, but with `found` null, so both are tested; "uid 1000"
  // or the like then stays. The name lies in `buffer` and is copied while that still exists.
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) user = entry.pw_name;
  // With the parent's process number, commands started by the same shell get the same holder name.
  return user + ":" + std::to_string(::getppid());
}
#endif

#else

// This build has no local interface (the service was left out of it).
struct ServiceLink::Connection {};
ServiceLink::ServiceLink(std::string endpoint) : endpoint_(std::move(endpoint)) {}
ServiceLink::~ServiceLink() = default;
nlohmann::json ServiceLink::request(const nlohmann::json&) {
  throw ServiceError("the service commands are not available on this build yet");
}
std::string default_holder() { return "quarnelctl"; }

#endif

nlohmann::json ServiceLink::ask(const nlohmann::json& request) {
  nlohmann::json answer = this->request(request);
  const auto ok = answer.find("ok");
  // An answer that is not a JSON object ends here too, since find() then returns end().
  if (ok == answer.end() || !ok->is_boolean()) throw ServiceError("quarneld's answer says neither ok nor not");
  if (!ok->get<bool>()) {
    const auto error = answer.find("error");
    // The service's words, escaped for the terminal: they may quote a name.
    throw ServiceError(error != answer.end() && error->is_string() ? quarneld::rules::escaped(error->get<std::string>())
                                                                   : "quarneld refused without saying why");
  }
  // "ok" is known to be true by now, so the caller gets only the remaining fields.
  answer.erase("ok");
  return answer;
}

}  // namespace quarnelctl
