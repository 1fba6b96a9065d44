#include "quarneld/mqtt_client.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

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

namespace quarneld::mqtt {
namespace {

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

// One address of a broker's host name.
struct Endpoint {
  std::string address;  // numeric, as libmosquitto is to connect to it: "127.0.0.1", "::1"
  sockaddr_storage socket_address{};
  int size = 0;
};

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
std::vector<Endpoint> resolve(const std::string& host, int port) {
  std::vector<std::string> names{host};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  if (resolve_override != nullptr) {
    names = resolve_override(host);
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

// Whether a TCP connection to one address can be made, within `timeout`: "" or the
// cause. libmosquitto's own connect does not say it well: over TLS it takes a refused
// connection for a handshake still under way and retries it until the connect
// timeout (a broker that is down would cost the whole timeout instead of failing over
// at once), and on Windows a refused plain connection shows as a closed one. This
// probe connection is closed again before a byte is sent.
std::string probe_tcp(const Endpoint& e, std::chrono::milliseconds timeout) {
  const auto* address = reinterpret_cast<const sockaddr*>(&e.socket_address);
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
    rc = WSAPoll(&poll_fd, 1, static_cast<INT>(std::max<long long>(0, timeout.count())));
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
    rc = ::poll(&poll_fd, 1, static_cast<int>(std::max<long long>(0, timeout.count())));
    int so_error = 0;
    socklen_t size = sizeof so_error;
    getsockopt(s, SOL_SOCKET, SO_ERROR, &so_error, &size);
    error = rc == 0 ? ETIMEDOUT : so_error;
  }
  ::close(s);
#endif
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

std::once_flag library_once;

}  // namespace

struct Client::Impl {
  enum class State { idle, connecting, connected, closing };

  ClientOptions options;
  std::function<void(const Message&)> message_handler;
  std::function<void(const std::string&)> lost_handler;

  // The library's handle: replaced by connect() and disconnect() under the exclusive
  // lock, used by publish() and subscribe() under the shared one. Never held while
  // waiting for the network thread, whose callbacks may publish.
  std::shared_mutex handle_mutex;
  mosquitto* handle = nullptr;
  std::thread network;
  std::atomic<bool> stop{false};

  // Everything below under `mutex`, which is never held while calling the library.
  mutable std::mutex mutex;
  std::condition_variable changed;
  State state = State::idle;
  bool network_ended = false;
  std::string broker;                // the URI of this session
  bool tls = false;                  // and whether it is over TLS
  std::string server_name;           // sent in the TLS handshake; empty for an address
  long verify_error = X509_V_OK;     // why OpenSSL refused the broker's certificate
  int connack = 0;                   // the broker's refusal, 0 when none
  int end_code = MOSQ_ERR_SUCCESS;   // why the network loop ended
  int end_errno = 0;
  std::vector<std::string> errors;   // the library's error lines of this session
  std::map<int, PublishDone> pending;
  std::set<int> early_acks;          // acknowledged before publish() filed them
  std::map<int, bool> subscriptions; // mid -> granted

  std::string describe_end(bool session_was_up) const;
  // The URI of the session publish() and subscribe() use; throws when there is none.
  // Caller holds the shared handle lock.
  std::string connected_broker() const {
    std::lock_guard lock(mutex);
    if (!handle || state != State::connected) throw std::runtime_error("not connected to a broker");
    return broker;
  }
  void run();
  std::string connect_one(const BrokerAddress& address);
  std::string connect_at(const std::string& uri, const BrokerAddress& address, const std::string& numeric);
  SSL_CTX* tls_context(const std::string& host, std::string& error);
  static int on_tls_verify(int ok, X509_STORE_CTX* store);
  static void on_tls_info(const SSL* ssl, int where, int value);
  void end_session(const std::string& pending_error);
  void fail_pending(std::map<int, PublishDone> failed, const std::string& error);
};

// Why a session ended or never began, from what the library left. Caller holds mutex.
std::string Client::Impl::describe_end(bool session_was_up) const {
  if (connack != 0) return connack_text(connack);
  bool tls_error = false;
  std::string last_tls;
  for (const auto& line : errors) {
    if (session_was_up) {
      // A TLS connection that ends without TLS's own goodbye.
      if (line.find("unexpected eof") != std::string::npos) return "the broker closed the connection";
      if (line.find("OpenSSL Error") != std::string::npos) return "the TLS connection broke (" + openssl_reason(line) + ")";
      continue;
    }
    if (verify_error == X509_V_ERR_HOSTNAME_MISMATCH || verify_error == X509_V_ERR_IP_ADDRESS_MISMATCH) {
      return "certificate verification failed: the broker's certificate is not made out for this host "
             "name or address";
    }
    if (verify_error != X509_V_OK || line.find("certificate verify failed") != std::string::npos) {
      return "certificate verification failed: the broker's certificate is not signed by a CA of " +
             options.ca_file + " (or is expired or not yet valid)";
    }
    if (line.find("OpenSSL Error") != std::string::npos) {
      tls_error = true;
      last_tls = openssl_reason(line);
    }
  }
  // A broker that does not take the client certificate ends the handshake; the
  // library reads that as a protocol error, with or without OpenSSL's words for it.
  if (tls_error || end_code == MOSQ_ERR_TLS || (tls && end_code == MOSQ_ERR_ERRNO && end_errno == EPROTO)) {
    return "the TLS handshake failed" + (last_tls.empty() ? std::string() : " (" + last_tls + ")");
  }
  switch (end_code) {
    case MOSQ_ERR_ERRNO: return system_error_text(end_errno);
    case MOSQ_ERR_CONN_LOST:
    case MOSQ_ERR_NO_CONN: return "the broker closed the connection";
    case MOSQ_ERR_KEEPALIVE: return "the broker stopped answering (keep-alive time out)";
    case MOSQ_ERR_EAI: return "the host name cannot be resolved";
    case MOSQ_ERR_PROTOCOL: return "the broker broke the MQTT protocol";
    default: return mosquitto_strerror(end_code);
  }
}

void Client::Impl::fail_pending(std::map<int, PublishDone> failed, const std::string& error) {
  for (auto& [mid, done] : failed) {
    if (done) done(error);
  }
}

// The network thread: reads, writes and keep-alive until the connection ends or the
// client stops it. Never reconnects.
void Client::Impl::run() {
  int code = MOSQ_ERR_SUCCESS;
  while (!stop.load()) {
    code = mosquitto_loop(handle, 100, 1);
    if (code != MOSQ_ERR_SUCCESS) break;
  }
  const int saved_errno = errno;

  std::unique_lock lock(mutex);
  const State was = state;
  network_ended = true;
  if (was == State::closing || stop.load()) {
    changed.notify_all();
    return;
  }
  end_code = code;
  end_errno = saved_errno;
  state = State::idle;
  if (was != State::connected) {
    changed.notify_all();
    return;
  }
  const std::string cause = describe_end(true);
  const std::string uri = broker;
  auto failed = std::move(pending);
  pending.clear();
  changed.notify_all();
  lock.unlock();
  fail_pending(std::move(failed), "the connection to " + uri + " was lost before the broker acknowledged the message (" +
                                      cause + ")");
  if (lost_handler) lost_handler(cause);
}

// Ends the network thread and frees the handle; the session's unacknowledged
// messages fail with `pending_error`.
void Client::Impl::end_session(const std::string& pending_error) {
  stop = true;
  if (network.joinable()) network.join();
  {
    std::unique_lock handle_lock(handle_mutex);
    if (handle) mosquitto_destroy(handle);
    handle = nullptr;
  }
  std::map<int, PublishDone> failed;
  {
    std::lock_guard lock(mutex);
    state = State::idle;
    failed = std::move(pending);
    pending.clear();
    early_acks.clear();
    subscriptions.clear();
    broker.clear();
  }
  fail_pending(std::move(failed), pending_error);
}

// One attempt at one broker: "" when connected, else the cause. Each address of its
// name in turn: the first that takes a TCP connection gets the MQTT connection, and
// when that fails the next address is tried.
std::string Client::Impl::connect_one(const BrokerAddress& address) {
  const std::string uri = address.url();
  if (address.tls && options.ca_file.empty()) return "mqtts needs a CA file to verify the broker's certificate";
  if (options.cert_file.empty() != options.key_file.empty()) {
    return "a client certificate needs its key file, and a key file its certificate";
  }
  const std::vector<Endpoint> endpoints = resolve(address.host, address.port);
  if (endpoints.empty()) return "the host name cannot be resolved";
  // The TCP connections share the connect time-out: each address gets at least its
  // share of what is left, so one that never answers leaves time for the others.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  std::vector<std::pair<std::string, std::string>> failures;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto share = std::max(left, std::chrono::milliseconds(0)) / static_cast<long>(endpoints.size() - i);
    std::string cause = probe_tcp(endpoints[i], share);
    if (cause.empty()) {
      cause = connect_at(uri, address, endpoints[i].address);
      if (cause.empty()) return {};
      end_session("not connected");
    }
    failures.emplace_back(endpoints[i].address, std::move(cause));
  }
  return summarize(failures);
}

// The broker's certificate is checked against the host name of the URI, not the
// address connected to, and the name goes to the broker in the handshake (SNI). A TLS
// context of the client's own does both: libmosquitto's own checks the name it
// connects to, which here is the numeric address.
SSL_CTX* Client::Impl::tls_context(const std::string& host, std::string& error) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    error = "cannot make a TLS context (out of memory)";
    return nullptr;
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
    error = "cannot read the CA file " + options.ca_file;
  } else if (!options.cert_file.empty() &&
             SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1) {
    error = "cannot read the client certificate " + options.cert_file;
  } else if (!options.key_file.empty() &&
             (SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) != 1 ||
              SSL_CTX_check_private_key(ctx) != 1)) {
    error = "cannot read the client certificate's key " + options.key_file + " (or it is not the key of " +
            options.cert_file + ")";
  }
  if (!error.empty()) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const bool by_address = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (!by_address) {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
  }
  {
    std::lock_guard lock(mutex);
    server_name = by_address ? std::string() : host;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &Impl::on_tls_verify);
  SSL_CTX_set_info_callback(ctx, &Impl::on_tls_info);
  SSL_CTX_set_app_data(ctx, this);
  return ctx;
}

