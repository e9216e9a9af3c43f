// Socket readiness and time-outs for the host programs. socket_wait.cpp is the
// only file of the programs that names a platform's socket API.
#pragma once

#include <cstdint>
#include <vector>

#include "quorlane.h"

namespace quorlane::tools {

struct SocketWait {
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    // Set by waitForSockets: data or a connection is waiting, or the socket has
    // hung up or failed, so that the next receive returns without blocking.
    bool ready = false;
};

// Waits until at least one socket is ready or timeoutMs passes. Returns the
// number of ready sockets; 0 on time-out or when a signal interrupted the
// wait; -1 when the wait itself failed.
int waitForSockets(std::vector<SocketWait>& sockets, int timeoutMs);

// Bounds every blocking receive and send on the socket, accept included on
// platforms that apply the receive time-out to it. false when an option call
// failed.
bool setSocketTimeouts(KinectSocketHandle socket, int timeoutMs);

void closeSocket(KinectSocketHandle socket);

// The local port the socket is bound to, or 0.
std::uint16_t localPort(KinectSocketHandle socket);

}  // namespace quorlane::tools
