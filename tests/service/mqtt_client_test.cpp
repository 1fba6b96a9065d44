// quarneld's MQTT client against a real broker: Debian's mosquitto on 127.0.0.1 with
// free ports, a password file and TLS certificates made before the tests
// (mqtt_test_files.cmake). The Windows build under wine64 starts the same Linux broker.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "dynamic_library.hpp"
#include "mqtt_broker.hpp"
#include "quarneld/mqtt_client.hpp"
#include "process.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "command_line.hpp"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace quarneld::mqtt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarnel::test::Process;

// Every call reads the clock again, so two calls give two topics: a test keeps the result and
// hands the same string to subscriber and publisher. The clock and the test's name keep messages
// of one test away from another on the shared broker. current_test_info() is null outside a
// running test, so this is for test bodies only.
std::string unique_topic(const std::string& what) {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  return "quarnel-test/" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/" +
         test->name() + "/" + what;
}

// One broker serves the whole suite, started before the first test and stopped after the last. The
// tests stay apart through their topics, not through fresh brokers, so a test that has to stop a
// broker makes one of its own.
class MqttClient : public testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(_WIN32)
    // On a real Windows broker_ stays null, which SetUp() takes as the sign to skip each test.
    if (!under_wine()) return;
#endif
    broker_ = new Broker;
  }
  static void TearDownTestSuite() {
    // The destructor stops mosquitto. When the suite was skipped the pointer is null and the
    // delete does nothing.
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp() keeps the test's body from running, so the bodies use broker_ without a
    // check for null.
    if (broker_ == nullptr) GTEST_SKIP() << "the test broker is a Linux program: these tests run under wine64";
  }
  static Broker* broker_;
};
Broker* MqttClient::broker_ = nullptr;

TEST_F(MqttClient, PublishedMessageArrivesOnEveryKindOfListener) {
  // The tls port comes twice, by address and by name, because the server certificate has to match
  // whichever of the two the URL gives.
  const std::vector<std::string> brokers = {url("mqtt", broker_->plain), url("mqtts", broker_->tls),
                                            "mqtts://localhost:" + std::to_string(broker_->tls)};
  // Bytes that text handling would spoil.
  const std::string payload("state\0\x01\xff{\"ignition\":true}", 22);
  for (const auto& uri : brokers) {
    SCOPED_TRACE(uri);
    const std::string topic = unique_topic("state");
    Client subscriber(options_for(uri));
    Inbox inbox;
    // The handler and the subscription come before the publish: the message is not retained, so
    // the broker would drop it if nobody were subscribed yet.
    inbox.attach(subscriber);
    subscriber.connect();
    subscriber.subscribe(topic, 1);

    Client publisher(options_for(uri));
    publisher.connect();
    EXPECT_TRUE(publisher.connected());
    EXPECT_EQ(publisher.broker(), uri);
    Deliveries deliveries;
    publisher.publish(topic, payload, 1, false, deliveries.track());
    // An empty string is the result of a delivery that worked. wait_for() returns what it has when
    // its time is up, so a missing acknowledgement shows as an empty vector that differs from
    // {""}, not as a hang.
    EXPECT_EQ(deliveries.wait_for(1), std::vector<std::string>{""});

    const auto received = inbox.wait_for(1);
    // An assertion that ends the test, since the lines below index the first element.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].topic, topic);
    EXPECT_EQ(received[0].payload, payload);
    EXPECT_EQ(received[0].qos, 1);
    EXPECT_FALSE(received[0].retained);
  }
}

