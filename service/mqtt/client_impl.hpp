// The client's state, shared by its files: the session (mqtt_client.cpp) and its
// connection (client_connect.cpp).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <mosquitto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "quarneld/mqtt_client.hpp"

namespace quarneld::mqtt {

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
  // Set by interrupt(): every wait of connect() ends soon, and no connect() starts.
  std::atomic<bool> interrupted{false};
  // The broker broke the session (`broken` says how): the network thread ends it.
  std::atomic<bool> breaking{false};
  // A subscribe() of this client asked for QoS 2 (one of an earlier session too: a
  // kept session keeps its subscriptions).
  std::atomic<bool> takes_qos2{false};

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
  std::string broken;                // how the broker broke the session, "" if it did not
  std::map<int, PublishDone> pending;
  // The last acknowledgement, or the publish that ended a time with none pending.
  std::chrono::steady_clock::time_point acknowledged_at;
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
  bool use_key(SSL_CTX* ctx) const;
  static int on_tls_verify(int ok, X509_STORE_CTX* store);
  static void on_tls_info(const SSL* ssl, int where, int value);
  void end_session(const std::string& pending_error);
  // A PUBLISH from the broker, at `qos`: whether the client takes it. One it does not
  // take breaks the session.
  bool inbound(int qos);
  // Whether messages pending have waited ack_timeout with none acknowledged; breaks the
  // session when they have.
  bool stalled();
  void break_session(std::string cause);
  void fail_pending(std::map<int, PublishDone> failed, const std::string& error);
};

}  // namespace quarneld::mqtt