// Keeps the first reason OpenSSL found to refuse the broker's certificate.
int Client::Impl::on_tls_verify(int ok, X509_STORE_CTX* store) {
  if (ok != 0) return ok;
  auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* impl = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  std::lock_guard lock(impl->mutex);
  if (impl->verify_error == X509_V_OK) impl->verify_error = X509_STORE_CTX_get_error(store);
  return ok;
}

// At the start of the handshake, before the client's hello is made: the broker's name
// replaces the numeric address libmosquitto gave as the server name. A broker given by
// its address gets no server name (a name there may not be an address).
void Client::Impl::on_tls_info(const SSL* ssl, int where, int) {
  if ((where & SSL_CB_HANDSHAKE_START) == 0) return;
  auto* impl = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  std::lock_guard lock(impl->mutex);
  // SSL_set_tlsext_host_name, which copies the name; none clears it.
  char* name = impl->server_name.empty() ? nullptr : impl->server_name.data();
  SSL_ctrl(const_cast<SSL*>(ssl), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, name);
}

// The MQTT connection to one address of the broker, `numeric`: "" when connected,
// else the cause.
std::string Client::Impl::connect_at(const std::string& uri, const BrokerAddress& address,
                                     const std::string& numeric) {
  mosquitto* m = mosquitto_new(options.client_id.empty() ? nullptr : options.client_id.c_str(),
                               options.clean_session, this);
  if (!m) {
    return errno == EINVAL ? "a session kept by the broker (clean session off) needs a client id"
                           : "out of memory";
  }
  {
    std::unique_lock handle_lock(handle_mutex);
    handle = m;
  }
  {
    std::lock_guard lock(mutex);
    state = State::connecting;
    network_ended = false;
    broker = uri;
    tls = address.tls;
    connack = 0;
    end_code = MOSQ_ERR_SUCCESS;
    end_errno = 0;
    verify_error = X509_V_OK;
    errors.clear();
  }
  stop = false;

  mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
  mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, std::clamp(options.max_inflight, 1, 65535));
  // The network thread is ours: the library queues packets and wakes it.
  mosquitto_threaded_set(m, true);
  mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
    if (level != MOSQ_LOG_ERR && level != MOSQ_LOG_WARNING) return;
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mutex);
    if (impl->errors.size() < 32) impl->errors.emplace_back(text);
  });
  mosquitto_connect_callback_set(m, [](mosquitto*, void* self, int code) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mutex);
    if (code == 0) {
      impl->state = State::connected;
      impl->errors.clear();
    } else {
      impl->connack = code;
    }
    impl->changed.notify_all();
  });
  mosquitto_publish_callback_set(m, [](mosquitto*, void* self, int mid) {
    auto* impl = static_cast<Impl*>(self);
    PublishDone done;
    {
      std::lock_guard lock(impl->mutex);
      const auto it = impl->pending.find(mid);
      if (it == impl->pending.end()) {
        impl->early_acks.insert(mid);
        return;
      }
      done = std::move(it->second);
      impl->pending.erase(it);
    }
    if (done) done({});
  });
  mosquitto_subscribe_callback_set(m, [](mosquitto*, void* self, int mid, int count, const int* granted) {
    auto* impl = static_cast<Impl*>(self);
    std::lock_guard lock(impl->mutex);
    impl->subscriptions[mid] = count > 0 && granted[0] >= 0 && granted[0] <= 2;
    impl->changed.notify_all();
  });
  mosquitto_message_callback_set(m, [](mosquitto*, void* self, const mosquitto_message* message) {
    auto* impl = static_cast<Impl*>(self);
    if (!impl->message_handler) return;
    Message copy;
    copy.topic = message->topic;
    copy.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    copy.qos = message->qos;
    copy.retained = message->retain;
    impl->message_handler(copy);
  });

  if (!options.username.empty() &&
      mosquitto_username_pw_set(m, options.username.c_str(),
                                options.password.empty() ? nullptr : options.password.c_str()) != MOSQ_ERR_SUCCESS) {
    return "the user name or password is not valid UTF-8";
  }
  if (options.will) {
    const Will& will = *options.will;
    const int rc = mosquitto_will_set(m, will.topic.c_str(), static_cast<int>(will.payload.size()), will.payload.data(),
                                      will.qos, will.retained);
    if (rc != MOSQ_ERR_SUCCESS) return "the last will is not valid (topic \"" + will.topic + "\"): " + mosquitto_strerror(rc);
  }
  if (address.tls) {
    // The client's own context, used as it is: the library adds nothing to it.
    std::string error;
    SSL_CTX* ctx = tls_context(address.host, error);
    if (ctx == nullptr) return error;
    mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    const int rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, ctx);
    SSL_CTX_free(ctx);  // the library holds its own reference
    if (rc != MOSQ_ERR_SUCCESS) return std::string("cannot use TLS: ") + mosquitto_strerror(rc);
  }

  const int keep_alive = static_cast<int>(std::max<long long>(5, options.keep_alive.count()));
  errno = 0;
  const int rc = mosquitto_connect_async(m, numeric.c_str(), address.port, keep_alive);
  if (rc != MOSQ_ERR_SUCCESS) {
    std::lock_guard lock(mutex);
    end_code = rc;
    end_errno = errno;
    return describe_end(false);
  }
  network = std::thread([this] { run(); });

  std::unique_lock lock(mutex);
  const bool answered = changed.wait_for(lock, options.connect_timeout,
                                         [this] { return state == State::connected || network_ended; });
  if (state == State::connected) return {};
  if (!answered) {
    return "no answer within " + std::to_string(options.connect_timeout.count()) + " ms";
  }
  return describe_end(false);
}

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  std::call_once(library_once, [] { mosquitto_lib_init(); });
}

