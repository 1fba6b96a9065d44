// The board's timing settings as times: what each index of the power-off delay, the
// power-on delay and the watchdog timeout stands for. Header only, shared by the kit's own programs.
#pragma once

#include <cstddef>

namespace quarnel::times {

// Power_Off_Delay_Setting index 0..7: how long the board keeps the computer powered
// after the ignition goes off.
inline constexpr int kPowerOffDelaySeconds[] = {20, 60, 300, 600, 1800, 3600, 21600, 64800};
inline constexpr int kPowerOffDelayCount =
    static_cast<int>(sizeof kPowerOffDelaySeconds / sizeof kPowerOffDelaySeconds[0]);

// The longest of them: the board cuts the power at most this long after the
// ignition goes off.
inline constexpr int kLongestPowerOffDelaySeconds = kPowerOffDelaySeconds[kPowerOffDelayCount - 1];

// Power_On_Delay_Setting index 0..7: how long the board waits after the ignition comes
// on before it powers the computer.
inline constexpr int kPowerOnDelaySeconds[] = {10, 30, 60, 300, 600, 900, 1800, 3600};
inline constexpr int kPowerOnDelayCount =
    static_cast<int>(sizeof kPowerOnDelaySeconds / sizeof kPowerOnDelaySeconds[0]);

// WDT_Time_Setting index 0..8: the watchdog runs out after 2^index seconds.
inline constexpr int kWatchdogIndexMax = 8;
inline constexpr int kWatchdogIndexCount = kWatchdogIndexMax + 1;
constexpr int watchdog_seconds(int index) { return 1 << index; }

}  // namespace quarnel::times
