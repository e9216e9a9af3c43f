// The system's socket headers and the native socket type on Linux, for the
// platform layer's own files only.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "platform.h"

namespace quorlane::platform {

using NativeSocket = int;

inline NativeSocket native(SocketHandle socket) { return static_cast<NativeSocket>(socket); }

}  // namespace quorlane::platform
