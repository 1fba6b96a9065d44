/*
 * Holds one LocalServer, and an empty server_ is the sign that the endpoint is still missing. The
 * constructor and keep() both go through make(), which either fills server_ and clears the alarm
 * or raises it with the cause.
 */
#include "kept_interface.hpp"

#include <utility>

namespace quarneld {

namespace {

#if defined(_WIN32)
constexpr bool kTakenEndsTheService = false;
#else
constexpr bool kTakenEndsTheService = true;
#endif

}  // namespace

KeptInterface::KeptInterface(std::string endpoint, std::string group, RequestHandler& handler,
                             ServerOptions options, Alarms& alarms, SystemLog& log, const Clock& clock)
    : endpoint_(std::move(endpoint)),
      group_(std::move(group)),
      handler_(handler),
      options_(std::move(options)),
      alarms_(alarms),
      log_(log),
      clock_(clock) {
  make();
}

void KeptInterface::make() {
  // Set before the attempt, so the interval counts from its start and a failed try already has its
  // successor's time.
  next_try_ = clock_.steady() + kRetry;
  std::string cause;
  try {
    server_ = std::make_unique<LocalServer>(endpoint_, group_, handler_, options_);
  } catch (const EndpointTaken& e) {
    // Leaves through the constructor or keep() before the alarm is raised.
    if (kTakenEndsTheService) throw;
    cause = e.what();
  } catch (const std::exception& e) {
    cause = e.what();
  }
  if (server_) {
    log_.write(Severity::kInfo, "listening on " + endpoint_);
    alarms_.clear(kAlarm);
    return;
  }
  alarms_.raise(kAlarm,
                "the local interface cannot be made (" + cause +
                    "): quarnelctl and watched programs cannot reach the service, which goes on with the board; "
                    "trying again every " + std::to_string(kRetry.count() / 1000) + " s",
                clock_.wall_ms());
}

std::optional<Ms> KeptInterface::keep() {
  if (server_) return std::nullopt;
  const Ms now = clock_.steady();
  if (now >= next_try_) make();
  if (server_) return std::nullopt;
  // The clock is read again because make() takes time: a try begun at 20000 ms that fails 300 ms
  // later returns 4700.
  return next_try_ - clock_.steady();
}

void KeptInterface::set_group(const std::string& group) {
  group_ = group;
  if (server_) server_->set_group(group);
}

}  // namespace quarneld
