// The fleet's topics and messages: the fields every message carries, the state taken
// from the service's status, and times in UTC.
#include "fleet_messages.hpp"

#include <gtest/gtest.h>

namespace quarneld::fleet {
namespace {

using nlohmann::json;

// Sets only the two fields the topics are made from; the rest keep their defaults.
Config::Fleet vehicle() {
  Config::Fleet f;
  f.vehicle_id = "bus-42";
  f.prefix = "acme/fleet";
  return f;
}

// The epoch has its top bit set and uses each hex digit once, so a signed conversion or swapped
// digits would show in the text.
const Sender kFrom{"bus-42", 0xfedcba9876543210};

TEST(FleetMessages, TopicsAreUnderThePrefixAndTheVehicle) {
  const Topics t = topics(vehicle());
  EXPECT_EQ(t.state, "acme/fleet/bus-42/state");
  EXPECT_EQ(t.events, "acme/fleet/bus-42/events");
  EXPECT_EQ(t.presence, "acme/fleet/bus-42/presence");
  EXPECT_EQ(t.acceleration, "acme/fleet/bus-42/acceleration");
}

TEST(FleetMessages, TimesAreUtcWithMilliseconds) {
  EXPECT_EQ(utc_time(0), "1970-01-01T00:00:00.000Z");
  // One millisecond before midnight and then midnight itself, in a leap year: the day must turn to
  // 29 February, not 1 March, and the milliseconds must be neither rounded nor dropped.
  EXPECT_EQ(utc_time(1'709'164'799'999), "2024-02-28T23:59:59.999Z");
  EXPECT_EQ(utc_time(1'709'164'800'000), "2024-02-29T00:00:00.000Z");
  EXPECT_EQ(utc_time(1'797'452'212'345), "2026-12-16T20:16:52.345Z");
}

// A watcher takes the kind only from a schema name of the version it knows.
TEST(FleetMessages, OnlyThisVersionsSchemaNamesGiveAKind) {
  // Nearly right names, each wrong in its own way: another version, no version, no kind, a missing
  // dot, another prefix, a slash within the kind.
  for (const char* other : {"quarnel.fleet.state/2", "quarnel.fleet.state", "quarnel.fleet./1", "quarnel.fleetstate/1",
                            "other.fleet.state/1", "quarnel.fleet.a/b/1", ""}) {
    EXPECT_EQ(schema_kind(other), std::nullopt) << other;
  }
}

// Each message names its schema, the vehicle, its epoch and number, and its time.
TEST(FleetMessages, EveryMessageCarriesItsSchemaVehicleNumberAndTime) {
  const Sender& f = kFrom;
  const std::int64_t t = 1'797'452'212'345;
  // All five are made with the same sender, number 7 and time t, so one loop can check the common
  // fields. The checks after the loop pick cases by index (0, 1 and 3), so a new case belongs at
  // the end.
  const struct {
    std::string text;
    const char* schema;
    const char* kind;
  } cases[] = {
      {state_message(f, 7, t, json::object(), {3, 1}), "quarnel.fleet.state/1", "state"},
      {event_message(f, 7, {99, t, "panic", R"({"cleared":true})"}), "quarnel.fleet.event/1", "event"},
      {presence_message(f, 7, t, true), "quarnel.fleet.presence/1", "presence"},
      {acceleration_summary_message(f, 7, {t - 60'000, t, 3, 0.1, -0.2, 1.0}), "quarnel.fleet.acceleration/1",
       "acceleration"},
      {acceleration_reading_message(f, 7, t, 0.1, -0.2, 1.0), "quarnel.fleet.acceleration/1", "acceleration"},
  };
  for (const auto& c : cases) {
    const json m = json::parse(c.text);
    EXPECT_EQ(m["schema"], c.schema) << c.text;
    // As a watcher reads it back.
    EXPECT_EQ(schema_kind(m["schema"].get<std::string>()), c.kind) << c.text;
    EXPECT_EQ(m["vehicle"], "bus-42") << c.text;
    EXPECT_EQ(m["epoch"], "fedcba9876543210") << c.text;
    EXPECT_EQ(m["seq"], 7) << c.text;
    // For the summary this is the end of its interval, not the start.
    EXPECT_EQ(m["time"], "2026-12-16T20:16:52.345Z") << c.text;
  }
  const json event = json::parse(cases[1].text);
  // The event keeps its own number, 99, beside the message's 7. Its detail goes in as JSON text
  // and must come out as an object, not as a quoted string.
  EXPECT_EQ(event["event"], (json{{"seq", 99}, {"kind", "panic"}, {"detail", {{"cleared", true}}}}));
  EXPECT_EQ(json::parse(cases[0].text)["outbox"], (json{{"waiting", 3}, {"dropped", 1}}));
  EXPECT_EQ(json::parse(cases[3].text)["peak_g"], (json{{"x", 0.1}, {"y", -0.2}, {"z", 1.0}}));
  // The interval starts 60'000 ms before t, which is exactly one minute earlier.
  EXPECT_EQ(json::parse(cases[3].text)["from"], "2026-12-16T20:15:52.345Z");
  EXPECT_EQ(json::parse(presence_message({"bus-42", 0xff}, 7, t, true))["epoch"], "00000000000000ff")
      << "always 16 digits";
}

TEST(FleetMessages, TheStateIsTheBoardAndTheServiceNotTheClock) {
  Status status;
  status.state = "countdown";
  status.board.ignition = false;
  // Millivolts here, volts in the message: 12600 becomes 12.6.
  status.board.voltage_mv = 12600;
  status.board.temperature_c = 40;
  status.board.panic = false;
  status.board.acceleration_g = Axes{0.0, 0.0, 1.0};
  status.countdown = Status::Countdown{"ignition off", 10'000, 1234, 0, std::nullopt};
  status.last_shutdown = Status::LastShutdown{"requested", std::nullopt, 5};
  // The whole object is compared, so a field added to vehicle_state must be added here too. The
  // battery field was never set above and appears as null instead of being left out. Of the
  // countdown and the last shutdown only the reasons are taken, not their times.
  EXPECT_EQ(vehicle_state(status), (json{{"service", "countdown"},
                                         {"ignition", false},
                                         {"car_battery_low", nullptr},
                                         {"voltage_v", 12.6},
                                         {"temperature_c", 40},
                                         {"panic", false},
                                         {"shutdown_pending", "ignition off"},
                                         {"last_shutdown", "requested"}}));
  Status later = status;
  // Only the remaining time differs; if it got into the state, each tick of a countdown would look
  // like a new state.
  later.countdown->remaining_ms = 234;
  EXPECT_EQ(vehicle_state(later), vehicle_state(status)) << "a countdown running on is no change";
  // An ignition not yet known is null, so a watcher can tell it from one that is off.
  EXPECT_EQ(vehicle_state(Status{})["ignition"], nullptr);
}

}  // namespace
}  // namespace quarneld::fleet
