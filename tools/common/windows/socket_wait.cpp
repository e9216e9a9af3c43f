// The Winsock part of socket_wait.h: socket options and closing. Windows has
// no descriptors to scan, so a blocked call ends by its deadline only.
#include "socket_wait.h"

#include "socket_native.h"

namespace quorlane::tools {

bool sendAtOnce(KinectSocketHandle socket) {
    const char on = 1;
    return ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void closeSocket(KinectSocketHandle socket) {
    if (socket == KINECT_INVALID_SOCKET) return;
    ::closesocket(native(socket));
}

// Winsock has no option that holds a connection back until its first bytes.
bool deferAccept(KinectSocketHandle, int) { return false; }

// Winsock has no flag for one send that must not wait: the socket is
// non-blocking for the send alone.
void sendWithoutWaiting(KinectSocketHandle socket, const std::string& text) {
    u_long nonBlocking = 1;
    (void)::ioctlsocket(native(socket), FIONBIO, &nonBlocking);
    (void)::send(native(socket), text.data(), static_cast<int>(text.size()), 0);
    nonBlocking = 0;
    (void)::ioctlsocket(native(socket), FIONBIO, &nonBlocking);
}

void prepareShutDownEverySocket() {}

void shutDownEverySocket() {}

KinectSocketHandle findConnectedSocket() { return KINECT_INVALID_SOCKET; }

}  // namespace quorlane::tools