TEST_F(MqttClient, ManyQos1MessagesInFlightAreEachAcknowledgedAndArriveInOrder) {
  const std::string uri = url("mqtts", broker_->tls);
  const std::string topic = unique_topic("events");
  Client subscriber(options_for(uri));
  Inbox inbox;
  inbox.attach(subscriber);
  subscriber.connect();
  subscriber.subscribe(topic, 1);

  Client publisher(options_for(uri));
  publisher.connect();
  constexpr int kCount = 200;
  Deliveries deliveries;
  std::set<int> ids;
  // A set drops duplicates, so it reaches 200 entries only if publish() returned a different id
  // for each message. The loop does not wait for any delivery, which lets many messages be under
  // way at once.
  for (int i = 0; i < kCount; ++i) ids.insert(publisher.publish(topic, "event " + std::to_string(i), 1, false, deliveries.track()));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
  // All 200 expected results are equal, so this checks that each message was acknowledged,
  // whatever the order of the acknowledgements. The order of arrival is checked on the payloads
  // below.
  EXPECT_EQ(deliveries.wait_for(kCount), std::vector<std::string>(kCount, ""));

  const auto received = inbox.wait_for(kCount);
  ASSERT_EQ(received.size(), static_cast<std::size_t>(kCount));
  for (std::size_t i = 0; i < received.size(); ++i) EXPECT_EQ(received[i].payload, "event " + std::to_string(i));
}

TEST_F(MqttClient, RetainedMessageReachesALaterSubscriber) {
  const std::string uri = url("mqtts", broker_->tls);
  const std::string topic = unique_topic("online");
  Client publisher(options_for(uri));
  publisher.connect();
  Deliveries deliveries;
  publisher.publish(topic, "yes", 1, true, deliveries.track());
  // The acknowledgement is awaited before the subscriber exists, so the message can reach it only
  // as the copy the broker kept, not as a live delivery.
  ASSERT_EQ(deliveries.wait_for(1), std::vector<std::string>{""});

  Client subscriber(options_for(uri));
  Inbox inbox;
  inbox.attach(subscriber);
  subscriber.connect();
  subscriber.subscribe(topic, 1);
  const auto received = inbox.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "yes");
  // The broker sets this flag on a stored message it sends because of a new subscription; a
  // message passed on live to an existing subscription arrives without it, as the first test
  // checks.
  EXPECT_TRUE(received[0].retained);
}

TEST_F(MqttClient, PersistentSessionKeepsSubscriptionAndQueuedMessagesWhileAway) {
  const std::string uri = url("mqtts", broker_->tls);
  const std::string topic = unique_topic("commands");
  ClientOptions options = options_for(uri);
  // The session belongs to the client id, so both clients below must use the same one. substr(13,
  // 12) skips the 13 characters of "quarnel-test/" and takes the next 12, which begin with the
  // clock count, so that a later run does not meet this id again.
  options.client_id = "persistent-" + topic.substr(13, 12);
  options.clean_session = false;
  {
    // The inner scope ends this client before anything is published. Its session stays at the
    // broker because clean_session is false.
    Client away(options);
    away.connect();
    away.subscribe(topic, 1);
  }
  Client publisher(options_for(uri));
  publisher.connect();
  Deliveries deliveries;
  publisher.publish(topic, "while away", 1, false, deliveries.track());
  ASSERT_EQ(deliveries.wait_for(1), std::vector<std::string>{""});

  Client back(options);
  Inbox inbox;
  // The handler is set before connect(), as the broker may send the queued message as soon as the
  // session is resumed. There is no subscribe() here on purpose: the message can arrive only if
  // the broker kept the earlier subscription.
  inbox.attach(back);
  back.connect();
  const auto received = inbox.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "while away");
}

