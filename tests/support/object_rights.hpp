// Windows: the rights a named kernel object's DACL grants, read back from the object;
// a file's or folder's access list set as an administrator would set it.
#pragma once

#if defined(_WIN32)
#include <windows.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quarnel::test {

// The access-allowed entries of the DACL of `object` (a handle with READ_CONTROL):
// each SID as a string ("S-1-1-0") with its access mask. Empty when it cannot be read.
std::vector<std::pair<std::wstring, ACCESS_MASK>> allowed_aces(HANDLE object);

// Gives `path` the access list of `sddl` ("D:P(A;;FA;;;SY)..."), protected: nothing
// inherited, as icacls /inheritance:r would. False when it cannot.
bool set_file_rights(const std::filesystem::path& path, const std::wstring& sddl);

}  // namespace quarnel::test
#endif
