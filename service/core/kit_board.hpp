// The Board on the kit's own libraries, loaded at run time from a folder (they export
// the same frame functions, so none of them is linked), and the board's power-off
// delay register read past them through the port-I/O layer.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "board.hpp"

namespace quarneld {

class KitBoard final : public Board {
 public:
  // The libraries beside this program, else (Linux) an installed kit's, found by the
  // loader's search; or those in `folder`.
  KitBoard();
  explicit KitBoard(std::filesystem::path folder);
  ~KitBoard() override;
  KitBoard(const KitBoard&) = delete;
  KitBoard& operator=(const KitBoard&) = delete;

  std::optional<bool> ignition_on() override;
  std::optional<bool> battery_low() override;
  std::optional<int> voltage_mv() override;
  std::optional<int> temperature_c() override;
  std::optional<Axes> acceleration() override;
  std::optional<Motion> motion(double threshold_g) override;
  std::optional<bool> panic_latched() override;
  void clear_panic() override;
  std::optional<PowerOffDelay> power_off_delay() override;
  void set_power_off_delay(PowerOffDelay delay) override;
  void watchdog_start(int timeout_index) override;
  void watchdog_stop() override;
  bool watchdog_clear() override;
  std::string last_error() const override;
  std::string lock_problem() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quarneld
