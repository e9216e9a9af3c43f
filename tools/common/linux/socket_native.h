// The socket headers and the few calls that differ between platforms, as the
// socket_wait files use them on Linux; for those files only.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstddef>

#include "quorlane.h"

namespace quorlane::tools {

using NativeSocket = int;
using PollEntry = pollfd;

inline NativeSocket native(KinectSocketHandle socket) { return static_cast<NativeSocket>(socket); }

inline int pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    return ::poll(entries, static_cast<nfds_t>(count), timeoutMs);
}

// True when the failed poll was cut short by a signal.
inline bool interrupted() { return errno == EINTR; }

// The shutdown of the sending side only.
constexpr int kShutDownSending = SHUT_WR;

// A receive of at most size bytes that leaves them in place and never waits.
inline int peekNow(KinectSocketHandle socket, char* buffer, std::size_t size) {
    return static_cast<int>(::recv(native(socket), buffer, size, MSG_PEEK | MSG_DONTWAIT));
}

}  // namespace quorlane::tools
