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

#include "dynamic_library.hpp"
#include "mqtt_client.hpp"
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

constexpr const char* kUser = "vehicle7";
constexpr const char* kPassword = QUARNEL_MQTT_PASSWORD;

// ---- Paths: the broker reads Unix paths, this program opens its own ------------------
std::string unix_file(const std::string& name) { return std::string(QUARNEL_MQTT_FILES) + "/" + name; }

#if defined(_WIN32)
// wine64 maps the Unix file system to a drive; its kernel32 says where.
FARPROC wine_entry(const wchar_t* module, const char* name) { return GetProcAddress(GetModuleHandleW(module), name); }
bool under_wine() { return wine_entry(L"ntdll.dll", "wine_get_version") != nullptr; }
std::string local_path(const std::string& unix_path) {
  using ToDos = WCHAR*(CDECL*)(const char*);
  auto to_dos = reinterpret_cast<ToDos>(reinterpret_cast<void (*)()>(wine_entry(L"kernel32.dll", "wine_get_dos_file_name")));
  WCHAR* dos = to_dos(unix_path.c_str());
  if (dos == nullptr) throw std::runtime_error("no Windows path for " + unix_path);
  const std::string path = fs::path(dos).string();
  HeapFree(GetProcessHeap(), 0, dos);
  return path;
}
#else
std::string local_path(const std::string& unix_path) { return unix_path; }
#endif

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// ---- Loopback TCP ----------------------------------------------------------------------
#if defined(_WIN32)
using Socket = SOCKET;
void close_socket(Socket s) { closesocket(s); }
struct WinsockUser {
  WinsockUser() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
  }
} winsock_user;
#else
using Socket = int;
void close_socket(Socket s) { ::close(s); }
#endif

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Ports that nothing listens on: each held until all are chosen, so they differ.
std::vector<int> free_ports(int count) {
  std::vector<Socket> held;
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) {
    const Socket s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      throw std::runtime_error("no free loopback port");
    }
    held.push_back(s);
    ports.push_back(ntohs(address.sin_port));
  }
  for (const Socket s : held) close_socket(s);
  return ports;
}

bool listening(int port) {
  const Socket s = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = loopback(port);
  const bool ok = ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close_socket(s);
  return ok;
}

// ---- The broker --------------------------------------------------------------------------
// One mosquitto with three listeners on 127.0.0.1, all with the password file:
//   plain      MQTT over TCP
//   tls        TLS with the test CA's server certificate; a client certificate of the
//              test CA is required
//   elsewhere  TLS with a certificate of the test CA made out for another host
class Broker {
 public:
  Broker() {
    static std::atomic<int> count{0};
    work_ = unix_file("broker-" + std::to_string(process_id()) + "-" + std::to_string(++count));
    fs::create_directories(local_path(work_));
    const auto ports = free_ports(3);
    plain = ports[0];
    tls = ports[1];
    elsewhere = ports[2];
    std::ofstream config(local_path(work_ + "/mosquitto.conf"));
    // Run as root (a CI machine's user), the broker would switch to the "mosquitto"
    // user, which cannot read the build tree; "root" keeps whoever started it.
    config << "user root\n"
           << "per_listener_settings false\nallow_anonymous false\npersistence false\n"
           << "password_file " << unix_file("passwd") << "\n"
           << "pid_file " << work_ << "/broker.pid\n"
           << "log_dest file " << work_ << "/broker.log\n"
           << "listener " << plain << " 127.0.0.1\n"
           << "listener " << tls << " 127.0.0.1\n"
           << "cafile " << unix_file("ca.pem") << "\ncertfile " << unix_file("server.pem") << "\nkeyfile "
           << unix_file("server.key") << "\nrequire_certificate true\n"
           << "listener " << elsewhere << " 127.0.0.1\n"
           << "cafile " << unix_file("ca.pem") << "\ncertfile " << unix_file("elsewhere.pem") << "\nkeyfile "
           << unix_file("elsewhere.key") << "\n";
    config.close();
    start();
  }
  ~Broker() { stop(); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  std::string log() const { return read_file(local_path(work_ + "/broker.log")); }

  void stop();

  int plain = 0;
  int tls = 0;
  int elsewhere = 0;

 private:
  static unsigned long process_id() {
#if defined(_WIN32)
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
  }
  void start();
  void wait_listening() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!(listening(plain) && listening(tls) && listening(elsewhere))) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the test broker did not start listening; its log:\n" + log());
      }
      std::this_thread::sleep_for(20ms);
    }
  }

  std::string work_;
#if defined(_WIN32)
  // wine64 starts a Linux program from CreateProcess, but gives no process handle for
  // it, and hands it the standard output asked for but the standard error of wine
  // itself: the test runner's pipe, which the runner waits on until every holder has
  // ended. So the broker is started through start-stop-daemon, which detaches it with
  // both outputs in a file, under `timeout`, which ends it should this test program
  // die first; it is stopped through its pid file.
  static void start_linux_program(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& output);
  bool running_ = false;
