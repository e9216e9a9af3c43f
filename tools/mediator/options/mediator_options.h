// The mediator's options, as read from the command line.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "admission/peer_filter.h"
#include "library_log.h"
#include "log/mediator_log.h"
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
    // Internal: the body of this process when the relay started it to
    // serve one client handed over to it (Windows); null in the mediator.
    int (*handedOver)(MediatorLog& log) = nullptr;
};

// --allow and --allow-sn as given, until the command line has been read.
struct OptionLists {
    std::string allow;
    std::string allowSN;
};

// Adds every option of the mediator.
void addMediatorOptions(CLI::App& app, MediatorOptions& options, OptionLists& lists);
// Puts the lists, which the command line's checks accepted, into options.
void applyLists(MediatorOptions& options, const OptionLists& lists);
// The options only this platform has, hidden from --help: on Windows the
// internal --render-worker and --device-worker, with which the relay starts
// its own processes. Linux forks them and has none.
void addPlatformOptions(CLI::App& app, MediatorOptions& options);

}  // namespace quorlane::tools
