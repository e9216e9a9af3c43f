// The process that fetches one relayed device (Linux), started by its
// upstream's link process (upstream_link.h). It is a render client of
// the upstream bound to that one SN, so that with the upstream's --hold-ms
// each reply carries one new frame and each frame crosses the link once; it
// re-encodes every new frame into the device's entry of the frame table.
#pragma once

#include <cstdint>
#include <string>

#include "program.h"
#include "table/frame_table.h"

namespace quorlane::tools {

struct UpstreamCounters;

struct DeviceFetchSetup {
    ServerAddress upstream;
    RawSN sn;
    int entry;
    int timeoutMs;  // the library's deadlines
    FrameTable& table;
    UpstreamCounters& counters;
};

// Re-encodes a fetched frame into a free slot of the entry and makes it the
// device's latest; false when every slot is pinned by replies (the frame is
// dropped, as a device's is) or it does not fit.
bool publishRelayedFrame(FrameTable& table, int entry, const KinectDecodedFrame& frame,
                         UpstreamCounters& counters);

// Every byte of a fetch reply of these frames: the count, then per frame its
// info block and its point frame.
std::uint64_t replyBytes(const KinectDecodedFrame* frames, int count);

// The body of the forked process: fetches until a call fails or a stop, then
// ends the process (status 0 on a stop, 1 after a failure; its link reports
// the device gone).
[[noreturn]] void runDeviceFetcher(const DeviceFetchSetup& setup);

}  // namespace quorlane::tools
