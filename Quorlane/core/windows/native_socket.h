// The system's socket headers and the native socket type on Windows, for the
// platform layer's own files only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform.h"

namespace quorlane::platform {

using NativeSocket = SOCKET;

inline NativeSocket native(SocketHandle socket) { return static_cast<NativeSocket>(socket); }

}  // namespace quorlane::platform
