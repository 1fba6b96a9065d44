// Texts of the board that the kit's own programs show alike: the operator's utility
// and quarnelctl. Header only; ASCII, so a program that shows wide text widens it
// character by character.
#pragma once

namespace quarnel::texts {

// What a library's failure value means when it has no other cause: the library could
// not bind the port-I/O driver.
inline constexpr const char* kDriverNotBound = "the port-I/O driver could not be bound";

// The input-voltage range the board reports through Voltage_Get (0..3); null for a
// value outside that range, which each program names in its own way.
constexpr const char* voltage_type_name(int type) {
  switch (type) {
    case 0:
    case 1:
      return "9V~36V";
    case 2:
      return "24V";
    case 3:
      return "12V";
    default:
      return nullptr;
  }
}

}  // namespace quarnel::texts
