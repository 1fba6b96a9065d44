// What the MQTT client needs of the network and the libraries' texts (network.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace quarneld::mqtt::net {

// An error number of the system (or of Winsock) in words.
std::string system_error_text(int code);
// The broker's answer to CONNECT (MQTT 3.1.1 return codes) in words.
std::string connack_text(int code);
// OpenSSL's own words at the end of one of its error lines.
std::string openssl_reason(const std::string& line);

// One address of a broker's host name.
struct Endpoint {
  std::string address;  // numeric, as libmosquitto is to connect to it: "127.0.0.1", "::1"
  sockaddr_storage socket_address{};
  int size = 0;
};

// How often a wait on the network looks at its owner's interrupt.
inline constexpr std::chrono::milliseconds kInterruptCheck{50};

// The one name resolved by the client itself, and its one address.
inline constexpr const char* kLocalhost = "localhost";
inline constexpr const char* kLocalhostAddress = "127.0.0.1";

// The addresses of a host name, or why there are none.
struct Resolved {
  std::vector<Endpoint> endpoints;  // in the order the system gives them
  std::string error;                // set when there are none
};
// Every address of the host name ("localhost": 127.0.0.1 alone). The system's look-up (which may wait on a name
// server without bound) runs on a thread of its own; when it takes longer than
// `timeout`, or `interrupted` is set, that thread is left to finish alone and nothing
// waits for it.
Resolved resolve(const std::string& host, int port, std::chrono::milliseconds timeout,
                 const std::atomic<bool>& interrupted);
// "" when the address takes a TCP connection within `timeout`, else why not; gives up
// soon after `interrupted` is set.
std::string probe_tcp(const Endpoint& e, std::chrono::milliseconds timeout, const std::atomic<bool>& interrupted);
// What connecting says when its owner interrupted it.
inline constexpr const char* kInterrupted = "interrupted: the client is stopping";
// The causes of the failed addresses in one text: one cause once when all agree.
std::string summarize(const std::vector<std::pair<std::string, std::string>>& failures);

}  // namespace quarneld::mqtt::net