TEST_F(MqttClient, LastWillIsPublishedWhenTheClientDiesAndNotWhenItLeaves) {
  const std::string uri = url("mqtts", broker_->tls);
  const std::string topic = unique_topic("will");
  Client watcher(options_for(uri));
  Inbox inbox;
  inbox.attach(watcher);
  watcher.connect();
  watcher.subscribe(topic, 1);

  // The will needs a client that dies without a goodbye, so it runs in a process of its own that
  // can be killed without ending the test program.
  const auto standin = quarnel::test::program_folder() / quarnel::test::program_file("mqtt_will_standin");
  const ClientOptions o = options_for(uri);
  const std::vector<std::string> args = {uri, o.ca_file, o.cert_file, o.key_file, kUser, kPassword, topic};

  auto leaving = args;
  leaving.push_back("disconnect");
  const auto left = quarnel::test::run_process(standin, leaving);
  ASSERT_EQ(left.code, 0) << left.err;
  // The watcher's own message comes after anything the broker did for the leaver.
  Deliveries deliveries;
  watcher.publish(topic, "marker", 1, false, deliveries.track());
  // Had the clean leave set off the will, "offline" would have come first and the comparison with
  // "marker" would fail. This way the test needs no fixed wait to show that nothing was sent.
  auto received = inbox.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "marker");

  auto dying = args;
  dying.push_back("wait");
  Process child(standin, dying);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // The loop ends on the first of three events: the child reports its connection, the child exits
  // early, or 20 seconds pass. The assertion after it tells the first from the others and shows
  // the child's error output.
  while (child.output_so_far().find("connected") == std::string::npos && child.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(child.output_so_far().find("connected"), std::string::npos) << child.finish(1s).err;
  // Killed only after "connected": the broker learns of the will in the CONNECT packet, so an
  // earlier death would leave it nothing to publish. The connection now drops without a
  // DISCONNECT, which makes the broker send the will.
  child.kill();
  // The inbox is never emptied, so wait_for(2) counts the marker too: index 0 is still "marker"
  // and index 1 is the will.
  received = inbox.wait_for(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].payload, "offline");
}

