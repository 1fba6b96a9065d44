// The supervisor's readings of the board and the conditions they make: the ignition,
// the panic latch, the temperature, the car battery, movements.
#include <algorithm>
#include <mutex>
#include <utility>

#include "supervisor_impl.hpp"

namespace quarneld {

using json = nlohmann::json;

void Supervisor::Impl::note_failure(const std::string& what, bool good, const std::string& error) {
  const auto it = failing.find(what);
  if (!good && it == failing.end()) {
    log.write(Severity::kWarning, "cannot read the " + what + " (keeping its last value): " + error);
    failing.emplace(what, clock.steady());
  } else if (good && it != failing.end()) {
    log.write(Severity::kNotice, "the " + what + " reads again, after failing for " +
                                     format_duration(clock.steady() - it->second));
    failing.erase(it);
  }
}

template <class T>
Readings::Value<T> Supervisor::Impl::take(std::optional<T> value) {
  Readings::Value<T> v{value, {}};
  if (!value) v.error = board.last_error();
  return v;
}

Readings Supervisor::Impl::read_board(bool poll, bool measure, bool acceleration) {
  Readings r;
  r.polled = poll;
  r.measured = measure;
  if (poll) {
    r.polled_at = clock.steady();
    r.ignition = take(board.ignition_on());
    r.battery_low = take(board.battery_low());
    r.panic = take(board.panic_latched());
    r.temperature = take(board.temperature_c());
    if (acceleration) {
      // One status read a poll; the axes themselves (for the status) at the start,
      // with the voltage, and after a movement. `axes` is written only with
      // board_mutex held too, so it may be read here.
      r.motion = take(board.motion(config.acceleration.threshold));
      const bool driving = r.ignition.value ? *r.ignition.value : ignition.value_or(false);
      const bool moved = r.motion.value && r.motion.value->moved;
      r.for_fleet = fleet_samples_axes(config) && (moved || driving);
      r.axes_read = !axes || measure || moved || r.for_fleet;
      if (r.axes_read) r.axes = take(board.acceleration());
    }
  }
  if (measure) r.voltage = take(board.voltage_mv());
  return r;
}

template <class T>
void Supervisor::Impl::keep(const char* what, const Readings::Value<T>& v, std::optional<T>& last) {
  note_failure(what, v.value.has_value(), v.error);
  if (v.value) last = v.value;
}

void Supervisor::Impl::apply(const Readings& r, Ms now) {
  if (r.measured) keep("input voltage", r.voltage, voltage);
  if (!r.polled) return;
  const std::optional<bool> was_on = ignition;
  const bool first = !ignition.has_value();
  keep("ignition", r.ignition, ignition);
  keep("car battery status", r.battery_low, battery_low);
  keep("temperature", r.temperature, temperature);
  if (config.acceleration.enabled) {
    note_failure("accelerometer activity", r.motion.value.has_value(), r.motion.error);
    if (r.axes_read) keep("acceleration", r.axes, axes);
    if (r.for_fleet && r.axes.value) {
      if (readings.size() >= kReadingsKept) readings.erase(readings.begin());
      readings.push_back({clock.wall_ms(), r.axes.value->x, r.axes.value->y, r.axes.value->z});
    }
  }

  if (r.ignition.value) on_ignition(*r.ignition.value, first ? std::nullopt : was_on, r.polled_at, now);
  const bool panic_was = panic.value_or(false);
  keep("panic latch", r.panic, panic);
  if (r.panic.value) on_panic(*r.panic.value, panic_was);
  if (r.temperature.value && config.temperature.enabled) on_temperature(*r.temperature.value, now);
  if (r.battery_low.value && config.battery.enabled) on_battery(*r.battery_low.value, now);
  if (r.motion.value && r.motion.value->moved && config.acceleration.enabled) {
    on_motion(*r.motion.value, r.axes.value, now);
  }
}

void Supervisor::Impl::on_ignition(bool on, std::optional<bool> was, Ms polled_at, Ms now) {
  if (on) ignition_on_polled = polled_at;
  if (was && *was != on) record(on ? event::kIgnitionOn : event::kIgnitionOff, json::object());
  if (shut_down || (was && *was == on)) return;
  if (!on && !countdown) {
    if (!ignition_on_polled) {
      const Ms booted{clock.since_boot().count() / 1000 * 1000};
      log.write(Severity::kNotice, "the ignition is off and was not read on since the start: its countdown "
                                   "counts from the boot, " + format_duration(booted) + " ago");
    }
    start_countdown(now, off_since(now));
  }
  if (on && countdown) cancel_countdown();
}

// The ignition may have gone off just after the last poll that read it on, and no
// later than a poll interval before the poll that read it off; not read on since the
// start (off at the start, or its readings failed until now), it may have gone off
// while the computer started.
Ms Supervisor::Impl::off_since(Ms now) const {
  if (!ignition_on_polled) return now - clock.since_boot();
  return std::min(*ignition_on_polled, now - config.board.poll_interval);
}

// One event a press: the latch going from 0 to 1.
void Supervisor::Impl::on_panic(bool latched, bool was) {
  if (!latched || was) return;
  record(event::kPanic, {{"cleared", config.panic.clear}});
  if (!config.panic.clear) return;
  board.clear_panic();
  // A latch the clear did not reach stays one press: no event for it again.
  const auto after = board.panic_latched();
  panic = after.value_or(true);
}

void Supervisor::Impl::on_temperature(int celsius, Ms now) {
  const auto& t = config.temperature;
  if (celsius > t.shutdown_above && !hot_since) {
    hot_since = now;
    record(event::kOverTemperature, {{"temperature_c", celsius}, {"limit_c", t.shutdown_above}});
  } else if (celsius <= t.shutdown_above - t.hysteresis && hot_since) {
    hot_since.reset();
    record(event::kTemperatureOk, {{"temperature_c", celsius}});
  }
}

void Supervisor::Impl::on_battery(bool low, Ms now) {
  const auto& b = config.battery;
  if (low) {
    ok_since.reset();
    if (!low_since) {
      low_since = now;
      record(event::kBatteryLow, {{"for_ms", b.low_for.count()}});
    }
    return;
  }
  if (!low_since) return;
  if (!ok_since) ok_since = now;
  if (now - *ok_since >= b.ok_for) {
    low_since.reset();
    ok_since.reset();
    record(event::kBatteryOk, json::object());
  }
}

// `after`: the axes read just after the movement was seen, when they could be.
void Supervisor::Impl::on_motion(const Motion& m, const std::optional<Axes>& after, Ms now) {
  if (last_acceleration && now - *last_acceleration < config.acceleration.quiet) return;
  last_acceleration = now;
  json over = json::array();
  for (const auto& [name, on] : {std::pair{"x", m.x}, std::pair{"y", m.y}, std::pair{"z", m.z}}) {
    if (on) over.push_back(name);
  }
  json detail{{"axes", over}, {"threshold_g", config.acceleration.threshold}};
  if (after) detail["after_g"] = {{"x", after->x}, {"y", after->y}, {"z", after->z}};
  record(event::kAcceleration, detail);
}

}  // namespace quarneld
