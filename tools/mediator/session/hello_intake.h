// The start of every connection, on either platform: accepting it with its
// hello under the hello deadline, and turning it away.
#pragma once

#include <optional>
#include <string>

#include "admission/admission.h"
#include "log/mediator_log.h"
#include "quorlane.h"

namespace quorlane::tools {

struct Arrival {
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    Hello hello;
};

// Accepts a connection waiting on the listening socket and reads its hello,
// the whole hello within helloTimeoutMs; afterwards every deadline is
// timeoutMs again. Nothing when no connection was waiting or its hello did
// not arrive (that is reported, the socket closed).
std::optional<Arrival> acceptHello(int helloTimeoutMs, int timeoutMs, const Reporter& report);

// Closes a connection that is not taken. A device is told why in one line,
// "quorlane-mediator: turned away: <reason>", and given a second to read
// it; a render client's connection is just closed.
void turnAway(const Arrival& arrival, const std::string& reason);

}  // namespace quorlane::tools
