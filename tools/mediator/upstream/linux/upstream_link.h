// The process that relays one upstream mediator (Linux). It is a render
// client of the upstream that reads its device list once a second and asks
// the main process for an entry for each listed device. When the upstream
// grants replies of only the new frames (the render extension), its own
// connection fetches every admitted device between the lists; otherwise it
// runs a device fetcher process (upstream_device_fetcher.h) per admitted
// device. Either publishes each device's frames into this mediator's frame
// table under the same SN; the SN rules hold for relayed devices as for
// connected ones. A device is online here while the upstream lists it (and
// its fetcher, if it has one, runs).
//
// Its channel to the main process carries ControlMessages:
//   link -> main: Hello, a device of the upstream asking for an entry
//                 (peer: the upstream's address);
//                 Report, a line for the log; a Report of kind Left that
//                 names an SN: that device is gone (already offline);
//                 a Report of kind Connected: the upstream is reachable.
//   main -> link: Verdict naming the SN it answers.
#pragma once

#include <atomic>
#include <cstdint>

#include "relay/relay.h"
#include "upstream/upstream_options.h"

namespace quorlane::tools {

// What the main process reads for the status line, in memory shared with the
// link and its device fetchers, which alone write it.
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
    int channel;  // the link's end
};

// The body of the forked process: relays until a stop, then ends the process.
[[noreturn]] void runUpstreamLink(const UpstreamSetup& setup);

}  // namespace quorlane::tools
