// The mediator's options, as read from the command line.
#pragma once

#include <string>
#include <vector>

#include "admission/admission.h"
#include "admission/peer_filter.h"
#include "library_log.h"
#include "recorder/recorder_options.h"
#include "upstream/upstream_options.h"

namespace quorlane::tools {

struct MediatorOptions {
    int port = 5000;
    std::string listenAddress;  // empty: every local IPv4 address
    LogOptions log;
    int timeoutMs = 3000;       // deadline on each message after the hello
    int helloTimeoutMs = 1000;  // deadline on the whole hello
    // A device silent this long after its hello or its last frame is
    // dropped: four intervals of a 0.4 fps camera.
    int deviceSilenceMs = 10000;
    double statusSeconds = 5;
    int acceptors = 4;   // processes that accept, where clients have processes
    int holdMs = 50;     // a fetch waits this long at most for a frame not yet sent
    PeerFilter allowed;  // --allow; empty: every address
    AdmissionRules rules;
    std::vector<UpstreamOption> upstreams;  // --upstream: mediators whose devices are relayed
    RecordOptions record;                   // --record: every frame received into a recording
    bool renderWorker = false;              // internal: serve one render client handed over
    bool deviceWorker = false;              // internal: receive one device handed over
};

}  // namespace quorlane::tools
