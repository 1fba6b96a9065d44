/*
 * Runs an MQTT session from connecting to its end and answers for the messages sent in it.
 * connect() tries the configured brokers in order, and the network thread then runs run() until
 * the session is stopped, broken or lost. publish() files a callback under its message id in
 * `pending`, where it stays until an acknowledgement, a lost connection or end_session() takes it
 * out. After a loss run() reports it but leaves the handle and the finished thread in place; the
 * next connect() or disconnect() clears them through end_session().
 */
#include "quarneld/mqtt_client.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "client_impl.hpp"
#include "network.hpp"

namespace quarneld::mqtt {

using namespace net;

namespace {

std::once_flag library_once;

}  // namespace

// Why a session ended or never began, from what the library left. Caller holds mutex.
std::string Client::Impl::describe_end(bool session_was_up) const {
  // The most specific cause wins: our own reason for breaking the session, then the broker's
  // refusal, then the library's error lines, and only then the bare end code. A session ended by
  // break_session() can leave run() with MOSQ_ERR_SUCCESS, so its cause has to be read first.
  if (!broken.empty()) return broken;
  if (connack != 0) return connack_text(connack);
  bool tls_error = false;
  std::string last_tls;
  for (const auto& line : errors) {
    if (session_was_up) {
      // A TLS connection that ends without TLS's own goodbye.
      if (line.find("unexpected eof") != std::string::npos) return kClosedByBroker;
      if (line.find("OpenSSL Error") != std::string::npos) return "the TLS connection broke (" + openssl_reason(line) + ")";
      // Certificate and handshake causes belong to connecting, so they are not considered for a
      // session that was up.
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
      // A later line overwrites an earlier one, so the text shown is that of the last OpenSSL
      // error.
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
    case MOSQ_ERR_NO_CONN: return kClosedByBroker;
    case MOSQ_ERR_KEEPALIVE: return "the broker stopped answering (keep-alive time out)";
    case MOSQ_ERR_EAI: return "the host name cannot be resolved";
    case MOSQ_ERR_PROTOCOL: return "the broker broke the MQTT protocol";
    default: return mosquitto_strerror(end_code);
  }
}

// Takes the map by value and expects `mutex` to be free: callers move `pending` out under the lock
// and release it first, because a callback may publish again and publish() locks it.
void Client::Impl::fail_pending(std::map<int, PublishDone> failed, const std::string& error) {
  for (auto& [mid, done] : failed) {
    if (done) done(error);
  }
}

void Client::Impl::break_session(std::string cause) {
  std::lock_guard lock(mutex);
  // The first cause is kept; later ones are often just consequences of it. `broken` is written
  // before `breaking`, so run() finds the reason once it sees the flag.
  if (broken.empty()) broken = std::move(cause);
  breaking = true;
}

bool Client::Impl::inbound(int qos) {
  if (!message_handler) {
    break_session("the broker sent a message (QoS " + std::to_string(qos) + ") to this client, which subscribes to nothing");
    return false;
  }
  if (qos == 2 && !takes_qos2.load()) {
    break_session("the broker sent a QoS 2 message, which no subscription of this client asked for");
    return false;
  }
  return true;
}

bool Client::Impl::stalled() {
  std::unique_lock lock(mutex);
  // With nothing pending there is no acknowledgement to wait for, so an idle session never counts
  // as stalled.
  if (state != State::connected || pending.empty()) return false;
  const auto waited = std::chrono::steady_clock::now() - acknowledged_at;
  // With an ack_timeout of 5000 ms, a last acknowledgement 4999 ms ago passes and one 5000 ms ago
  // breaks the session, however many messages are pending.
  if (waited < options.ack_timeout) return false;
  const std::size_t count = pending.size();
  // break_session() locks the same non-recursive mutex, so it must be released here; the count was
  // taken while it was still held.
  lock.unlock();
  break_session("the broker acknowledged none of the " + std::to_string(count) + " message(s) sent in " +
                std::to_string(options.ack_timeout.count()) + " ms");
  return true;
}

// The network thread: reads, writes and keep-alive until the connection ends, the
// client stops it or the broker breaks the session. Never reconnects.
void Client::Impl::run() {
  int code = MOSQ_ERR_SUCCESS;
  while (!stop.load() && !breaking.load() && !stalled()) {
    // Waits at most 100 ms for traffic, so that on a silent connection the three conditions above
    // are still looked at about ten times a second.
    code = mosquitto_loop(handle, 100, 1);
    if (code != MOSQ_ERR_SUCCESS) break;
  }
  // Saved at once, since the calls that follow may overwrite errno; describe_end() needs it for
  // MOSQ_ERR_ERRNO.
  const int saved_errno = errno;

  std::unique_lock lock(mutex);
  const State was = state;
  network_ended = true;
  // An end asked for by this side is no loss: end_session() fails the pending messages and the
  // lost handler stays silent.
  if (was == State::closing || stop.load()) {
    changed.notify_all();
    return;
  }
  end_code = code;
  end_errno = saved_errno;
  state = State::idle;
  // The session never came up, so there is no loss to report; the end code and errno stay behind
  // for describe_end().
  if (was != State::connected) {
    changed.notify_all();
    return;
  }
  // Cause and URI are copied while the mutex is held, because end_session() may clear `broker`
  // once it is released.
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
  // The order matters: run() uses the handle without taking handle_mutex, so the thread must be
  // joined before the handle is destroyed. The exclusive lock then waits for any publish() or
  // subscribe() still using it.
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

Client::Client(ClientOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // mosquitto_lib_init() is not thread-safe and serves the whole process, so the first client
  // constructed runs it once for all.
  std::call_once(library_once, [] { mosquitto_lib_init(); });
}

Client::~Client() { disconnect(); }

// Stored without a lock while the network thread reads it, so set the handlers before connect().
void Client::on_message(std::function<void(const Message&)> handler) { impl_->message_handler = std::move(handler); }

void Client::on_connection_lost(std::function<void(const std::string&)> handler) {
  impl_->lost_handler = std::move(handler);
}

void Client::connect() {
  disconnect();
  if (impl_->options.brokers.empty()) throw std::runtime_error("no MQTT broker configured");
  std::string failures;
  for (const BrokerAddress& address : impl_->options.brokers) {
    if (impl_->interrupted.load()) throw std::runtime_error(kInterrupted);
    std::string cause = impl_->connect_one(address);
    if (cause.empty()) return;
    // Joins the failed attempt's thread and frees its handle before the next broker is tried.
    impl_->end_session("not connected");
    if (cause == kInterrupted) throw std::runtime_error(kInterrupted);
    failures += (failures.empty() ? "" : "; ") + address.url() + ": " + cause;
  }
  if (impl_->options.brokers.size() == 1) throw std::runtime_error("cannot connect to " + failures);
  throw std::runtime_error("cannot connect to any broker: " + failures);
}

void Client::disconnect() {
  Impl& impl = *impl_;
  {
    std::shared_lock handle_lock(impl.handle_mutex);
    // A handle is still there after a lost connection, so that case goes on to end_session() too,
    // just without a goodbye.
    if (!impl.handle) return;
    std::unique_lock lock(impl.mutex);
    const bool was_connected = impl.state == Impl::State::connected;
    // Set before the goodbye, so that run() takes the coming end for a wanted one.
    impl.state = Impl::State::closing;
    if (was_connected) {
      lock.unlock();
      // The goodbye: the broker drops the will. The network thread sends it and ends.
      mosquitto_disconnect(impl.handle);
      lock.lock();
      // The wait is bounded: if the goodbye does not get through, end_session() stops the loop
      // anyway.
      impl.changed.wait_for(lock, kGoodbyeWithin, [&] { return impl.network_ended; });
    }
  }
  // Called after the shared handle lock has gone out of scope; end_session() takes it exclusively
  // and would otherwise deadlock.
  impl.end_session("the client disconnected before the broker acknowledged the message");
}

void Client::interrupt() {
  impl_->interrupted = true;
  // Taking the mutex before notifying closes the gap in which a waiter has tested the flag but is
  // not yet asleep, and would miss the wake-up.
  std::lock_guard lock(impl_->mutex);
  impl_->changed.notify_all();
}

bool Client::connected() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state == Impl::State::connected;
}

std::string Client::broker() const {
  std::lock_guard lock(impl_->mutex);
  // run() leaves `broker` filled after a loss, hence the look at the state.
  return impl_->state == Impl::State::connected ? impl_->broker : std::string();
}

// Returns the message id. A message the library rejects throws and `done` is not called; once the
// library has taken it, failures go to `done` instead.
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
  // The network thread can see the acknowledgement before this thread gets here. If id 7 is
  // already in early_acks, it is removed and `done` is called at once with an empty error, meaning
  // success; filing 7 would leave it waiting for an answer that has already come.
  if (impl.early_acks.erase(mid) > 0) {
    lock.unlock();
    if (done) done({});
    return mid;
  }
  // run() may already have emptied `pending`, so a message filed now would miss that sweep.
  if (impl.state != Impl::State::connected) {
    // Lost (or closed) between the library taking the message and our filing it.
    lock.unlock();
    if (done) done("the connection to " + uri + " ended before the broker acknowledged the message");
    return mid;
  }
  // The wait for an acknowledgement starts with the first message of a time with none
  // pending, and again at each acknowledgement.
  if (impl.pending.empty()) impl.acknowledged_at = std::chrono::steady_clock::now();
  impl.pending.emplace(mid, std::move(done));
  return mid;
}

void Client::subscribe(const std::string& filter, int qos) {
  Impl& impl = *impl_;
  std::shared_lock handle_lock(impl.handle_mutex);
  const std::string uri = impl.connected_broker();
  int mid = 0;
  // Set before the request goes out, so that inbound() does not break the session over a QoS 2
  // message arriving right after the grant.
  if (qos == 2) impl.takes_qos2 = true;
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
  // The map decides, not `answered`: a grant that arrived just before the connection ended still
  // counts.
  const auto it = impl.subscriptions.find(mid);
  if (it == impl.subscriptions.end()) {
    throw std::runtime_error("subscribing to \"" + filter + "\" on " + uri + ": " +
                             (answered ? "the connection ended first" : "the broker did not answer"));
  }
  const bool granted = it->second;
  // Message ids come round again, and a leftover entry would answer a later subscribe() with an
  // old result.
  impl.subscriptions.erase(it);
  if (!granted) throw std::runtime_error("the broker " + uri + " refused the subscription to \"" + filter + "\"");
}

}  // namespace quarneld::mqtt
