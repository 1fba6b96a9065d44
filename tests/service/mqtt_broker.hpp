// The test broker of the MQTT tests: Debian's mosquitto on the loopback (127.0.0.1 and
// every address of "localhost") with free ports,
// a password file and TLS certificates made before the tests (mqtt_test_files.cmake),
// and the clients that talk to it. The Windows build under wine64 starts the same
// Linux broker.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "quarneld/mqtt_client.hpp"
#include "process.hpp"

namespace quarneld::mqtt {

inline constexpr const char* kUser = "vehicle7";
inline constexpr const char* kPassword = QUARNEL_MQTT_PASSWORD;

// The test files' folder as the broker (a Linux program) names them, and as this
// program opens them (the same on Linux; a drive of wine's on Windows).
std::string unix_file(const std::string& name);
std::string local_path(const std::string& unix_path);
std::string read_file(const std::string& path);
#if defined(_WIN32)
bool under_wine();
#endif

// Ports nothing listens on; whether something listens on one.
std::vector<int> free_ports(int count);
bool listening(int port);

// ---- The broker --------------------------------------------------------------------------
// One mosquitto with three listeners on each loopback address:
//   plain      MQTT over TCP, anyone without login (as a local bridge would be)
//   tls        TLS with the test CA's server certificate; a client certificate of the
//              test CA and the password file's login are required
//   elsewhere  TLS with a certificate of the test CA made out for another host; the
//              password file's login is required
class Broker {
 public:
  // `persistent`: the broker keeps its sessions and their queued messages across a
  // stop and start (in its folder), as a fleet's broker does.
  explicit Broker(bool persistent = false);
  ~Broker() { stop(); }
  // Stops the broker; start() brings it back on the same ports.
  void start();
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
  void wait_listening() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(listening(plain) && listening(tls) && listening(elsewhere))) {
      if (std::chrono::steady_clock::now() > deadline) {
        throw std::runtime_error("the test broker did not start listening; its log:\n" + log());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
  std::unique_ptr<quarnel::test::Process> process_;
#endif
};

// ---- A broker that takes the connection and then fails ------------------------------------
// The peer of the failover tests and a hostile broker's stand-in, on a loopback port
// (plain TCP): it answers each CONNECT with a valid CONNACK, and 200 ms later
//   kClose     closes the connection
//   kGarbage   sends what is not MQTT
//   kSilence   falls silent (answering no ping)
//   kStall     answers pings but no more PUBLISH
//   kPublish   sends 1 KiB messages at QoS `qos` that no subscription asked for, each
//              as soon as the connection takes it, until the client is gone
// while it counts the messages published to it, acknowledging only the first
// `acknowledged` of each connection.
class FailingBroker {
 public:
  enum class After { kClose, kGarbage, kSilence, kStall, kPublish };
  explicit FailingBroker(After after, int acknowledged = 0, int qos = 2);
  ~FailingBroker();
  FailingBroker(const FailingBroker&) = delete;
  FailingBroker& operator=(const FailingBroker&) = delete;

  int port() const;
  int sessions() const;   // CONNECTs it answered
  int published() const;  // PUBLISH packets it received
  int sent() const;       // PUBLISH packets it sent
  int logins() const;     // CONNECTs with a user name
  int passwords() const;  // CONNECTs with a password

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- A broker that never answers ----------------------------------------------------------
// A loopback port (plain TCP) that takes connections, as the system does for a
// listening socket, and never says a word: the client waits for the broker's answer
// until its connect time-out.
class SilentBroker {
 public:
  SilentBroker();
  ~SilentBroker();
  SilentBroker(const SilentBroker&) = delete;
  SilentBroker& operator=(const SilentBroker&) = delete;

  int port() const { return port_; }

 private:
  std::uintptr_t listener_ = 0;
  int port_ = 0;
};

// The broker a URL names; std::invalid_argument when the client would not take it.
BrokerAddress broker_at(const std::string& url);
// A client of the test CA with the test user, for one broker URL; for mqtt://, a
// client without login or certificate.
ClientOptions options_for(const std::string& broker);
std::string url(const char* scheme, int port);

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
  std::vector<Message> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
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
  std::vector<std::string> wait_for(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return results_.size() >= count; });
    return results_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> results_;
};


}  // namespace quarneld::mqtt
