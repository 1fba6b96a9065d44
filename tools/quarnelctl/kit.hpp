// The kit's three libraries as quarnelctl uses them: the loader shared with quarneld
// (loader/kit_loader.hpp), under quarnelctl's own names. A HardwareError ends the program with
// exit code 2.
#pragma once

#include "kit_loader.hpp"

namespace quarnelctl {

using quarnel::kit::GsensorLibrary;
using quarnel::kit::HardwareError;
using quarnel::kit::IoLibrary;
using quarnel::kit::program_folder;
using quarnel::kit::symbol;
using quarnel::kit::TempMonLibrary;

// A class of its own name, so quarnelctl's headers can declare it ahead.
class Kit : public quarnel::kit::Kit {
 public:
  using quarnel::kit::Kit::Kit;
};

}  // namespace quarnelctl
