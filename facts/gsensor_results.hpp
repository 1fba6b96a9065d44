// The results of the accelerometer library's calls (QUARNEL_Gsensor.h), with what each
// means in the words the kit's programs show: quarneld in its log and status, quarnelctl
// in its errors. Header only; the library returns these same codes.
#pragma once

#include <string>

#include "board_texts.hpp"

namespace quarnel::gsensor::result {

inline constexpr int kDone = 1;         // done; an output was stored
inline constexpr int kNotBound = 0;     // the driver cannot be bound; nothing was sent
inline constexpr int kRefused = -1;     // a register out of reach or a null output; nothing sent
inline constexpr int kBusyBefore = -2;  // the bus stayed busy (or another program held it); nothing sent
inline constexpr int kUnfinished = -3;  // the transfer had not finished 5000 ms after it started
inline constexpr int kFailed = -4;      // no answer from the device, or a bus error

// What a result other than kDone means.
inline std::string meaning(int result) {
  switch (result) {
    case kNotBound:
      return quarnel::texts::kDriverNotBound;
    case kRefused:
      return "the library refuses this register";
    case kBusyBefore:
      return "the SMBus host controller stayed busy (another program may be using the bus)";
    case kUnfinished:
      return "the SMBus transfer did not finish within 5 s";
    case kFailed:
      return "the SMBus transfer failed: the accelerometer did not answer or the bus reported an error";
    default:
      return "unexpected result " + std::to_string(result);
  }
}

}  // namespace quarnel::gsensor::result