Client::~Client() { disconnect(); }

void Client::on_message(std::function<void(const Message&)> handler) { impl_->message_handler = std::move(handler); }

void Client::on_connection_lost(std::function<void(const std::string&)> handler) {
  impl_->lost_handler = std::move(handler);
}

void Client::connect() {
  disconnect();
  if (impl_->options.brokers.empty()) throw std::runtime_error("no MQTT broker configured");
  std::string failures;
  for (const BrokerAddress& address : impl_->options.brokers) {
    std::string cause = impl_->connect_one(address);
    if (cause.empty()) return;
    impl_->end_session("not connected");
    failures += (failures.empty() ? "" : "; ") + address.url() + ": " + cause;
  }
  if (impl_->options.brokers.size() == 1) throw std::runtime_error("cannot connect to " + failures);
  throw std::runtime_error("cannot connect to any broker: " + failures);
}

void Client::disconnect() {
  Impl& impl = *impl_;
  {
    std::shared_lock handle_lock(impl.handle_mutex);
    if (!impl.handle) return;
    std::unique_lock lock(impl.mutex);
    const bool was_connected = impl.state == Impl::State::connected;
    impl.state = Impl::State::closing;
    if (was_connected) {
      lock.unlock();
      // The goodbye: the broker drops the will. The network thread sends it and ends.
      mosquitto_disconnect(impl.handle);
      lock.lock();
      impl.changed.wait_for(lock, std::chrono::seconds(2), [&] { return impl.network_ended; });
    }
  }
  impl.end_session("the client disconnected before the broker acknowledged the message");
}

