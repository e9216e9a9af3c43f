/*
 * Asks Windows for the executable's path, doubling the buffer from MAX_PATH until the path fits.
 */
#include "own_path.h"

#include <windows.h>

namespace quorlane::tools {

std::wstring ownProgramPath() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return {};
        // A length equal to the buffer size means a truncated path.
        if (length < path.size()) return path.substr(0, length);
        path.resize(path.size() * 2);
    }
}

}  // namespace quorlane::tools
