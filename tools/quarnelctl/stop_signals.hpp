// Ctrl-C (SIGINT) and SIGTERM as a request to stop a command that runs until told
// (gsensor watch, watch keepalive), so it ends its own way: a keepalive unregisters
// before it goes.
#pragma once

namespace quarnelctl {

// While it lives, the two signals set a flag instead of ending the program; the
// handlers before it come back however the command ends, so a program that embeds
// run() keeps its own.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool requested() const;

 private:
  void (*previous_interrupt_)(int) = nullptr;
  void (*previous_terminate_)(int) = nullptr;
};

}  // namespace quarnelctl
