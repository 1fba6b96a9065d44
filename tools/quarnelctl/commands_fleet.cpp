// The fleet as its operator watches it: a subscriber of the fleet's broker that shows
// one line per vehicle whenever what it shows of the vehicle changes (--json: each
// message as it comes).
#include <chrono>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands.hpp"
#include "service_link.hpp"
#include "stop_signals.hpp"

#if defined(QUARNELCTL_FLEET)
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>

#include "quarneld/fleet_schema.hpp"
#include "quarneld/mqtt_client.hpp"
#include "quarneld/secret_file.hpp"
#endif

namespace quarnelctl::commands {

#if defined(QUARNELCTL_FLEET)
namespace {

using nlohmann::json;

// The password as quarneld reads its own: the whole file, without its final line
// breaks.
std::string read_password(const std::string& file) {
  try {
    return quarneld::read_secret(std::filesystem::path(file));
  } catch (const std::runtime_error& e) {
    throw UsageError(std::string("--password-file: ") + e.what());
  }
}

// What the line of one vehicle shows.
struct Vehicle {
  std::string presence = "?";
  std::string ignition = "ignition ?";
  std::string voltage = "? V";
  std::string temperature = "? C";
  std::string last_event = "no event yet";

  std::string line(const std::string& id) const {
    return id + ": " + presence + ", " + ignition + ", " + voltage + ", " + temperature + ", " + last_event;
  }
};

std::string number_text(const json& v, int decimals, const char* unit) {
  if (!v.is_number()) return std::string("? ") + unit;
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << v.get<double>() << ' ' << unit;
  return out.str();
}

// Takes one message into the vehicle's view; whether the view changed.
bool take(Vehicle& v, const std::string& kind, const json& m) {
  const Vehicle before = v;
  if (kind == "presence") {
    v.presence = m.value("online", false) ? "online" : "offline";
  } else if (kind == "state" && m.contains("state") && m["state"].is_object()) {
    const json& s = m["state"];
    const json ignition = s.value("ignition", json());
    v.ignition = ignition.is_boolean() ? (ignition.get<bool>() ? "ignition on" : "ignition off") : "ignition ?";
    v.voltage = number_text(s.value("voltage_v", json()), 1, "V");
    v.temperature = number_text(s.value("temperature_c", json()), 0, "C");
  } else if (kind == "event" && m.contains("event") && m["event"].is_object()) {
    v.last_event = "last event " + m["event"].value("kind", std::string("?")) + " at " + m.value("time", std::string("?"));
  } else {
    return false;
  }
  return v.line("") != before.line("");
}

}  // namespace

void fleet_watch(Context& c) {
  const auto o = c.args.options(0, {"--broker", "--prefix", "--ca-file", "--cert", "--key", "--username",
                                    "--password-file", "--for"});
  const auto get = [&](const char* name) {
    const auto it = o.find(name);
    return it != o.end() ? it->second : std::string();
  };
  if (get("--broker").empty()) throw UsageError("fleet watch needs --broker mqtts://host:port (or mqtt://)");
  // The service's own reading of a broker: among others, a password written into the
  // URL is refused (every message that names the broker would show it), and the
  // refusal does not repeat the URL.
  quarneld::BrokerAddress broker;
  if (const auto why = quarneld::parse_broker(get("--broker"), broker, "--username and --password-file")) {
    throw UsageError("--broker " + *why);
  }
  // The service's own rule: no secret over plain MQTT.
  if (!get("--password-file").empty()) {
    if (const auto why = quarneld::plain_carries_no(broker, "password")) throw UsageError("--password-file: " + *why);
  }
  if (!get("--cert").empty() || !get("--key").empty()) {
    if (const auto why = quarneld::plain_carries_no(broker, "client certificate")) throw UsageError("--cert: " + *why);
  }
  quarneld::mqtt::ClientOptions options;
  options.brokers = {broker};
  options.ca_file = get("--ca-file");
  options.cert_file = get("--cert");
  options.key_file = get("--key");
  options.username = get("--username");
  if (!get("--password-file").empty()) options.password = read_password(get("--password-file"));
  const std::string prefix = get("--prefix").empty() ? "quarnel/fleet" : get("--prefix");
  // 0: until interrupted.
  const long long watch_ms = get("--for").empty() ? 0 : duration_option(get("--for"), "--for", 1000, kLongestOption);

  // The network thread hands messages over; this one prints them.
  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<quarneld::mqtt::Message> inbox;
  std::string lost;
  quarneld::mqtt::Client client(options);
  client.on_message([&](const quarneld::mqtt::Message& m) {
    std::lock_guard lock(mutex);
    inbox.push_back(m);
    arrived.notify_all();
  });
  client.on_connection_lost([&](const std::string& cause) {
    std::lock_guard lock(mutex);
    lost = cause;
    arrived.notify_all();
  });
  try {
    client.connect();
    client.subscribe(prefix + "/+/+", 1);
  } catch (const std::runtime_error& e) {
    throw ServiceError(e.what());
  }

  const StopSignals stop;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(watch_ms);
  std::map<std::string, Vehicle> vehicles;
  while (!stop.requested() && (watch_ms == 0 || std::chrono::steady_clock::now() < end)) {
    std::deque<quarneld::mqtt::Message> batch;
    {
      std::unique_lock lock(mutex);
      arrived.wait_for(lock, std::chrono::milliseconds(200), [&] { return !inbox.empty() || !lost.empty(); });
      if (!lost.empty()) throw ServiceError("the connection to " + broker.url() + " was lost: " + lost);
      batch.swap(inbox);
    }
    for (const quarneld::mqtt::Message& m : batch) {
      const json message = json::parse(m.payload, nullptr, false);
      if (!message.is_object()) continue;
      if (c.json) {
        c.out << json{{"topic", m.topic}, {"message", message}}.dump(-1, ' ', false, json::error_handler_t::replace)
              << '\n';
        continue;
      }
      // <prefix>/<vehicle>/<kind>, and the kind named by the schema, of the version
      // whose fields this reads.
      const auto kind = quarneld::fleet::schema_kind(message.value("schema", std::string()));
      const std::string id = message.value("vehicle", std::string());
      if (id.empty() || !kind) continue;
      Vehicle& v = vehicles[id];
      if (take(v, *kind, message)) c.out << v.line(id) << '\n';
    }
    c.out.flush();
  }
}
#else
void fleet_watch(Context&) {
  throw UsageError("this build of quarnelctl has no MQTT client (the 32-bit Windows build): use the 64-bit one");
}
#endif

}  // namespace quarnelctl::commands