TEST_F(MqttClient, RefusedConnectionSaysWhyAndNeverShowsThePassword) {
  const int nobody = free_ports(1)[0];
  // Each case changes the working options in one respect and lists phrases that must all occur in
  // the error. `change` is a plain function pointer, so the lambdas in the table cannot capture
  // anything.
  struct Case {
    const char* what;
    std::string uri;
    void (*change)(ClientOptions&);
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"wrong password", url("mqtts", broker_->tls), [](ClientOptions& o) { o.password = "Wrong-Pa55word"; },
       {"the broker refused the login (bad user name or password)"}},
      {"unknown user", url("mqtts", broker_->tls), [](ClientOptions& o) { o.username = "vehicle8"; },
       {"the broker refused the login (bad user name or password)"}},
      {"no login", url("mqtts", broker_->tls), [](ClientOptions& o) { o.username.clear(); o.password.clear(); },
       {"the broker refused the login"}},
      {"broker certificate of an untrusted CA", url("mqtts", broker_->tls),
       [](ClientOptions& o) { o.ca_file = local_path(unix_file("other-ca.pem")); },
       {"certificate verification failed", "other-ca.pem"}},
      {"broker certificate for another host", url("mqtts", broker_->elsewhere), [](ClientOptions&) {},
       {"certificate verification failed", "host name"}},
      {"client certificate of an untrusted CA", url("mqtts", broker_->tls),
       [](ClientOptions& o) {
         // Certificate and key change together, since a key that does not belong to the
         // certificate would fail on the client's side before the broker could judge the
         // certificate.
         o.cert_file = local_path(unix_file("other-client.pem"));
         o.key_file = local_path(unix_file("other-client.key"));
       },
       {"TLS"}},
      {"TLS to a plain listener", url("mqtts", broker_->plain), [](ClientOptions&) {}, {"TLS"}},
      {"nobody listening", url("mqtt", nobody), [](ClientOptions&) {}, {"connection refused"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClientOptions options = options_for(c.uri);
    c.change(options);
    Client client(options);
    // Stays empty if connect() returns, which the assertion below reports as "connected". An
    // exception of a type other than std::runtime_error is not caught and fails the test.
    std::string error;
    try {
      client.connect();
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    ASSERT_FALSE(error.empty()) << "connected";
    EXPECT_FALSE(client.connected());
    EXPECT_NE(error.find(c.uri), std::string::npos) << error;
    for (const auto& phrase : c.said) EXPECT_NE(error.find(phrase), std::string::npos) << error;
    EXPECT_EQ(error.find(kPassword), std::string::npos) << error;
    // Looks for the password this case really used, such as the wrong one, besides the right one
    // above. The "no login" case must be left out: find("") returns 0, not npos, and the check
    // would fail on any message.
    if (!options.password.empty()) {
      EXPECT_EQ(error.find(options.password), std::string::npos) << error;
    }
  }
}

TEST_F(MqttClient, ConnectsToTheFirstBrokerOfTheListThatAnswers) {
  const auto down = free_ports(2);
  ClientOptions options = options_for(url("mqtts", down[0]));
  // Added behind the dead port, so the connection succeeds only if the client goes on to the
  // second entry. broker() then has to name that entry and not the first.
  options.brokers.push_back(broker_at(url("mqtts", broker_->tls)));
  Client client(options);
  client.connect();
  EXPECT_EQ(client.broker(), url("mqtts", broker_->tls));

  options.brokers = {broker_at(url("mqtts", down[0])), broker_at(url("mqtts", down[1]))};
  Client nowhere(options);
  try {
    nowhere.connect();
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    const std::string error = e.what();
    // With every broker down the single exception has to account for each of them, with its URL
    // and its own cause, not just for the last one tried.
    EXPECT_NE(error.find(url("mqtts", down[0]) + ": nothing accepts connections there"), std::string::npos) << error;
    EXPECT_NE(error.find(url("mqtts", down[1]) + ": nothing accepts connections there"), std::string::npos) << error;
  }
}

// A broker's name whose first address refuses (an IPv6 address of a broker that
// listens on IPv4 only, a vehicle without an IPv6 route): the next address takes the
// connection, over TCP and over TLS. The broker's certificate is checked against the
// name, whichever address answered: the "elsewhere" listener's certificate names
// broker.elsewhere.example only, the other's 127.0.0.1 and localhost.
TEST_F(MqttClient, EveryAddressOfTheBrokersNameIsTriedAndTheNameIsVerified) {
  // resolve_override is shared by the whole program. The destructor resets it on every way out of
  // the test, including a failed assertion, so that later tests do not get these made-up
  // addresses.
  struct Resolution {
    Resolution() {
      resolve_override = [](const std::string& host) -> std::vector<std::string> {
        if (host == "127.0.0.1") return {host};
        return {"127.0.0.2", "127.0.0.1"};  // nothing listens on 127.0.0.2: refused
      };
    }
    ~Resolution() { resolve_override = nullptr; }
  } resolution;
  struct Case {
    std::string uri;
    std::vector<std::string> said;  // empty: connects
  };
  const std::string port = std::to_string(broker_->tls);
  const std::vector<Case> cases = {
      {"mqtt://localhost:" + std::to_string(broker_->plain), {}},
      {"mqtts://localhost:" + port, {}},
      {"mqtts://broker.elsewhere.example:" + std::to_string(broker_->elsewhere), {}},
      {"mqtts://broker.elsewhere.example:" + port,
       {"127.0.0.2: nothing accepts connections there (connection refused)",
        "127.0.0.1: certificate verification failed: the broker's certificate is not made out for this host name"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    ClientOptions options = options_for(c.uri);
    options.connect_timeout = 3s;  // the time a refused address used to cost in full
    Client client(options);
    if (!c.said.empty()) {
      try {
        client.connect();
        ADD_FAILURE() << "connected";
      } catch (const std::runtime_error& e) {
        for (const auto& phrase : c.said) EXPECT_NE(std::string(e.what()).find(phrase), std::string::npos) << e.what();
      }
      continue;
    }
    client.connect();
    EXPECT_EQ(client.broker(), c.uri);
    Deliveries deliveries;
    client.publish(unique_topic("state"), "x", 1, false, deliveries.track());
    EXPECT_EQ(deliveries.wait_for(1), std::vector<std::string>{""});
  }
}

// "localhost" is 127.0.0.1 alone, never the system's look-up: not ::1, where a user of
// this machine may listen on the broker's port when the broker listens on 127.0.0.1.
TEST(MqttClientAddress, LocalhostIsTheIpv4LoopbackAlone) {
  // Sends any look-up to the listener below. If the client asked for the address of "localhost" it
  // would get ::1 and find an open port there.
  struct Resolution {
    Resolution() {
      resolve_override = [](const std::string&) -> std::vector<std::string> { return {"::1"}; };
    }
    ~Resolution() { resolve_override = nullptr; }
  } resolution;
  const auto listener = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  socklen_t size = sizeof address;
  // The port in `address` is still 0, so bind() lets the system choose a free one and
  // getsockname() reads it back. The three calls run in this order and the first failure skips the
  // test.
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener, 4) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
#if defined(_WIN32)
    closesocket(listener);
#else
    ::close(listener);
#endif
    GTEST_SKIP() << "this machine has no IPv6 loopback";
  }
  ClientOptions options = options_for("mqtt://localhost:" + std::to_string(ntohs(address.sin6_port)));
  options.connect_timeout = 2s;
  Client client(options);
  try {
    client.connect();
    ADD_FAILURE() << "connected";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("connection refused"), std::string::npos) << e.what();
  }
  // Nothing came to the IPv6 listener, not even the probe.
  fd_set waiting;
  FD_ZERO(&waiting);
  FD_SET(listener, &waiting);
  timeval now{0, 0};
  // A listening socket becomes readable when a connection waits to be accepted. With a time limit
  // of zero select() only polls, so 0 means that none is waiting.
  EXPECT_EQ(select(static_cast<int>(listener) + 1, &waiting, nullptr, nullptr, &now), 0);
#if defined(_WIN32)
  closesocket(listener);
#else
  ::close(listener);
#endif
}

// Plain MQTT carries no password, whoever listens on its port: the broker gets the
// user name alone.
TEST(MqttHostileBroker, ThePasswordNeverGoesOverPlainMqtt) {
  // The broker answers the CONNECT with a valid CONNACK before it closes, so connect() succeeds
  // and the counters are filled in by the time they are read.
  FailingBroker broker(FailingBroker::After::kClose);
  ClientOptions options = options_for(url("mqtt", broker.port()));
  options.username = kUser;
  options.password = kPassword;
  Client client(options);
  client.connect();
  EXPECT_EQ(broker.sessions(), 1);
  EXPECT_EQ(broker.logins(), 1);
  EXPECT_EQ(broker.passwords(), 0);
}

// What the session's loss said, for waiting on it.
struct Losses {
  explicit Losses(Client& client) {
    client.on_connection_lost([this](const std::string& cause) {
      std::lock_guard lock(mutex);
      causes.push_back(cause);
      changed.notify_all();
    });
  }
  std::string wait() {
    std::unique_lock lock(mutex);
    // The condition is checked before the first wait, so a loss reported before this call is not
    // missed. After 10 seconds without one, the text returned in place of a cause makes the
    // caller's comparison fail.
    changed.wait_for(lock, 10s, [&] { return !causes.empty(); });
    return causes.empty() ? "(the session was not lost)" : causes.front();
  }
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> causes;
};

// A broker that sends what nobody asked for ends its session at the first such
// message: the library would keep each one of QoS 2 until the broker releases it,
// which a hostile one never does. A client that takes messages takes no QoS 2 ones
// unless it subscribed at QoS 2.
TEST(MqttHostileBroker, AMessageNotAskedForEndsTheSession) {
  struct Case {
    int qos;
    bool handler;
    std::string said;
  };
  const Case cases[] = {
      {2, false, "the broker sent a message (QoS 2) to this client, which subscribes to nothing"},
      {1, false, "the broker sent a message (QoS 1) to this client, which subscribes to nothing"},
      {0, false, "the broker sent a message (QoS 0) to this client, which subscribes to nothing"},
      {2, true, "the broker sent a QoS 2 message, which no subscription of this client asked for"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    FailingBroker broker(FailingBroker::After::kPublish, 0, c.qos);
    Client client(options_for(url("mqtt", broker.port())));
    Losses losses(client);
    Inbox inbox;
    // A client with no message handler counts as one that subscribes to nothing, and the message
    // at each QoS ends its session. With a handler but no QoS 2 subscription it is the QoS 2
    // message that does.
    if (c.handler) inbox.attach(client);
    client.connect();
    EXPECT_EQ(losses.wait(), c.said);
    EXPECT_FALSE(client.connected());
    EXPECT_GE(broker.sent(), 1);
    // A time-out of zero looks at the inbox as it stands: by now the loss has been reported, and
    // the message that caused it must not have been handed to the handler.
    EXPECT_TRUE(inbox.wait_for(1, 0ms).empty());
    // The owner connects again, as after any loss.
    client.connect();
    EXPECT_EQ(broker.sessions(), 2);
  }
}

// A broker that answers pings but stops acknowledging: the session ends once the
// messages sent have waited the bound with none acknowledged, and their senders hear
// that they may not have arrived.
TEST(MqttHostileBroker, MessagesLeftUnacknowledgedEndTheSession) {
  // The broker acknowledges one message per connection and then stalls, so of the three sent below
  // e0 succeeds while e1 and e2 stay open. That is where the "2 message(s)" in the expected cause
  // comes from; its 500 ms is ack_timeout.
  FailingBroker broker(FailingBroker::After::kStall, 1);
  ClientOptions options = options_for(url("mqtt", broker.port()));
  options.keep_alive = 5s;  // pings answered: the keep-alive finds nothing wrong
  options.ack_timeout = 500ms;
  Client client(options);
  Losses losses(client);
  client.connect();
  Deliveries deliveries;
  for (int i = 0; i < 3; ++i) client.publish("fleet/bus-1/event", "e" + std::to_string(i), 1, false, deliveries.track());
  EXPECT_EQ(losses.wait(), "the broker acknowledged none of the 2 message(s) sent in 500 ms");
  const auto results = deliveries.wait_for(3);
  ASSERT_EQ(results.size(), 3u);
  // Results are kept in the order they came in: the acknowledgement of e0 arrives at once, the two
  // failures only when the session ends.
  EXPECT_EQ(results[0], "");
  for (std::size_t i : {1u, 2u}) EXPECT_NE(results[i].find("acknowledged none"), std::string::npos) << results[i];
  client.connect();
  EXPECT_EQ(broker.sessions(), 2);
}

// A TLS server that reads each client's hello and keeps the server name it carries
// (SNI), then ends the handshake: it has no certificate to go on with.
class ServerNames {
 public:
  // The port is left at 0 for the system to choose and is read back with getsockname(), so the
  // public `port` is valid once the constructor returns.
  ServerNames() : listener_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 || listen(listener_, 4) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("cannot listen on the loopback");
    }
    port = ntohs(address.sin_port);
    ctx_ = SSL_CTX_new(TLS_server_method());
    // OpenSSL hands this pointer back as the last argument of on_name(), which is how a static
    // function reaches the object's name_.
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    // SSL_CTX_set_tlsext_servername_callback, without its C cast.
    SSL_CTX_callback_ctrl(ctx_, SSL_CTRL_SET_TLSEXT_SERVERNAME_CB, reinterpret_cast<void (*)()>(&ServerNames::on_name));
  }
  ~ServerNames() {
    close_socket(listener_);
    SSL_CTX_free(ctx_);
  }
  // Takes connections until one says hello (the client's reachability probe does
  // not), and returns the server name it carried, "" if none; waits 10 s at most.
  std::string next() {
    // A marker that differs from "", because "" is a real result: a hello that carried no name. It
    // also stays in place if no hello comes, and the caller's comparison then fails.
    name_ = "(no hello)";
    while (name_ == "(no hello)") {
      fd_set ready;
      // Set and limit are filled in anew on each round, since select() overwrites the set and on
      // Linux also the time left.
      FD_ZERO(&ready);
      FD_SET(listener_, &ready);
      timeval limit{10, 0};
      if (select(static_cast<int>(listener_) + 1, &ready, nullptr, nullptr, &limit) != 1) break;
      const auto s = accept(listener_, nullptr, nullptr);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, static_cast<int>(s));
      // The result is ignored because the handshake cannot succeed without a certificate. What
      // counts is that on_name() runs inside this call once a hello is read; a probe that closes
      // without one leaves name_ alone and the loop goes on.
      SSL_accept(ssl);
      SSL_free(ssl);
      // SSL_free() does not close a socket given through SSL_set_fd(), so it is closed here. That
      // also ends the client's wait.
      close_socket(s);
    }
    return name_;
  }
  int port = 0;

 private:
  // Runs on the thread that called next(), within SSL_accept(), so name_ needs no lock.
  // SSL_get_servername() returns null for a hello without a name, which is stored as "".
  static int on_name(SSL* ssl, int*, void* self) {
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    static_cast<ServerNames*>(self)->name_ = name != nullptr ? name : "";
    return SSL_TLSEXT_ERR_OK;
  }
