// What the client needs of the network and the libraries' texts: the addresses of a
// broker's name, a TCP probe of one address, and the causes in words.
#include "network.hpp"

#include "quarneld/mqtt_client.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <mosquitto.h>
#include <mqtt_protocol.h>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quarneld::mqtt::net {

std::string system_error_text(int code) {
#if defined(_WIN32)
  // libmosquitto stores WSAGetLastError() in errno, or a C library errno of its own.
  if (code == WSAECONNREFUSED || code == ECONNREFUSED) return "nothing accepts connections there (connection refused)";
  if (code == WSAETIMEDOUT || code == ETIMEDOUT) return "no answer (connection timed out)";
  return code >= WSABASEERR ? std::system_category().message(code) : std::generic_category().message(code);
#else
  if (code == ECONNREFUSED) return "nothing accepts connections there (connection refused)";
  if (code == ETIMEDOUT) return "no answer (connection timed out)";
  return std::generic_category().message(code);
#endif
}

// The broker's answer to CONNECT (MQTT 3.1.1 return codes).
std::string connack_text(int code) {
  switch (code) {
    case CONNACK_REFUSED_PROTOCOL_VERSION: return "the broker does not speak MQTT 3.1.1";
    case CONNACK_REFUSED_IDENTIFIER_REJECTED: return "the broker refused the client id";
    case CONNACK_REFUSED_SERVER_UNAVAILABLE: return "the broker is unavailable";
    // mosquitto answers a wrong password with "not authorised", as many brokers do.
    case CONNACK_REFUSED_BAD_USERNAME_PASSWORD:
    case CONNACK_REFUSED_NOT_AUTHORIZED: return "the broker refused the login (bad user name or password)";
    default: return "the broker refused the connection (code " + std::to_string(code) + ")";
  }
}

// OpenSSL's own words at the end of a line such as
// "OpenSSL Error[0]: error:0A000086:SSL routines::certificate verify failed".
std::string openssl_reason(const std::string& line) {
  const auto colon = line.rfind(':');
  return colon == std::string::npos ? line : line.substr(colon + 1);
}

namespace {

void add_endpoints(const addrinfo* found, std::vector<Endpoint>& out) {
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint e;
    std::memcpy(&e.socket_address, a->ai_addr, a->ai_addrlen);
    e.size = static_cast<int>(a->ai_addrlen);
    char text[NI_MAXHOST];
    if (getnameinfo(a->ai_addr, static_cast<socklen_t>(a->ai_addrlen), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      continue;
    }
    e.address = text;
    out.push_back(std::move(e));
  }
}

// The addresses of `host`, in the order the system gives them; none when the name
// cannot be resolved.
std::vector<Endpoint> look_up(const std::string& host, int port) {
  std::vector<std::string> names{host};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (host == kLocalhost) {
    // Not asked of the system's name service, which files and modules of others may
    // answer, nor given its IPv6 address too: one address, whose port a plain-MQTT
    // local broker holds.
    names = {kLocalhostAddress};
    hints.ai_flags = AI_NUMERICHOST;
  } else if (mqtt::resolve_override != nullptr) {
    names = mqtt::resolve_override(host);
    hints.ai_flags = AI_NUMERICHOST;
  }
  std::vector<Endpoint> endpoints;
  for (const std::string& name : names) {
    addrinfo* found = nullptr;
    if (getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) continue;
    add_endpoints(found, endpoints);
    freeaddrinfo(found);
  }
  return endpoints;
}

}  // namespace

