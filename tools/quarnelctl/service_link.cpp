#include "service_link.hpp"

#if defined(QUARNELCTL_SERVICE_LINK)
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "local_interface.hpp"
#endif

namespace quarnelctl {

#if defined(QUARNELCTL_SERVICE_LINK)

struct ServiceLink::Connection {
  quarneld::LocalClient client;
};

ServiceLink::ServiceLink(std::string endpoint)
    : endpoint_(endpoint.empty() ? quarneld::default_endpoint() : std::move(endpoint)) {}

ServiceLink::~ServiceLink() = default;

nlohmann::json ServiceLink::request(const nlohmann::json& request) {
  try {
    if (!connection_) connection_.reset(new Connection{quarneld::LocalClient(endpoint_)});
    return connection_->client.request(request);
  } catch (const std::runtime_error& e) {
    connection_.reset();
    throw ServiceUnreachable(e.what());
  }
}

std::string default_holder() {
  const uid_t uid = ::getuid();
  std::string user = "uid " + std::to_string(uid);
  std::vector<char> buffer(4096);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) user = entry.pw_name;
  return user + ":" + std::to_string(::getppid());
}

#else

// This build has no transport to the service yet (Windows: the named pipe is to come).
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
  if (ok == answer.end() || !ok->is_boolean()) throw ServiceError("quarneld's answer says neither ok nor not");
  if (!ok->get<bool>()) {
    const auto error = answer.find("error");
    throw ServiceError(error != answer.end() && error->is_string() ? error->get<std::string>()
                                                                   : "quarneld refused without saying why");
  }
  answer.erase("ok");
  return answer;
}

}  // namespace quarnelctl
