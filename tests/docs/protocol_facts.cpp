// Prints what the local interface's document must describe, as the service has it:
// the protocol's version, each operation with who may ask it and how long a client
// waits for its answer (s), and the path of every
// field of a status answer (a.b for a field of an object, a[].b for one of an array's
// objects). The status is one where every value is present, so each field shows.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "quarneld/operations.hpp"
#include "requests.hpp"
#include "status.hpp"

namespace {

using nlohmann::json;

quarneld::Status full_status() {
  quarneld::Status s;
  s.board.ignition = false;
  s.board.battery_low = false;
  s.board.voltage_mv = 12000;
  s.board.temperature_c = 40;
  s.board.acceleration_g = quarneld::Axes{};
  s.board.panic = false;
  s.board.power_off_delay = quarneld::Status::PowerOffDelay{};
  s.countdown = quarneld::Status::Countdown{};
  s.countdown->held_until_ms = 0;
  s.watchdog.clients.emplace_back();
  s.holds.emplace_back();
  s.last_shutdown = quarneld::Status::LastShutdown{};
  s.last_shutdown->text = "";
  s.last_shutdown->time_ms = 0;
  s.events = quarneld::Status::Events{};
  s.alarms.emplace_back();
  return s;
}

void print_fields(const json& object, const std::string& prefix) {
  for (const auto& [key, value] : object.items()) {
    const std::string path = prefix + key;
    std::printf("field %s\n", path.c_str());
    if (value.is_object()) print_fields(value, path + ".");
    if (value.is_array() && !value.empty() && value.front().is_object()) print_fields(value.front(), path + "[].");
  }
}

}  // namespace

int main() {
  std::printf("version %d\n", quarneld::protocol::kVersion);
  for (const auto& op : quarneld::protocol::kOperations) {
    std::printf("operation %.*s %s %lld\n", static_cast<int>(op.name.size()), op.name.data(),
                op.privileged ? "privileged" : "everyone", static_cast<long long>(op.answer_timeout.count()));
  }
  // The fleet's part is the fleet publisher's (documented beside the status's fields).
  print_fields(quarneld::status_answer(full_status(), nullptr)["status"], "");
  return 0;
}
