// Windows: the rights a named kernel object's DACL grants, read back from the object.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace quarnel::test {

// The access-allowed entries of the DACL of `object` (a handle with READ_CONTROL):
// each SID as a string ("S-1-1-0") with its access mask. Empty when it cannot be read.
std::vector<std::pair<std::wstring, ACCESS_MASK>> allowed_aces(HANDLE object);

}  // namespace quarnel::test
#endif
