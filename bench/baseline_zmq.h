// The ZeroMQ side of quorlane-bench-baseline: quorlane-bench-zmq-proxy with
// publisher device roles and subscriber receiver roles, under the load of a
// Run, measured like runRoles measures the mediator.
#pragma once

#include <cstdint>
#include <vector>

#include "pipeline_harness.h"

namespace quorlane::bench {

struct ZmqOutcome {
    double windowSeconds;
    double proxyCpuPerSecond;
    double receiversCpuPerSecond;
    double proxyPssMiB;  // at the end of the window
    std::int64_t sent;
    std::int64_t delivered;               // over all receivers
    std::vector<std::int64_t> latencies;  // sorted, ns
};

// run.devices publishers compress each frame with LZ4 and send it as [SN,
// header, LZ4 block]; run.renders subscribers take every frame, decompress
// and decode it with the library's decoder.
ZmqOutcome runZmq(const Run& run);

}  // namespace quorlane::bench
