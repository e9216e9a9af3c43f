// Reads back the socket options that client connections must have on.
#pragma once

#include "platform.h"

namespace quorlane::test {

bool keepAliveEnabled(platform::SocketHandle socket);
bool nagleDisabled(platform::SocketHandle socket);

}  // namespace quorlane::test
