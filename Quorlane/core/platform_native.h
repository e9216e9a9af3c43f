// The system's socket headers and the native socket type, for the platform
// layer's own files only.
#pragma once

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "platform.h"

namespace quorlane::platform {

#if defined(_WIN32)
using NativeSocket = SOCKET;
#else
using NativeSocket = int;
#endif

inline NativeSocket native(SocketHandle socket) { return static_cast<NativeSocket>(socket); }

}  // namespace quorlane::platform
