// What the local interface's tests share on every platform: a handler that records
// what it is asked, and a fixture that starts servers on an endpoint of the test's
// own. The transport (a Unix socket, a named pipe) gives the endpoint, a raw
// connection for bytes LocalClient never sends, and what the system says of the peer.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "local_interface.hpp"
#include "quarneld/local_client.hpp"

namespace quarneld::test {

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

inline nlohmann::json parse(const std::optional<std::string>& line) {
  return line ? nlohmann::json::parse(*line) : nlohmann::json();
}

// Records every request with its peer, and answers with `answer` (by default the op
// it was asked, so a test sees which request an answer belongs to).
class FakeHandler : public RequestHandler {
 public:
  nlohmann::json handle(const nlohmann::json& request, const Peer& peer) override {
    {
      const std::lock_guard lock(mutex_);
      seen_.push_back({request, peer});
    }
    return answer ? answer(request) : nlohmann::json{{"ok", true}, {"op", request["op"]}};
  }
  std::vector<std::pair<nlohmann::json, Peer>> seen() {
    const std::lock_guard lock(mutex_);
    return seen_;
  }
  std::function<nlohmann::json(const nlohmann::json&)> answer;

 private:
  std::mutex mutex_;
  std::vector<std::pair<nlohmann::json, Peer>> seen_;
};

template <class Transport>
class LocalInterfaceFixture : public ::testing::Test {
 protected:
  std::string endpoint() const { return place.endpoint(); }
  // A server on the test's endpoint whose log lines the test reads.
  std::unique_ptr<LocalServer> start(const std::string& group = "", ServerOptions options = {}) {
    if (!options.log) {
      options.log = [this](const std::string& line) {
        const std::lock_guard lock(log_mutex);
        log.push_back(line);
      };
    }
    return std::make_unique<LocalServer>(endpoint(), group, handler, std::move(options));
  }
  std::vector<std::string> log_lines() {
    const std::lock_guard lock(log_mutex);
    return log;
  }
  void clear_log() {
    const std::lock_guard lock(log_mutex);
    log.clear();
  }

  typename Transport::Place place;
  FakeHandler handler;
  std::mutex log_mutex;
  std::vector<std::string> log;
};

}  // namespace quarneld::test
