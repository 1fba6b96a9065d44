/*
 * Compares SIDs as text and returns at the first match, so a server running as SYSTEM gives
 * kSystem even when the client runs as SYSTEM too.
 */
#include "server_trust.hpp"

namespace quarneld {

namespace {
constexpr const char* kSystemSid = "S-1-5-18";
}  // namespace

ServerTrust trust_pipe_server(const PipeServerFacts& f) {
  if (f.server.empty()) return ServerTrust::kRefused;
  if (f.server == kSystemSid) return ServerTrust::kSystem;
  if (!f.service.empty() && f.server == f.service) return ServerTrust::kService;
  if (!f.client.empty() && f.server == f.client) return ServerTrust::kClientItself;
  if (f.server_admin) return ServerTrust::kAdministrator;
  return ServerTrust::kRefused;
}

}  // namespace quarneld
