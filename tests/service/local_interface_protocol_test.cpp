// The local interface's protocol, the same on every transport: answers and errors
// line by line, the limits of a line, of connections and of silence, and one service
// per endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "local_interface.hpp"
#include "local_interface_fixture.hpp"
#include "quarneld/local_client.hpp"
#if defined(_WIN32)
#include "local_interface_win32_transport.hpp"
#else
#include "local_interface_posix_transport.hpp"
#endif

namespace quarneld::test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

#if defined(_WIN32)
using Transports = ::testing::Types<NamedPipe>;
#else
using Transports = ::testing::Types<UnixSocket>;
#endif

struct TransportName {
  template <class Transport>
  static std::string GetName(int) {
    return Transport::kName;
  }
};

template <class Transport>
class LocalInterfaceProtocol : public LocalInterfaceFixture<Transport> {};
TYPED_TEST_SUITE(LocalInterfaceProtocol, Transports, TransportName);

// ---- Requests and answers ------------------------------------------------------------

TYPED_TEST(LocalInterfaceProtocol, AnswersInOrderAndNamesThePeer) {
  const auto server = this->start();
  LocalClient client(this->endpoint());
  for (const char* op : {"status", "events", "status"}) {
    EXPECT_EQ(client.request({{"op", op}}), (json{{"ok", true}, {"op", op}}));
  }
  const auto seen = this->handler.seen();
  ASSERT_EQ(seen.size(), 3u);
  TypeParam::expect_own_peer(seen[0].second);
}

// A line the protocol cannot take gets an error answer; the connection goes on, and
// the handler never sees the line.
TYPED_TEST(LocalInterfaceProtocol, MalformedLinesGetAnErrorAndTheConnectionStays) {
  const auto server = this->start();
  typename TypeParam::Connection c(this->endpoint());
  const struct {
    std::string line;
    const char* error;
  } cases[] = {
      {"status", "not JSON"},
      {"{\"op\":\"status\"", "not JSON"},
      {"\xff\xfe{}", "not JSON"},
      {"[\"status\"]", "\"op\""},
      {"\"status\"", "\"op\""},
      {"{}", "\"op\""},
      {"{\"op\":5}", "\"op\""},
  };
  for (const auto& bad : cases) {
    c.send(bad.line + "\n");
    const json answer = parse(c.line());
    EXPECT_EQ(answer.value("ok", true), false) << bad.line;
    EXPECT_TRUE(contains(answer.value("error", ""), bad.error)) << bad.line << ": " << answer;
  }
  EXPECT_TRUE(this->handler.seen().empty());
  // Blank lines are skipped, a CR before the newline is taken off.
  c.send("\n\r\n{\"op\":\"status\"}\r\n");
  EXPECT_EQ(parse(c.line()), (json{{"ok", true}, {"op", "status"}}));
}

TYPED_TEST(LocalInterfaceProtocol, HandlerFailuresBecomeErrorAnswers) {
  this->handler.answer = [](const json& request) -> json {
    if (request["op"] == "throw") throw std::runtime_error("the store is full");
    if (request["op"] == "throw-other") throw 42;
    return {{"ok", true}};
  };
  const auto server = this->start();
  LocalClient client(this->endpoint());
  const json failed = client.request({{"op", "throw"}});
  EXPECT_EQ(failed, (json{{"ok", false}, {"error", "quarneld failed on 'throw': the store is full"}}));
  EXPECT_EQ(client.request({{"op", "throw-other"}}).value("ok", true), false);
  EXPECT_EQ(client.request({{"op", "status"}}), (json{{"ok", true}}));
}

// An answer holding text that is no UTF-8 still goes out, the bad bytes replaced.
TYPED_TEST(LocalInterfaceProtocol, AnswersWithBadTextStillGoOut) {
  this->handler.answer = [](const json&) -> json { return {{"ok", true}, {"name", std::string("gps\xff")}}; };
  const auto server = this->start();
  const json answer = LocalClient(this->endpoint()).request({{"op", "status"}});
  EXPECT_EQ(answer.value("name", ""), "gps\xEF\xBF\xBD");
}

// ---- Limits ----------------------------------------------------------------------------