bool Client::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::connected;
}

std::string Client::broker() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::connected ? impl_->broker : std::string();
}

int Client::publish(const std::string& topic, const std::string& payload, int qos, bool retained, PublishDone done) {
  Impl& impl = *impl_;
  std::shared_lock handle_lock(impl.handle_mutex);
  const std::string uri = impl.connected_broker();
  int mid = 0;
  const int rc = mosquitto_publish(impl.handle, &mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                                   qos, retained);
  switch (rc) {
    case MOSQ_ERR_SUCCESS: break;
    case MOSQ_ERR_INVAL:
    case MOSQ_ERR_MALFORMED_UTF8:
      throw std::runtime_error("cannot publish to \"" + topic + "\": not a valid topic or QoS");
    case MOSQ_ERR_PAYLOAD_SIZE:
    case MOSQ_ERR_OVERSIZE_PACKET:
      throw std::runtime_error("cannot publish to \"" + topic + "\": the message is too large");
    default:
      throw std::runtime_error("cannot publish to \"" + topic + "\" on " + uri + ": " + mosquitto_strerror(rc));
  }
  std::unique_lock lock(impl.mutex);
  if (impl.early_acks.erase(mid) > 0) {
    lock.unlock();
    if (done) done({});
    return mid;
  }
  if (impl.state != Impl::State::connected) {
    // Lost (or closed) between the library taking the message and our filing it.
    lock.unlock();
    if (done) done("the connection to " + uri + " ended before the broker acknowledged the message");
    return mid;
  }
  impl.pending.emplace(mid, std::move(done));
  return mid;
}