#if defined(_WIN32)
  static void close_socket(SOCKET s) { closesocket(s); }
  SOCKET listener_;
#else
  static void close_socket(int s) { ::close(s); }
  int listener_;
#endif
  SSL_CTX* ctx_ = nullptr;
  std::string name_;
};

// The broker's name goes in the TLS hello although the connection is made to a
// numeric address (brokers behind one address tell their tenants apart by it); a
// broker given by its address gets no name there.
TEST_F(MqttClient, TheBrokersNameIsSentInTheTlsHello) {
  struct Resolution {
    Resolution() {
      resolve_override = [](const std::string&) -> std::vector<std::string> { return {"127.0.0.1"}; };
    }
    ~Resolution() { resolve_override = nullptr; }
  } resolution;
  ServerNames server;
  for (const auto& [host, name] : {std::pair<std::string, std::string>{"fleet.example.net", "fleet.example.net"},
                                   std::pair<std::string, std::string>{"127.0.0.1", ""}}) {
    SCOPED_TRACE(host);
    ClientOptions options = options_for("mqtts://" + host + ":" + std::to_string(server.port));
    options.connect_timeout = 3s;
    std::string seen;
    // The server needs its own thread because connect() blocks this one until the handshake has
    // ended.
    std::thread serve([&] { seen = server.next(); });
    Client client(options);
    // An expectation and not an assertion: leaving the test here would destroy a thread that has
    // not been joined, which terminates the program. The join also has to come before `seen` is
    // read, as the other thread writes it.
    EXPECT_THROW(client.connect(), std::runtime_error);
    serve.join();
    EXPECT_EQ(seen, name);
  }
}

TEST_F(MqttClient, LostConnectionIsReportedAndTheClientStaysDown) {
  // A broker of its own, as stopping the shared one would take it from the other tests of the
  // suite.
  Broker own;
  Client client(options_for(url("mqtts", own.tls)));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> causes;
  client.on_connection_lost([&](const std::string& cause) {
    std::lock_guard lock(mutex);
    causes.push_back(cause);
    changed.notify_all();
  });
  client.connect();
  own.stop();
  {
    // The block gives the mutex back before the wait further down; if it were still held, a second
    // report would block in the handler instead of being counted.
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return !causes.empty(); });
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_NE(causes[0].find("closed the connection"), std::string::npos) << causes[0];
  }
  EXPECT_FALSE(client.connected());
  // A publish after the loss has to throw at once, so the caller knows the message was not taken.
  EXPECT_THROW(client.publish("quarnel-test/after", "x", 1, false, {}), std::runtime_error);
  // Leaves time for a second report or an unwanted reconnection attempt to show. The count must
  // still be one: a loss is reported once.
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(causes.size(), 1u);
}

}  // namespace
}  // namespace quarneld::mqtt
