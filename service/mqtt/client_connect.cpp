// Connecting one session: each address of the broker's name in turn, the TLS context
// with its checks of the broker's certificate, and the library's callbacks.
#include <cstring>
#include <string_view>
#include <utility>

#include <openssl/pem.h>

#include "client_impl.hpp"
#include "network.hpp"

namespace quarneld::mqtt {

using namespace net;

// One attempt at one broker: "" when connected, else the cause. Each address of its
// name in turn: the first that takes a TCP connection gets the MQTT connection, and
// when that fails the next address is tried.
std::string Client::Impl::connect_one(const BrokerAddress& address) {
  const std::string uri = address.url();
  if (address.tls && options.ca_file.empty()) return "mqtts needs a CA file to verify the broker's certificate";
  if (options.cert_file.empty() != options.key_file.empty()) {
    return "a client certificate needs its key file, and a key file its certificate";
  }
  // The name's look-up and then the TCP connections share the connect time-out: each
  // address gets at least its share of what is left, so one that never answers leaves
  // time for the others.
  const auto deadline = std::chrono::steady_clock::now() + options.connect_timeout;
  const Resolved resolved = resolve(address.host, address.port, options.connect_timeout, interrupted);
  if (!resolved.error.empty()) return resolved.error;
  const std::vector<Endpoint>& endpoints = resolved.endpoints;
  std::vector<std::pair<std::string, std::string>> failures;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const auto share = std::max(left, std::chrono::milliseconds(0)) / static_cast<long>(endpoints.size() - i);
    std::string cause = probe_tcp(endpoints[i], share, interrupted);
    if (cause == kInterrupted) return cause;
    if (cause.empty()) {
      cause = connect_at(uri, address, endpoints[i].address);
      if (cause.empty()) return {};
      end_session("not connected");
      if (interrupted.load()) return kInterrupted;
    }
    failures.emplace_back(endpoints[i].address, std::move(cause));
  }
  return summarize(failures);
}

// The client's key: from the text the caller read, or from its file.
bool Client::Impl::use_key(SSL_CTX* ctx) const {
  if (options.key_pem.empty()) return SSL_CTX_use_PrivateKey_file(ctx, options.key_file.c_str(), SSL_FILETYPE_PEM) == 1;
  BIO* text = BIO_new_mem_buf(options.key_pem.data(), static_cast<int>(options.key_pem.size()));
  EVP_PKEY* key = text != nullptr ? PEM_read_bio_PrivateKey(text, nullptr, nullptr, nullptr) : nullptr;
  const bool used = key != nullptr && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  BIO_free(text);
  return used;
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
  // Each setting is a check of the broker or of this client: one that does not take
  // fails the connection rather than leave the check out.
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
  const bool by_address = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    error = "cannot require TLS 1.2 or later of the broker";
  } else if (SSL_CTX_load_verify_locations(ctx, options.ca_file.c_str(), nullptr) != 1) {
    error = "cannot read the CA file " + options.ca_file;
  } else if (!options.cert_file.empty() &&
             SSL_CTX_use_certificate_chain_file(ctx, options.cert_file.c_str()) != 1) {
    error = "cannot read the client certificate " + options.cert_file;
  } else if (!options.key_file.empty() && (!use_key(ctx) || SSL_CTX_check_private_key(ctx) != 1)) {
    error = "cannot read the client certificate's key " + options.key_file + " (or it is not the key of " +
            options.cert_file + ")";
  } else if (!by_address && X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
    error = "cannot check the broker's certificate against the host name " + host;
  } else if (SSL_CTX_set_app_data(ctx, this) != 1) {
    error = "cannot make a TLS context (out of memory)";
  }
  if (!error.empty()) {
    SSL_CTX_free(ctx);
    return nullptr;
  }
  if (!by_address) X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  {
    std::lock_guard lock(mutex);
    server_name = by_address ? std::string() : host;
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, &Impl::on_tls_verify);
  SSL_CTX_set_info_callback(ctx, &Impl::on_tls_info);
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
    broken.clear();
  }
  stop = false;
  breaking = false;

  if (mosquitto_int_option(m, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311) != MOSQ_ERR_SUCCESS ||
      mosquitto_int_option(m, MOSQ_OPT_SEND_MAXIMUM, std::clamp(options.max_inflight, 1, 65535)) != MOSQ_ERR_SUCCESS) {
    return "the MQTT library does not take MQTT 3.1.1 or the in-flight window";
  }
  // The network thread is ours: the library queues packets and wakes it.
  mosquitto_threaded_set(m, true);
  mosquitto_log_callback_set(m, [](mosquitto*, void* self, int level, const char* text) {
    auto* impl = static_cast<Impl*>(self);
    // The library says each PUBLISH it reads, before it keeps one of QoS 2 for the
    // broker's release: the first moment the client can turn it down.
    static constexpr std::string_view kReceived = " received PUBLISH (d";
    const std::string_view line(text);
    if (const auto at = line.find(kReceived); level == MOSQ_LOG_DEBUG && at != std::string_view::npos) {
      const std::string_view flags = line.substr(at + kReceived.size());
      if (flags.size() > 4 && flags.substr(1, 3) == ", q") impl->inbound(flags[4] - '0');
      return;
    }
    if (level != MOSQ_LOG_ERR && level != MOSQ_LOG_WARNING) return;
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
      impl->acknowledged_at = std::chrono::steady_clock::now();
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
    if (!impl->inbound(message->qos)) return;
    Message copy;
    copy.topic = message->topic;
    copy.payload.assign(static_cast<const char*>(message->payload), static_cast<std::size_t>(message->payloadlen));
    copy.qos = message->qos;
    copy.retained = message->retain;
    impl->message_handler(copy);
  });

  // The password goes over TLS only, where the broker proved who it is first.
  const bool password = address.tls && !options.password.empty();
  if (!options.username.empty() &&
      mosquitto_username_pw_set(m, options.username.c_str(), password ? options.password.c_str() : nullptr) !=
          MOSQ_ERR_SUCCESS) {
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
    int rc = mosquitto_int_option(m, MOSQ_OPT_SSL_CTX_WITH_DEFAULTS, 0);
    if (rc == MOSQ_ERR_SUCCESS) rc = mosquitto_void_option(m, MOSQ_OPT_SSL_CTX, ctx);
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
  const bool answered = changed.wait_for(lock, options.connect_timeout, [this] {
    return state == State::connected || network_ended || interrupted.load();
  });
  if (state == State::connected) return {};
  if (interrupted.load()) return kInterrupted;
  if (!answered) {
    return "no answer within " + std::to_string(options.connect_timeout.count()) + " ms";
  }
  return describe_end(false);
}

}  // namespace quarneld::mqtt