void Client::subscribe(const std::string& filter, int qos) {
  Impl& impl = *impl_;
  std::shared_lock handle_lock(impl.handle_mutex);
  const std::string uri = impl.connected_broker();
  int mid = 0;
  const int rc = mosquitto_subscribe(impl.handle, &mid, filter.c_str(), qos);
  if (rc != MOSQ_ERR_SUCCESS) {
    throw std::runtime_error("cannot subscribe to \"" + filter + "\": " +
                             (rc == MOSQ_ERR_INVAL || rc == MOSQ_ERR_MALFORMED_UTF8 ? std::string("not a valid topic filter or QoS")
                                                                                    : mosquitto_strerror(rc)));
  }
  std::unique_lock lock(impl.mutex);
  const bool answered = impl.changed.wait_for(lock, impl.options.connect_timeout, [&] {
    return impl.subscriptions.count(mid) > 0 || impl.state != Impl::State::connected;
  });
  const auto it = impl.subscriptions.find(mid);
  if (it == impl.subscriptions.end()) {
    throw std::runtime_error("subscribing to \"" + filter + "\" on " + uri + ": " +
                             (answered ? "the connection ended first" : "the broker did not answer"));
  }
  const bool granted = it->second;
  impl.subscriptions.erase(it);
  if (!granted) throw std::runtime_error("the broker " + uri + " refused the subscription to \"" + filter + "\"");
}

}  // namespace quarneld::mqtt
