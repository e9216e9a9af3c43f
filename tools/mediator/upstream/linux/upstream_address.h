// Whether an upstream names this mediator itself, which would relay its own
// devices back to itself.
#pragma once

#include <string>

#include "program.h"

namespace quorlane::tools {

// True when upstream resolves to an address this mediator listens on, at its
// port: the listening address, or any address of this machine when it listens
// on every one. A host name that does not resolve now is not its own.
bool isOwnAddress(const ServerAddress& upstream, const std::string& listenAddress, int listenPort);

}  // namespace quorlane::tools
