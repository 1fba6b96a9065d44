/*
 * Runs one thread that builds, swaps and stops the fleet publisher. apply() leaves the wanted
 * configuration under the mutex and signals; run() takes it and calls replace() with the mutex
 * released, so callers do not wait for a publisher to stop or start. The status source is
 * withdrawn before a publisher is stopped and handed over once the new one has started.
 */
#include "configured_fleet.hpp"

#include <exception>
#include <string>
#include <utility>

namespace quarneld {

ConfiguredFleet::ConfiguredFleet(EventStore& store, Clock& clock, SystemLog& log, Alarms& alarms,
                                 FleetSources sources, ShowStatus show)
    : store_(store), clock_(clock), log_(log), alarms_(alarms), sources_(std::move(sources)), show_(std::move(show)) {
  thread_ = std::thread([this] { run(); });
}

ConfiguredFleet::~ConfiguredFleet() { stop(); }

void ConfiguredFleet::apply(const Config::Fleet& config) {
  std::lock_guard lock(mutex_);
  // Overwrites a configuration not yet taken, so of several quick reloads only the newest is
  // built.
  wanted_ = config;
  changed_.notify_all();
}

void ConfiguredFleet::wake() {
  std::lock_guard lock(mutex_);
  if (publisher_) publisher_->wake();
}

void ConfiguredFleet::stop() {
  {
    std::lock_guard lock(mutex_);
    quitting_ = true;
    changed_.notify_all();
  }
  // Joined with the mutex released, since run() needs it to see quitting_. A second call finds
  // nothing to join.
  if (thread_.joinable()) thread_.join();
}

bool ConfiguredFleet::settled(Ms timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return !wanted_ && !busy_; });
}

void ConfiguredFleet::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return quitting_ || wanted_.has_value(); });
    if (quitting_) break;
    const Config::Fleet config = *std::exchange(wanted_, std::nullopt);
    // Set under the same lock that emptied wanted_, so settled() cannot see a gap between the two.
    busy_ = true;
    lock.unlock();
    replace(config);
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
  std::shared_ptr<FleetPublisher> last = std::move(publisher_);
  lock.unlock();
  if (last) {
    show_({});
    last->stop();
  }
}

void ConfiguredFleet::replace(const Config::Fleet& config) {
  std::shared_ptr<FleetPublisher> old;
  {
    std::lock_guard lock(mutex_);
    // After a failed build publisher_ is null, so even an unchanged configuration is tried again.
    if (publisher_ && config == current_) return;
    old = std::move(publisher_);
  }
  if (old) {
    show_({});
    old->stop();
    old.reset();
  }
  current_ = config;
  {
    // A stop asked for meanwhile: nothing more to start.
    std::lock_guard lock(mutex_);
    if (quitting_) return;
  }
  if (!config.enabled) {
    alarms_.clear(kFleetAlarm);
    return;
  }
  try {
    auto fresh = std::make_shared<FleetPublisher>(config, store_, clock_, log_, alarms_, sources_);
    // Cleared before start(): a running publisher raises this same alarm, and a later clear could
    // wipe it.
    alarms_.clear(kFleetAlarm);
    fresh->start();
    log_.write(Severity::kInfo, "fleet: publishing as " + config.vehicle_id + " under " + config.prefix);
    show_([fresh] { return fresh->status(); });
    std::lock_guard lock(mutex_);
    publisher_ = std::move(fresh);
  } catch (const std::exception& e) {
    alarms_.raise(kFleetAlarm,
                  std::string("the fleet publisher cannot start (") + e.what() +
                      "): the fleet is off; each reload of the configuration tries again",
                  clock_.wall_ms());
  }
}

}  // namespace quarneld