// A request of exactly the limit is served; one byte more is refused and the
// connection closed, whether the newline came or not.
TYPED_TEST(LocalInterfaceProtocol, LinesBeyondTheLimitCloseTheConnection) {
  const auto server = this->start();
  const auto request_of = [](std::size_t size) {
    const std::string head = "{\"op\":\"status\",\"pad\":\"";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  const struct {
    const char* name;
    std::string bytes;
    bool served;
  } cases[] = {
      {"at the limit", request_of(64 * 1024) + "\n", true},
      {"one byte over", request_of(64 * 1024 + 1) + "\n", false},
      {"over, no newline yet", std::string(100 * 1024, 'x'), false},
  };
  for (const auto& c : cases) {
    typename TypeParam::Connection connection(this->endpoint());
    connection.send(c.bytes);
    const json answer = parse(connection.line());
    EXPECT_EQ(answer.value("ok", false), c.served) << c.name << ": " << answer;
    if (!c.served) {
      EXPECT_TRUE(contains(answer.value("error", ""), "at most 65536 bytes")) << c.name;
      EXPECT_TRUE(connection.closed_by_server()) << c.name;
    }
  }
  EXPECT_EQ(this->handler.seen().size(), 1u);
}

TYPED_TEST(LocalInterfaceProtocol, ConnectionsBeyondTheLimitAreTurnedAway) {
  const auto server = this->start();
  std::vector<std::unique_ptr<LocalClient>> clients;
  for (int i = 0; i < 64; ++i) {
    clients.push_back(std::make_unique<LocalClient>(this->endpoint()));
    ASSERT_EQ(clients.back()->request({{"op", "status"}}).value("ok", false), true) << i;
  }
  const json turned_away = LocalClient(this->endpoint()).request({{"op", "status"}});
  EXPECT_EQ(turned_away.value("ok", true), false);
  EXPECT_TRUE(contains(turned_away.value("error", ""), "64 connections")) << turned_away;
  ASSERT_FALSE(this->log_lines().empty());
  EXPECT_TRUE(contains(this->log_lines().at(0), "too many connections")) << this->log_lines().at(0);
  // One gone makes room for the next; the others were kept.
  clients.pop_back();
  if constexpr (TypeParam::kRoomAtOnce) {
    const json next = LocalClient(this->endpoint()).request({{"op", "status"}});
    EXPECT_EQ(next.value("ok", false), true) << next;
  } else {
    const auto end = std::chrono::steady_clock::now() + 5s;
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < end) {
      served = LocalClient(this->endpoint()).request({{"op", "status"}}).value("ok", false);
      if (!served) std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(served);
  }
  EXPECT_EQ(clients.front()->request({{"op", "status"}}).value("ok", false), true);
}

TYPED_TEST(LocalInterfaceProtocol, SilentConnectionsAreClosed) {
  ServerOptions options;
  options.idle = 300ms;
  const auto server = this->start("", options);
  typename TypeParam::Connection silent(this->endpoint());
  typename TypeParam::Connection newlines(this->endpoint());
  typename TypeParam::Connection trickling(this->endpoint());
  LocalClient busy(this->endpoint());
  // A request every 50 ms keeps a connection open past the idle time; bare newlines
  // and the bytes of a line never ended do not.
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(busy.request({{"op", "status"}}).value("ok", false), true) << i;
    newlines.send("\n");
    trickling.send(" ");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(silent.closed_by_server());
  // Closed while the bytes still came: a request now gets no answer.
  for (auto* c : {&newlines, &trickling}) {
    c->send("\n{\"op\":\"status\"}\n");
    EXPECT_EQ(c->line(), std::nullopt);
  }
}

// ---- The service's life ----------------------------------------------------------------

TYPED_TEST(LocalInterfaceProtocol, ASecondServiceOnTheSameEndpointIsRefused) {
  {
    const auto first = this->start();
    try {
      const auto second = this->start();
      ADD_FAILURE() << "a second server was made on " << this->endpoint();
    } catch (const EndpointTaken& e) {
      EXPECT_TRUE(contains(e.what(), this->endpoint())) << e.what();
    }
    EXPECT_EQ(LocalClient(this->endpoint()).request({{"op", "status"}}).value("ok", false), true);
  }
  // The endpoint is free again once its server is gone.
  EXPECT_NO_THROW(this->start());
}

// A server going away with connections open ends them; their clients hear so.
TYPED_TEST(LocalInterfaceProtocol, StoppingTheServerEndsItsConnections) {
  auto server = this->start();
  LocalClient client(this->endpoint());
  ASSERT_EQ(client.request({{"op", "status"}}).value("ok", false), true);
  const auto before = std::chrono::steady_clock::now();
  server.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
  try {
    client.request({{"op", "status"}});
    ADD_FAILURE() << "answered after the server was gone";
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(contains(e.what(), "closed the connection")) << e.what();
  }
}

}  // namespace
}  // namespace quarneld::test
