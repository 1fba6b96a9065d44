// The handle's connection: made when a call needs it, made again when the service
// closed it (a restart), and each new one first told what the handle registered and
// holds, so the program's clients and holds outlive the service's restarts.
#include "session.hpp"

#include <optional>

#include "QUARNEL_Service.h"

namespace quarnel::service {

namespace {

using nlohmann::json;
using Kind = quarneld::ClientError::Kind;

Failure failure_of(const quarneld::ClientError& e) {
  switch (e.kind()) {
    case Kind::not_running:
    case Kind::closed:
      return {SERVICE_NOT_RUNNING, e.what()};
    case Kind::not_permitted:
      return {SERVICE_NOT_PERMITTED, e.what()};
    case Kind::busy:
      return {SERVICE_BUSY, e.what()};
    case Kind::untrusted:
      return {SERVICE_UNTRUSTED, e.what()};
    case Kind::timed_out:
      return {SERVICE_TIMEOUT, e.what()};
    case Kind::unreadable:
      break;
  }
  return {SERVICE_PROTOCOL, e.what()};
}

// The answer when the service did what was asked; its refusal in its own words else.
json accepted(json answer) {
  const auto ok = answer.find("ok");
  if (ok == answer.end() || !ok->is_boolean()) {
    throw Failure{SERVICE_PROTOCOL, "quarneld's answer says neither ok nor refused: " + answer.dump()};
  }
  if (ok->get<bool>()) return answer;
  const auto error = answer.find("error");
  throw Failure{SERVICE_REFUSED,
                error != answer.end() && error->is_string() ? error->get<std::string>() : "quarneld refused"};
}

// Runs `then` when the scope ends, however it ends.
template <class F>
struct Finally {
  F then;
  ~Finally() { then(); }
};
template <class F>
Finally(F) -> Finally<F>;

}  // namespace

std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

json Session::exchange(const json& request) {
  bool fresh = false;
  if (!client_) {
    connect();
    fresh = true;
  }
  for (;;) {
    try {
      return accepted(client_->request(request));
    } catch (const quarneld::ClientError& e) {
      client_.reset();
      // A connection that the service closed before this request (it restarted, or
      // ended an idle connection): the request is asked once more on a new one.
      if (e.kind() != Kind::closed || fresh) throw failure_of(e);
    }
    connect();
    fresh = true;
  }
}

void Session::connect() {
  try {
    client_ = std::make_unique<quarneld::LocalClient>(endpoint_);
  } catch (const quarneld::ClientError& e) {
    throw failure_of(e);
  }
  renew();
}

void Session::renew() {
  // The answer, or nullopt for a refusal. What the service refuses now (its rate of
  // requests, a limit of clients) stays the handle's, to be asked again on the next
  // connection; the program hears of it from the calls that need it.
  const auto send = [this](const json& request) -> std::optional<json> {
    try {
      json answer = client_->request(request);
      if (answer.value("ok", false)) return answer;
      return std::nullopt;
    } catch (const quarneld::ClientError& e) {
      client_.reset();
      throw failure_of(e);
    }
  };
  for (const auto& [name, interval_ms] : clients_) {
    send({{"op", "register"}, {"client", name}, {"interval_ms", interval_ms}});
  }
  const std::int64_t now = wall_ms();
  for (auto it = holds_.begin(); it != holds_.end();) {
    const std::int64_t left = it->second.until_ms - now;
    if (left <= 0) {
      it = holds_.erase(it);  // over: nothing to hold again
      continue;
    }
    json request{{"op", "hold"}, {"by", it->first}, {"duration_ms", left}};
    if (!it->second.reason.empty()) request["reason"] = it->second.reason;
    if (const std::optional<json> answer = send(request)) {
      it->second.until_ms = answer->value("until_ms", it->second.until_ms);
    }
    ++it;
  }
}

json Session::register_client(const std::string& client, unsigned interval_ms) {
  const std::lock_guard lock(mutex_);
  json answer = exchange({{"op", "register"}, {"client", client}, {"interval_ms", interval_ms}});
  clients_[client] = interval_ms;
  return answer;
}

json Session::unregister_client(const std::string& client) {
  const std::lock_guard lock(mutex_);
  // Whatever the answer, the program no longer wants it watched: it is not
  // registered again on a later connection.
  const Finally forget{[&] { clients_.erase(client); }};
  return exchange({{"op", "unregister"}, {"client", client}});
}

json Session::hold(const std::string& by, unsigned duration_ms, const std::string& reason) {
  const std::lock_guard lock(mutex_);
  json request{{"op", "hold"}, {"by", by}, {"duration_ms", duration_ms}};
  if (!reason.empty()) request["reason"] = reason;
  json answer = exchange(request);
  const auto until = answer.find("until_ms");
  if (until == answer.end() || !until->is_number_integer()) {
    throw Failure{SERVICE_PROTOCOL, "quarneld's answer to hold has no until_ms: " + answer.dump()};
  }
  holds_[by] = Hold{until->get<std::int64_t>(), reason};
  return answer;
}

json Session::release(const std::string& by) {
  const std::lock_guard lock(mutex_);
  const Finally forget{[&] { holds_.erase(by); }};
  return exchange({{"op", "release"}, {"by", by}});
}

json Session::ask(const json& request) {
  const std::lock_guard lock(mutex_);
  return exchange(request);
}

}  // namespace quarnel::service
