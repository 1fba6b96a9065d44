/*
 * Answers the JSON requests of the local interface. Requests::handle finds the operation in
 * kTable, applies the user's rate and the operation's privilege, and calls the handler bound to
 * it. The handlers check their fields, ask the supervisor or call the service's reload, and turn
 * the outcome into an answer with "ok" or into a refusal. They share one Service, whose mutex
 * guards only the fleet function; the rate buckets have their own lock.
 */
#include "requests.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include "quarneld/protocol.hpp"
#include "quarneld/request_rules.hpp"
#include "status_json.hpp"

namespace quarneld {

namespace {

using json = nlohmann::json;

json refusal(std::string message) { return protocol::error_answer(message); }
const json kDone{{"ok", true}};

// A request's field: absent gives the default, a field of the wrong type nullopt.
std::optional<std::string> text_field(const json& request, const char* key, std::string fallback) {
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<std::int64_t> number_field(const json& request, const char* key, std::int64_t fallback) {
  const auto it = request.find(key);
  if (it == request.end()) return fallback;
  // A number written as 5.0 is a float in JSON for Modern C++ and is refused like text; only whole
  // numbers pass.
  if (!it->is_number_integer()) return std::nullopt;
  return it->get<std::int64_t>();
}

// A duration field from `least` to `most` ms; nothing when absent or out of range.
std::optional<Ms> duration_field(const json& request, const char* key, std::int64_t least, Ms most) {
  const auto value = number_field(request, key, -1);
  if (!value || *value < least || *value > most.count()) return std::nullopt;
  return Ms{*value};
}

using Service = Requests::Service;
using Handler = json (*)(Service&, const std::string& op, const json& request, const Peer& peer);

json status(Service& s, const std::string&, const json&, const Peer&) {
  const Status now = s.supervisor.status();
  // Taken after the supervisor has answered, and held while the fleet function runs, so that
  // set_fleet_status cannot replace the function during the call.
  std::lock_guard lock(s.mutex);
  return status_answer(now, s.fleet ? s.fleet() : json(nullptr));
}

json events(Service& s, const std::string&, const json& request, const Peer&) {
  const auto after = number_field(request, "after", 0);
  const auto limit = number_field(request, "limit", static_cast<std::int64_t>(protocol::kEventsDefault));
  if (!after || *after < 0) return refusal("events: \"after\" must be a sequence number, 0 or more");
  if (!limit || *limit < 1) return refusal("events: \"limit\" must be 1 or more");
  // A limit above kEventsMax is lowered without an error; only one below 1 is refused.
  const auto page = s.supervisor.events(*after, std::min(static_cast<std::size_t>(*limit), protocol::kEventsMax));
  json list = json::array();
  for (const StoredEvent& e : page.events) {
    // Parsed without exceptions: a detail that is not valid JSON is sent as a plain string, so one
    // bad row does not spoil the whole page.
    json detail = json::parse(e.detail, nullptr, false);
    list.push_back({{"seq", e.seq}, {"time_ms", e.time_ms}, {"kind", e.kind},
                    {"detail", detail.is_discarded() ? json(e.detail) : detail}});
  }
  return {{"ok", true}, {"events", list}, {"dropped", page.dropped}};
}

// A text field of a request (absent: empty), or the refusal of what it holds.
struct Field {
  // Empty when `refused` is set, so handlers must look at `refused` before they use the text.
  std::string text;
  std::optional<json> refused;
};
// A name field ("client", "by").
Field name_field(const std::string& op, const json& request, const char* key) {
  const auto name = text_field(request, key, "");
  if (!name) return {{}, refusal(op + ": \"" + key + "\" must be text")};
  // An absent name arrives here as empty text, so the rules decide about it as about a given one.
  if (std::string why = rules::name_refusal(op, key, *name); !why.empty()) return {{}, refusal(std::move(why))};
  return {*name, std::nullopt};
}
Field reason_field(const std::string& op, const json& request) {
  const auto why = text_field(request, "reason", "");
  if (!why) return {{}, refusal(op + ": \"reason\" must be text")};
  if (std::string broken = rules::reason_refusal(op, *why); !broken.empty()) return {{}, refusal(std::move(broken))};
  return {*why, std::nullopt};
}

// Carries the caller's identity to the supervisor, whose answer may be that the name is held by
// someone else. It passes on `admin`; `privileged` is used only in handle.
Supervisor::Asker asker(const Peer& peer) { return {peer.name, peer.admin, peer.pid}; }

// What a request on watched clients or on holds names, for its refusals.
struct Kind {
  const char* unknown;  // "no watched client is named": none of that name
  const char* one;      // "watched client"
  const char* many;     // "watched clients"
  std::size_t cap;      // per user
};
constexpr Kind kClient{"no watched client is named", "watched client", "watched clients", rules::kClientsPerUser};
constexpr Kind kHold{"no hold by", "hold", "holds", rules::kHoldsPerUser};

// The refusal of a request on a watched client or a hold, or `done` when it was done.
json answered(const std::string& op, const Supervisor::Answer& a, const Kind& kind, const std::string& name,
              json done = kDone) {
  // The name comes from the request and the owner from the supervisor; both are escaped before
  // they enter a message.
  const std::string shown = "'" + rules::escaped(name) + "'";
  switch (a.outcome) {
    case Supervisor::Outcome::kDone:
      return done;
    case Supervisor::Outcome::kUnknown:
      return refusal(op + ": " + kind.unknown + " " + shown);
    case Supervisor::Outcome::kOthers:
      return refusal(op + ": the " + kind.one + " " + shown + " is held by " + rules::escaped(a.owner));
    case Supervisor::Outcome::kOverCap:
      // Leaves the switch for the refusal at the end, so the function returns on this path too.
      // With a cap of 8 it would read "at most 8 holds".
      break;
  }
  return refusal(op + ": one user may have at most " + std::to_string(kind.cap) + " " + kind.many +
                 "; end one of them first");
}

json register_client(Service& s, const std::string& op, const json& request, const Peer& peer) {
  const Field client = name_field(op, request, "client");
  if (client.refused) return *client.refused;
  // Read once, so the limit that is checked and the one told in the refusal are the same even if
  // the configuration changes in between.
  const Ms longest = s.supervisor.request_limits().client_interval_max;
  const auto interval = duration_field(request, "interval_ms", 100, longest);
  if (!interval) {
    return refusal("register: \"interval_ms\" must be from 100 to " + std::to_string(longest.count()) +
                   " ([watchdog] client_interval_max)");
  }
  return answered(op, s.supervisor.register_client(client.text, *interval, asker(peer)), kClient, client.text);
}

json check_in(Service& s, const std::string& op, const json& request, const Peer& peer) {
  const Field client = name_field(op, request, "client");
  if (client.refused) return *client.refused;
  return answered(op, s.supervisor.check_in(client.text, asker(peer)), kClient, client.text);
}

json unregister_client(Service& s, const std::string& op, const json& request, const Peer& peer) {
  const Field client = name_field(op, request, "client");
  if (client.refused) return *client.refused;
  return answered(op, s.supervisor.unregister_client(client.text, asker(peer)), kClient, client.text);
}

json hold(Service& s, const std::string& op, const json& request, const Peer& peer) {
  const Field by = name_field(op, request, "by");
  if (by.refused) return *by.refused;
  const Field why = reason_field(op, request);
  if (why.refused) return *why.refused;
  const Ms longest = s.supervisor.request_limits().hold_max;
  const auto duration = duration_field(request, "duration_ms", 1, longest);
  if (!duration) {
    return refusal("hold: \"duration_ms\" must be from 1 to " + std::to_string(longest.count()) + " ([holds] max)");
  }
  const auto granted = s.supervisor.hold(by.text, *duration, why.text, asker(peer));
  // The answer with until_ms is built in any case, but answered() returns it only for kDone; with
  // other outcomes it is dropped.
  return answered(op, granted, kHold, by.text, {{"ok", true}, {"until_ms", granted.until_ms}});
}

json release(Service& s, const std::string& op, const json& request, const Peer& peer) {
  const Field by = name_field(op, request, "by");
  if (by.refused) return *by.refused;
  return answered(op, s.supervisor.release(by.text, asker(peer)), kHold, by.text);
}

json shutdown(Service& s, const std::string& op, const json& request, const Peer& peer) {
  const Field why = reason_field(op, request);
  if (why.refused) return *why.refused;
  json answer = kDone;
  // The supervisor may give no grace time; the answer is then a plain "ok" without starts_in_ms.
  if (const auto grace = s.supervisor.request_shutdown(why.text, peer.name)) answer["starts_in_ms"] = grace->count();
  return answer;
}

json reload(Service& s, const std::string&, const json&, const Peer&) {
  const std::string error = s.reload();
  return error.empty() ? kDone : refusal(error);
}

// Each operation of the clients' table with its handler.
struct Entry {
  protocol::Operation operation;
  Handler handler;
};
// A name that is no operation does not compile.
constexpr Entry handled(std::string_view name, Handler handler) { return {*protocol::find_operation(name), handler}; }

// Being constexpr, the table has each handled() run at compile time, where reading an empty
// optional is an error. That is what stops a misspelt name.
constexpr std::array kTable{
    handled("status", status),
    handled("events", events),
    handled("register", register_client),
    handled("checkin", check_in),
    handled("unregister", unregister_client),
    handled("hold", hold),
    handled("release", release),
    handled("shutdown", shutdown),
    handled("reload", reload),
};

// Equal sizes and exactly one entry for each operation leave no room for gaps or doubles. If
// "hold" stood twice and "release" were missing, the sizes would still match, but the count for
// "release" would be 0.
constexpr bool every_operation_bound_once() {
  if (kTable.size() != protocol::kOperations.size()) return false;
  for (const protocol::Operation& op : protocol::kOperations) {
    if (std::count_if(kTable.begin(), kTable.end(), [&](const Entry& e) { return e.operation.name == op.name; }) != 1) {
      return false;
    }
  }
  return true;
}
static_assert(every_operation_bound_once(), "every operation has one handler");

}  // namespace

json status_answer(const Status& status, json fleet) {
  json answer{{"ok", true}, {"status", to_json(status)}};
  answer["status"]["protocol"] = protocol::kVersion;
  answer["status"]["fleet"] = std::move(fleet);
  return answer;
}

Requests::Requests(Supervisor& supervisor, std::function<std::string()> reload)
    : service_{supervisor, std::move(reload), {}, {}} {}

void Requests::set_fleet_status(std::function<json()> fleet) {
  // Waits for a status request that is just calling the old function. After the return the old one
  // is no longer called, so what it refers to may go.
  std::lock_guard lock(service_.mutex);
  service_.fleet = std::move(fleet);
}

json Requests::handle(const json& request, const Peer& peer) {
  // The order matters: the const operator[] may only be used on a key that exists.
  if (!request.is_object() || !request.contains("op") || !request["op"].is_string()) {
    return refusal("a request is a JSON object with an \"op\"");
  }
  const std::string op = request["op"].get<std::string>();
  const auto entry = std::find_if(kTable.begin(), kTable.end(), [&](const Entry& e) { return e.operation.name == op; });
  if (entry == kTable.end()) return refusal("unknown operation '" + op + "'");
  if (!within_rate(peer)) {
    // The operation was found in the table by now, so the name noted here is a known one.
    service_.supervisor.note_refused(op, peer.name);
    return refusal(op + ": quarneld takes at most " + std::to_string(static_cast<int>(kRequestsPerSecond)) +
                   " requests a second from one user; slow down and try again");
  }
  // Checked after the rate, so attempts without privilege use up tokens as well.
  if (entry->operation.privileged && !peer.privileged) {
    const std::string group = service_.supervisor.request_limits().group;
    service_.supervisor.note_refused(op, peer.name);
    return refusal(op + " needs root" + (group.empty() ? "" : " or membership of group " + group));
  }
  try {
    return entry->handler(service_, op, request, peer);
  } catch (const StoreError& e) {
    return refusal(op + ": the event store failed: " + e.what());
  }
}

bool Requests::within_rate(const Peer& peer) {
  const auto now = Steady::now();
  // Held for the arithmetic only, not while a handler runs, so a slow request does not block other
  // users here.
  const std::lock_guard lock(buckets_mutex_);
  auto [it, fresh] = buckets_.try_emplace(peer.name);
  Bucket& b = it->second;
  // A new bucket starts full and its `filled` is not yet set, so there is no elapsed time to
  // credit. A known one gains 50 tokens a second up to 100: empty, it has 10 after 0.2 s and is
  // full after 2 s.
  if (!fresh) {
    const double seconds = std::chrono::duration<double>(now - b.filled).count();
    b.tokens = std::min(kRequestBurst, b.tokens + seconds * kRequestsPerSecond);
  }
  // Set on a refusal too, since the time up to now has been credited; otherwise the next request
  // would count it again. Fractions stay: 0.4 tokens refuse now, and 0.6 more, 12 ms later, let a
  // request through.
  b.filled = now;
  if (b.tokens < 1) return false;
  b.tokens -= 1;
  return true;
}

}  // namespace quarneld