#else
  std::unique_ptr<Process> process_;
#endif
};

#if defined(_WIN32)
void Broker::start_linux_program(const std::string& program, const std::vector<std::string>& args,
                                 const std::string& output) {
  std::wstring command = quarnel::quote_argument(fs::path(local_path(program)).wstring());
  for (const auto& a : args) command += L" " + quarnel::quote_argument(fs::path(a).wstring());
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  // Explicit standard handles: the Linux program must not hold the test runner's pipes.
  HANDLE out = CreateFileW(fs::path(local_path(output)).wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, 0, nullptr);
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info{};
  const BOOL ok = CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  const DWORD error = GetLastError();
  CloseHandle(out);
  CloseHandle(in);
  if (!ok) throw std::runtime_error("cannot start " + program + " (error " + std::to_string(error) + ")");
  if (info.hProcess) CloseHandle(info.hProcess);
  if (info.hThread) CloseHandle(info.hThread);
}

void Broker::start() {
  // The pid file named here is never made: without it, start-stop-daemon would take any
  // running `timeout` for this broker and start nothing.
  start_linux_program(QUARNEL_START_STOP_DAEMON,
                      {"--start", "--background", "--pidfile", work_ + "/unused.pid", "--output", work_ + "/broker.out",
                       "--exec", QUARNEL_TIMEOUT, "--", "120", QUARNEL_MOSQUITTO, "-c", work_ + "/mosquitto.conf"},
                      work_ + "/start.out");
  running_ = true;
  wait_listening();
}

void Broker::stop() {
  if (!running_) return;
  running_ = false;
  const std::string pid_file = local_path(work_ + "/broker.pid");
  const std::string pid = read_file(pid_file);
  if (pid.empty()) return;
  start_linux_program(QUARNEL_KILL, {"-TERM", pid}, work_ + "/kill.out");
  // The broker removes its pid file as it ends.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fs::exists(pid_file) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
}
#else
void Broker::start() {
  process_ = std::make_unique<Process>(QUARNEL_MOSQUITTO, std::vector<std::string>{"-c", work_ + "/mosquitto.conf"});
  wait_listening();
}

void Broker::stop() { process_.reset(); }
#endif

// ---- Clients -----------------------------------------------------------------------------
ClientOptions options_for(const std::string& broker) {
  ClientOptions options;
  options.brokers = {broker};
  options.ca_file = local_path(unix_file("ca.pem"));
  options.cert_file = local_path(unix_file("client.pem"));
  options.key_file = local_path(unix_file("client.key"));
  options.username = kUser;
  options.password = kPassword;
  return options;
}

std::string url(const char* scheme, int port) { return std::string(scheme) + "://127.0.0.1:" + std::to_string(port); }

// What a subscriber received, for waiting on it.
class Inbox {
 public:
  void attach(Client& client) {
    client.on_message([this](const Message& m) {
      std::lock_guard lock(mutex_);
      messages_.push_back(m);
      changed_.notify_all();
    });
  }
  std::vector<Message> wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return messages_.size() >= count; });
    return messages_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
};

// Publish results, for waiting on them.
class Deliveries {
 public:
  PublishDone track() {
    return [this](const std::string& error) {
      std::lock_guard lock(mutex_);
      results_.push_back(error);
      changed_.notify_all();
    };
  }
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> results_;
};

std::string unique_topic(const std::string& what) {
  const auto* test = testing::UnitTest::GetInstance()->current_test_info();
  return "quarnel-test/" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "/" +
         test->name() + "/" + what;
}

class MqttClient : public testing::Test {
 protected:
  static void SetUpTestSuite() {
#if defined(_WIN32)
    if (!under_wine()) return;
#endif
    broker_ = new Broker;
  }
  static void TearDownTestSuite() {
    delete broker_;
    broker_ = nullptr;
  }
  void SetUp() override {
    if (broker_ == nullptr) GTEST_SKIP() << "the test broker is a Linux program: these tests run under wine64";
  }
  static Broker* broker_;
};
Broker* MqttClient::broker_ = nullptr;