Resolved resolve(const std::string& host, int port, std::chrono::milliseconds timeout,
                 const std::atomic<bool>& interrupted) {
  // Shared with the look-up's thread, which may outlive this call.
  struct LookUp {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::vector<Endpoint> endpoints;
  };
  auto shared = std::make_shared<LookUp>();
  std::thread([shared, host, port] {
    std::vector<Endpoint> found = look_up(host, port);
    std::lock_guard lock(shared->mutex);
    shared->endpoints = std::move(found);
    shared->finished = true;
    shared->done.notify_all();
  }).detach();

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(shared->mutex);
  while (!shared->finished && !interrupted.load() && std::chrono::steady_clock::now() < deadline) {
    shared->done.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + kInterruptCheck));
  }
  if (!shared->finished) {
    if (interrupted.load()) return {{}, kInterrupted};
    return {{}, "the host name was not resolved within " + std::to_string(timeout.count()) + " ms"};
  }
  if (shared->endpoints.empty()) return {{}, "the host name cannot be resolved"};
  return {std::move(shared->endpoints), {}};
}

// Whether a TCP connection to one address can be made, within `timeout`: "" or the
// cause. libmosquitto's own connect does not say it well: over TLS it takes a refused
// connection for a handshake still under way and retries it until the connect
// timeout (a broker that is down would cost the whole timeout instead of failing over
// at once), and on Windows a refused plain connection shows as a closed one. This
// probe connection is closed again before a byte is sent. The wait is taken in slices,
// each ending with a look at the interrupt.
std::string probe_tcp(const Endpoint& e, std::chrono::milliseconds timeout, const std::atomic<bool>& interrupted) {
  const auto* address = reinterpret_cast<const sockaddr*>(&e.socket_address);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Milliseconds of the next slice: up to kInterruptCheck, none (-1) once past the
  // deadline or interrupted. The first is taken in any case, if only to look.
  const auto slice = [&]() -> int {
    if (interrupted.load()) return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    return static_cast<int>(std::min(left, kInterruptCheck).count());
  };
  int error = 0;
#if defined(_WIN32)
  SOCKET s = socket(address->sa_family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return system_error_text(WSAGetLastError());
  u_long nonblocking = 1;
  ioctlsocket(s, static_cast<long>(FIONBIO), &nonblocking);
  int rc = ::connect(s, address, e.size);
  if (rc != 0 && WSAGetLastError() != WSAEWOULDBLOCK) {
    error = WSAGetLastError();
  } else if (rc != 0) {
    WSAPOLLFD poll_fd{s, POLLOUT, 0};
    rc = 0;
    for (int ms = std::max(slice(), 0); rc == 0 && ms >= 0; ms = slice()) rc = WSAPoll(&poll_fd, 1, ms);
    int so_error = 0;
    int size = sizeof so_error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &size);
    error = rc == 0 ? WSAETIMEDOUT : so_error;
  }
  closesocket(s);
#else
  const int s = socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
  if (s < 0) return system_error_text(errno);
  int rc = ::connect(s, address, static_cast<socklen_t>(e.size));
  if (rc != 0 && errno != EINPROGRESS) {
    error = errno;
  } else if (rc != 0) {
    pollfd poll_fd{s, POLLOUT, 0};
    rc = 0;
    for (int ms = std::max(slice(), 0); rc == 0 && ms >= 0; ms = slice()) rc = ::poll(&poll_fd, 1, ms);
    int so_error = 0;
    socklen_t size = sizeof so_error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &size);
    error = rc == 0 ? ETIMEDOUT : so_error;
  }
  ::close(s);
#endif
  if (error != 0 && interrupted.load()) return kInterrupted;
  return error == 0 ? std::string() : system_error_text(error);
}

// Why no address of a name took the connection: the cause when they all say the
// same, else each address with its own.
std::string summarize(const std::vector<std::pair<std::string, std::string>>& failures) {
  const bool same = std::all_of(failures.begin(), failures.end(),
                                [&](const auto& f) { return f.second == failures.front().second; });
  if (same) return failures.front().second;
  std::string all;
  for (const auto& [address, cause] : failures) all += (all.empty() ? "" : "; ") + address + ": " + cause;
  return all;
}

}  // namespace quarneld::mqtt::net
