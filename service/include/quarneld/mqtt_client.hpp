// quarneld's MQTT client: one session with one broker of a list, over TCP or TLS, on
// libmosquitto (MQTT 3.1.1). The client does not reconnect by itself: when the
// connection is lost it says so and stays down, and its owner decides when and where
// to connect again (back-off, failover, the store of unsent messages are the
// owner's).
//
// Threads: the network runs on a thread of the client's own, from connect() until
// disconnect(). The callbacks are called on that thread, one at a time (except the
// publish results that connect() or disconnect() end, on their caller's thread), and
// must not call connect() or disconnect() or destroy the client (those wait for that
// thread); they may call publish(). The other members may be called from any thread,
// but connect() and disconnect() not at the same time as each other. Every wait of
// connect() (the name's look-up, the TCP connection, the broker's answer) is bounded by
// connect_timeout and ends early at interrupt().
//
// A broker that breaks the session loses it, as one that closes it does (the owner
// hears of it through on_connection_lost and connects again): a message from the
// broker to a client that takes none (no on_message handler), or at QoS 2 to one that
// never subscribed at QoS 2 (the library would keep each until the broker releases
// it); and messages sent that the broker leaves unacknowledged, none acknowledged for
// ack_timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarneld/broker_address.hpp"

namespace quarneld::mqtt {

// What the broker publishes for this client when its connection ends without a
// goodbye (power lost, program killed, network gone).
struct Will {
  std::string topic;
  std::string payload;
  int qos = 1;
  bool retained = false;
};

// How long messages sent may wait with none of them acknowledged before the session
// is given up (ClientOptions::ack_timeout).
inline constexpr std::chrono::seconds kAcknowledgedWithin{60};

struct ClientOptions {
  // Tried in this order by connect(); messages name each by its url(). Every address
  // of a host name is tried in turn, in the order the system gives them, until one
  // takes the connection (a name with an address that refuses or cannot be reached,
  // such as an IPv6 address without a route, still reaches the broker at its next
  // address).
  std::vector<BrokerAddress> brokers;
  // Empty: the broker makes one up, which only a clean session allows.
  std::string client_id;
  // false: the broker keeps the session (subscriptions, QoS 1 messages for it) across
  // connections of the same client id.
  bool clean_session = true;
  std::chrono::seconds keep_alive{60};
  // For each broker: resolving its name and reaching one of its addresses over TCP
  // (the addresses share it, each having at least its share of what is left), then,
  // at an address reached, the TLS handshake and the broker's answer.
  std::chrono::milliseconds connect_timeout{10'000};
  // QoS 1 and 2 messages sent and not yet acknowledged, at most (1 .. 65535); more
  // wait in the client's queue. The library's own default is 20.
  int max_inflight = 20;
  // Messages published and not acknowledged, and none acknowledged for this long: the
  // broker is taken to have stopped acknowledging, and the session ends.
  std::chrono::milliseconds ack_timeout = kAcknowledgedWithin;
  // TLS (mqtts:// only): the PEM file of the CA certificates that the broker's
  // certificate must be signed by. The certificate must also name the host as the
  // URI writes it (DNS name, or IP address in subjectAltName), whichever of its
  // addresses answered; the name is also sent to the broker (SNI).
  std::string ca_file;
  // Optional client certificate and its unencrypted key, PEM files; both or neither.
  std::string cert_file;
  std::string key_file;
  // The key's PEM text, when the caller has read key_file itself (quarneld reads it
  // from the secret file it has checked): used in place of the file, which then only
  // names the key in messages.
  std::string key_pem;
  // Optional login. The password never appears in an error message, and is sent over
  // TLS only: a plain MQTT (mqtt://) broker of the list gets the user name alone.
  std::string username;
  std::string password;
  std::optional<Will> will;
};

struct Message {
  std::string topic;
  std::string payload;
  int qos = 0;
  bool retained = false;
};

// The end of one publish: `error` is empty when the broker acknowledged the message
// (QoS 1 and 2) or it was handed to the network (QoS 0). Otherwise it says why it may
// not have arrived (connection lost, client disconnected): the sender still owns the
// message and sends it again on the next connection.
using PublishDone = std::function<void(const std::string& error)>;

// The cause of a session's loss when the broker ended the connection without a word:
// its own habit (a restart, another connection with the same client id).
inline constexpr const char* kClosedByBroker = "the broker closed the connection";

// How long disconnect() waits for the goodbye to be sent before it closes the
// connection anyway.
inline constexpr std::chrono::milliseconds kGoodbyeWithin{2000};

// Test hook, not for the service: replaces the system's name resolution of broker
// host names with numeric addresses, in the order they are to be tried.
using Resolver = std::vector<std::string> (*)(const std::string& host);
inline constinit Resolver resolve_override = nullptr;

class Client {
 public:
  explicit Client(ClientOptions options);
  // Disconnects cleanly when connected (so the will is not published).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Called on the network thread: each message of a subscription, and the loss of a
  // connected session (with its cause, e.g. "the broker closed the connection").
  // Set them before connect(). A client without a message handler takes no message:
  // one from the broker ends the session.
  void on_message(std::function<void(const Message&)> handler);
  void on_connection_lost(std::function<void(const std::string& cause)> handler);

  // Connects to the first broker of the list that accepts this client, ending any
  // previous session first. Each connection starts afresh: messages that a previous
  // session left unacknowledged are not sent again by the client. Throws
  // std::runtime_error naming each broker tried and why it failed, e.g. "cannot
  // connect to mqtts://fleet.example:8883: the broker refused the login (bad user
  // name or password)".
  void connect();
  // Says goodbye to the broker and ends the session; publishes still waiting for
  // their acknowledgement end with an error. Harmless when not connected.
  void disconnect();
  // From any thread, for an owner that is stopping: a connect() under way gives up
  // within about 50 ms (a name look-up that does not answer is left to finish on a
  // thread of its own) and throws, and so does every later one.
  void interrupt();
  bool connected() const;
  // The broker of the current session, as its url() names it; empty when none.
  std::string broker() const;

  // Queues a message and returns at once; `done` is called on the network thread when
  // the broker has acknowledged it or it cannot be. Many messages may be in flight at
  // once. Returns the message's id in this session. Throws std::runtime_error when not
  // connected or the message is refused before sending (bad topic, too large).
  int publish(const std::string& topic, const std::string& payload, int qos, bool retained,
              PublishDone done);

  // Subscribes and waits for the broker's answer (at most connect_timeout). Throws
  // std::runtime_error when not connected, or the broker refuses or does not answer.
  void subscribe(const std::string& filter, int qos);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarneld::mqtt
