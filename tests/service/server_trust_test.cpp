// Whom a client of the Windows pipe trusts to serve it, as a rule of plain facts: under
// wine every process runs as one user, an administrator, so only the rule's table can
// show other users' servers and clients.
#include <gtest/gtest.h>

#include <string>

#include "server_trust.hpp"

namespace quarneld {
namespace {

constexpr const char* kSystem = "S-1-5-18";
constexpr const char* kService = "S-1-5-80-1111-2222-3333-4444-5555";
constexpr const char* kAlice = "S-1-5-21-1-2-3-1001";
constexpr const char* kBob = "S-1-5-21-1-2-3-1002";

TEST(ServerTrust, EveryRowOfTheRule) {
  const struct {
    const char* name;
    PipeServerFacts facts;
    ServerTrust expected;
  } cases[] = {
      {"the installed service", {kSystem, false, kAlice, kService}, ServerTrust::kSystem},
      {"the service on its virtual account", {kService, false, kAlice, kService}, ServerTrust::kService},
      {"a console quarneld of the client's own", {kAlice, false, kAlice, kService}, ServerTrust::kClientItself},
      {"an elevated administrator's console", {kBob, true, kAlice, kService}, ServerTrust::kAdministrator},
      {"another user's program", {kBob, false, kAlice, kService}, ServerTrust::kRefused},
      {"a server whose account cannot be told", {"", true, kAlice, kService}, ServerTrust::kRefused},
      {"a client that cannot tell its own account", {kBob, false, "", kService}, ServerTrust::kRefused},
      {"no service SID: only SYSTEM and the client", {kService, false, kAlice, ""}, ServerTrust::kRefused},
      {"SYSTEM needs no service SID", {kSystem, false, "", ""}, ServerTrust::kSystem},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trust_pipe_server(c.facts), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quarneld
