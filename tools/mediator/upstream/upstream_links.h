// The main process's side of --upstream: one link process per upstream
// mediator (upstream/linux/upstream_link.h), the entries its devices get
// from admission, their removal when they go, a restart after back-off for
// a link that ended, and a status line per upstream. The Linux relay owns
// them; Windows refuses --upstream on the command line and has none.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "relay/relay.h"

namespace quorlane::tools {

class UpstreamLinks {
public:
    explicit UpstreamLinks(const RelayParts& parts);
    ~UpstreamLinks();
    UpstreamLinks(const UpstreamLinks&) = delete;
    UpstreamLinks& operator=(const UpstreamLinks&) = delete;

    // Refuses an upstream that is this mediator's own listening address
    // (reported; false), else starts a link process per upstream.
    bool start();
    // Answers the links' messages and restarts those that ended; never
    // waits.
    void serve();
    // Per upstream: reachable or not, devices, frames and bytes per second
    // since the last call.
    std::vector<std::string> statusLines();
    // Ends every link and waits for them; their devices go offline.
    void stopAll();

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace quorlane::tools
