// An acceptor process of the Linux mediator: it accepts connections and
// reads their hellos, asks the main process for each verdict, turns the
// refused away, and on the first yes becomes that client's worker, serving
// it until it goes. It never returns.
#pragma once

#include "relay/relay.h"

namespace quorlane::tools {

[[noreturn]] void runAcceptor(const RelayParts& parts, int channel);

}  // namespace quorlane::tools
