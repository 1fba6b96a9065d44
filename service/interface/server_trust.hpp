// Whom a client of the Windows pipe trusts to serve it. Any process of the computer
// may make a pipe of the service's name while the service is not there to hold it (a
// restart, a failed start), and would then answer holds and check-ins in its place.
// So after connecting, the client looks at the account of the process serving the
// pipe and talks only to one it trusts:
// - SYSTEM: the service as installed;
// - the service's own account, NT SERVICE\quarneld: the service run under its
//   virtual account;
// - the client's own account: a quarneld the user started in a console is theirs,
//   and can do nothing to them they could not do themselves;
// - an administrator whose token has the Administrators group enabled (elevated): one
//   who could stop the service, replace its program or run anything as SYSTEM anyway,
//   so refusing them protects nothing and would refuse an operator's console run.
// Every other account is refused, as is a server whose account cannot be told.
//
// The facts are SIDs as text ("S-1-5-18"), so the rule is the same on every platform
// and its table is tested there.
#pragma once

#include <string>

namespace quarneld {

struct PipeServerFacts {
  std::string server;          // the serving process's account; empty when it cannot be told
  bool server_admin = false;   // its token has Administrators enabled
  std::string client;          // the client's own account
  std::string service;         // NT SERVICE\quarneld's SID
};

enum class ServerTrust { kSystem, kService, kClientItself, kAdministrator, kRefused };

ServerTrust trust_pipe_server(const PipeServerFacts& facts);

}  // namespace quarneld
