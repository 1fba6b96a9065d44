#pragma once

namespace quarnel::test {
// Whether the port-I/O driver library was loaded before main() ran.
bool driver_loaded_at_start();
}  // namespace quarnel::test
