// The process that relays one upstream mediator (Linux). It is a render
// client of the upstream and publishes each new frame it fetches into this
// mediator's frame table, as a device of the same SN, under an entry that the
// main process admits, so that the SN rules hold for relayed devices as for
// connected ones. A device is online here while the upstream lists it.
//
// Its channel to the main process carries ControlMessages:
//   fetcher -> main: Hello, a device of the upstream asking for an entry
//                    (peer: the upstream's address);
//                    Report, a line for the log; a Report of kind Left that
//                    names an SN: that device is gone (already offline).
//   main -> fetcher: Verdict naming the SN it answers.
#pragma once

#include <atomic>
#include <cstdint>

#include "relay.h"
#include "upstream_options.h"

namespace quorlane::tools {

// What the main process reads for the status line, in memory shared with the
// fetcher, which alone writes it.
struct UpstreamCounters {
    std::atomic<bool> reachable;
    std::atomic<std::uint64_t> frames;  // new frames published
    std::atomic<std::uint64_t> bytes;   // every byte of the replies fetched
};

struct UpstreamSetup {
    const RelayParts& parts;
    const UpstreamOption& upstream;
    int listenPort;
    UpstreamCounters& counters;
    int channel;  // the fetcher's end
};

// The body of the forked process: relays until a stop, then ends the process.
[[noreturn]] void runUpstreamFetcher(const UpstreamSetup& setup);

}  // namespace quorlane::tools