TEST_F(MqttClient, PublishedMessageArrivesOnEveryKindOfListener) {
  const std::vector<std::string> brokers = {url("mqtt", broker_->plain), url("mqtts", broker_->tls),
                                            "mqtts://localhost:" + std::to_string(broker_->tls)};
  // Bytes that text handling would spoil.
  const std::string payload("state\0\x01\xff{\"ignition\":true}", 22);
  for (const auto& uri : brokers) {
    SCOPED_TRACE(uri);
    const std::string topic = unique_topic("state");
    Client subscriber(options_for(uri));
    Inbox inbox;
    inbox.attach(subscriber);
    subscriber.connect();
    subscriber.subscribe(topic, 1);

    Client publisher(options_for(uri));
    publisher.connect();
    EXPECT_TRUE(publisher.connected());
    EXPECT_EQ(publisher.broker(), uri);
    Deliveries deliveries;
    publisher.publish(topic, payload, 1, false, deliveries.track());
    EXPECT_EQ(deliveries.wait_for(1), std::vector<std::string>{""});

    const auto received = inbox.wait_for(1);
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
  for (int i = 0; i < kCount; ++i) ids.insert(publisher.publish(topic, "event " + std::to_string(i), 1, false, deliveries.track()));
  EXPECT_EQ(ids.size(), static_cast<std::size_t>(kCount));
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
  ASSERT_EQ(deliveries.wait_for(1), std::vector<std::string>{""});

  Client subscriber(options_for(uri));
  Inbox inbox;
  inbox.attach(subscriber);
  subscriber.connect();
  subscriber.subscribe(topic, 1);
  const auto received = inbox.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "yes");
  EXPECT_TRUE(received[0].retained);
}

TEST_F(MqttClient, PersistentSessionKeepsSubscriptionAndQueuedMessagesWhileAway) {
  const std::string uri = url("mqtts", broker_->tls);
  const std::string topic = unique_topic("commands");
  ClientOptions options = options_for(uri);
  options.client_id = "persistent-" + topic.substr(13, 12);
  options.clean_session = false;
  {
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
  auto received = inbox.wait_for(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload, "marker");

  auto dying = args;
  dying.push_back("wait");
  Process child(standin, dying);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (child.output_so_far().find("connected") == std::string::npos && child.running() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_NE(child.output_so_far().find("connected"), std::string::npos) << child.finish(1s).err;
  child.kill();
  received = inbox.wait_for(2);
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[1].payload, "offline");
}

TEST_F(MqttClient, RefusedConnectionSaysWhyAndNeverShowsThePassword) {
  const int nobody = free_ports(1)[0];
  struct Case {
    const char* what;
    std::string uri;
    void (*change)(ClientOptions&);
    std::vector<std::string> said;
  };
  const std::vector<Case> cases = {
      {"wrong password", url("mqtts", broker_->tls), [](ClientOptions& o) { o.password = "Wrong-Pa55word"; },
       {"the broker refused the login (bad user name or password)"}},
      {"unknown user", url("mqtt", broker_->plain), [](ClientOptions& o) { o.username = "vehicle8"; },
       {"the broker refused the login (bad user name or password)"}},
      {"no login", url("mqtt", broker_->plain), [](ClientOptions& o) { o.username.clear(); o.password.clear(); },
       {"the broker refused the login"}},
      {"broker certificate of an untrusted CA", url("mqtts", broker_->tls),
       [](ClientOptions& o) { o.ca_file = local_path(unix_file("other-ca.pem")); },
       {"certificate verification failed", "other-ca.pem"}},
      {"broker certificate for another host", url("mqtts", broker_->elsewhere), [](ClientOptions&) {},
       {"certificate verification failed", "host name"}},
      {"client certificate of an untrusted CA", url("mqtts", broker_->tls),
       [](ClientOptions& o) {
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
    if (!options.password.empty()) {
      EXPECT_EQ(error.find(options.password), std::string::npos) << error;
    }
  }
}

TEST_F(MqttClient, ConnectsToTheFirstBrokerOfTheListThatAnswers) {
  const auto down = free_ports(2);
  ClientOptions options = options_for(url("mqtts", down[0]));
  options.brokers.push_back(url("mqtts", broker_->tls));
  Client client(options);
  client.connect();
  EXPECT_EQ(client.broker(), url("mqtts", broker_->tls));

  options.brokers = {url("mqtts", down[0]), url("mqtts", down[1])};
  Client nowhere(options);
  try {
    nowhere.connect();
    FAIL() << "connected";
  } catch (const std::runtime_error& e) {
    const std::string error = e.what();
    EXPECT_NE(error.find(url("mqtts", down[0]) + ": nothing accepts connections there"), std::string::npos) << error;
    EXPECT_NE(error.find(url("mqtts", down[1]) + ": nothing accepts connections there"), std::string::npos) << error;
  }
}

TEST_F(MqttClient, LostConnectionIsReportedAndTheClientStaysDown) {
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
    std::unique_lock lock(mutex);
    changed.wait_for(lock, 10s, [&] { return !causes.empty(); });
    ASSERT_EQ(causes.size(), 1u);
    EXPECT_NE(causes[0].find("closed the connection"), std::string::npos) << causes[0];
  }
  EXPECT_FALSE(client.connected());
  EXPECT_THROW(client.publish("quarnel-test/after", "x", 1, false, {}), std::runtime_error);
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mutex);
  EXPECT_EQ(causes.size(), 1u);
}

}  // namespace
}  // namespace quarneld::mqtt
