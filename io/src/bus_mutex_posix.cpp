// No named bus mutex outside Windows: a call always has the bus.
#include "bus_mutex.hpp"

namespace quarnel {

bool BusMutex::acquire(std::uint32_t) {
  held_ = true;
  return true;
}

void BusMutex::release() { held_ = false; }

void BusMutex::close() { held_ = false; }

}  // namespace quarnel
