// The path of the running program on Windows, for programs that start
// themselves again (Windows has no fork).
#pragma once

#include <string>

namespace quorlane::tools {

// The full path of this program's executable; empty when Windows cannot say.
std::wstring ownProgramPath();

}  // namespace quorlane::tools
