/*
 * Swaps both signal handlers for one that raises a process-wide flag, which requested() reads;
 * constructing a StopSignals clears it.
 */
#include "stop_signals.hpp"

#include <atomic>
#include <csignal>

namespace quarnelctl {

namespace {

std::atomic<bool> g_stop{false};
extern "C" void on_stop_signal(int) { g_stop = true; }

}  // namespace

StopSignals::StopSignals() {
  g_stop = false;
  previous_interrupt_ = std::signal(SIGINT, on_stop_signal);
  previous_terminate_ = std::signal(SIGTERM, on_stop_signal);
}

StopSignals::~StopSignals() {
  // SIG_ERR marks a handler that was never installed, leaving nothing to put back.
  if (previous_interrupt_ != SIG_ERR) std::signal(SIGINT, previous_interrupt_);
  if (previous_terminate_ != SIG_ERR) std::signal(SIGTERM, previous_terminate_);
}

bool StopSignals::requested() const { return g_stop; }

}  // namespace quarnelctl
