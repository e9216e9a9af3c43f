// The socket headers and the few calls that differ between platforms, as the
// socket_wait files use them on Windows; for those files only.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>

#include "quorlane.h"

namespace quorlane::tools {

using NativeSocket = SOCKET;
using PollEntry = WSAPOLLFD;

inline NativeSocket native(KinectSocketHandle socket) { return static_cast<NativeSocket>(socket); }

inline int pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    return ::WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
}

// True when the failed poll was cut short by a signal: Winsock's never is.
inline bool interrupted() { return false; }

// The shutdown of the sending side only.
constexpr int kShutDownSending = SD_SEND;

// A receive of at most size bytes that leaves them in place; the caller
// waits for readability first, as Winsock has no flag against waiting.
inline int peekNow(KinectSocketHandle socket, char* buffer, std::size_t size) {
    return ::recv(native(socket), buffer, static_cast<int>(size), MSG_PEEK);
}

}  // namespace quorlane::tools
