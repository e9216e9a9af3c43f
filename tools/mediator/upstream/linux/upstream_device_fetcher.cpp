#include "upstream/linux/upstream_device_fetcher.h"

#include <unistd.h>

#include <cstring>
#include <optional>
#include <vector>

#include "point_encoding.h"
#include "upstream/linux/upstream_link.h"

namespace quorlane::tools {
namespace {

// A pause after a reply that brought no new frame, for an upstream that
// answers at once (--hold-ms 0) rather than holding the fetch until the
// frame is new.
constexpr auto kIdlePause = std::chrono::milliseconds(10);
// Bytes of a reply besides the frame: the count, then per frame its info.
constexpr std::uint64_t kReplyCountBytes = 1;
constexpr std::uint64_t kFrameInfoBytes = 21;

void writeU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The frame's info block as a device's upload leaves it: data type, SN,
// size, frame index.
void fillFrameInfo(KinectDeviceFrame& record) {
    std::memset(record.frameInfo, 0, sizeof record.frameInfo);
    record.frameInfo[0] = record.dataType;
    std::memcpy(record.frameInfo + 1, record.deviceSN, KINECT_SN_LENGTH);
    writeU32(record.frameInfo + 1 + KINECT_SN_LENGTH, record.dataSize);
    writeU32(record.frameInfo + 5 + KINECT_SN_LENGTH, record.frameIndex);
}

class DeviceFetcher {
public:
    explicit DeviceFetcher(const DeviceFetchSetup& setup) : mSetup(setup) {}
    // The process's exit status.
    int run();

private:
    bool fetch();
    bool publish(const KinectDecodedFrame& frame);

    const DeviceFetchSetup& mSetup;
    std::optional<std::uint32_t> mLastIndex;  // of the last frame published
};

int DeviceFetcher::run() {
    const ServerAddress& upstream = mSetup.upstream;
    if (kinect_init_render(upstream.host.c_str(), upstream.port) != KINECT_OK ||
        kinect_bind_device(mSetup.sn.data()) != KINECT_OK)
        return 1;
    while (!stopRequested()) {
        if (!fetch()) return stopRequested() ? 0 : 1;
    }
    return 0;
}

// One fetch of the bound device; a new frame is published.
bool DeviceFetcher::fetch() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    const std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    if (result != KINECT_OK) {
        kinect_free_devices_data(frames);
        return false;
    }
    bool fresh = false;
    for (int i = 0; i < count; ++i) {
        const KinectDecodedFrame& frame = frames[i];
        if (rawSN(frame.deviceSN) != mSetup.sn) continue;
        mSetup.table.noteActivity(mSetup.entry);
        fresh = publish(frame) || fresh;
    }
    mSetup.counters.bytes.fetch_add(replyBytes(frames, count));
    kinect_free_devices_data(frames);
    if (!fresh) sleepUnlessStopped(kIdlePause);
    return true;
}

// A frame index published already is not published again, so that a frame
// that comes round again (a repeat, or a cycle of mediators) costs nothing
// here. False when nothing was published.
bool DeviceFetcher::publish(const KinectDecodedFrame& frame) {
    if (mLastIndex == frame.frameIndex) return false;
    mLastIndex = frame.frameIndex;
    return publishRelayedFrame(mSetup.table, mSetup.entry, frame, mSetup.counters);
}

}  // namespace

bool publishRelayedFrame(FrameTable& table, int entry, const KinectDecodedFrame& frame,
                         UpstreamCounters& counters) {
    const std::vector<std::uint8_t> points = encodePointFrame(frame, 0.0F);
    KinectDeviceFrame* const slot = table.slotToFill(entry, frame.dataType);
    if (slot == nullptr || points.size() > KINECT_FRAME_CAPACITY) return false;
    std::memcpy(slot->frameBuffer, points.data(), points.size());
    slot->dataSize = static_cast<std::uint32_t>(points.size());
    slot->frameIndex = frame.frameIndex;
    fillFrameInfo(*slot);
    table.publish(entry, slot);
    counters.frames.fetch_add(1);
    return true;
}

std::uint64_t replyBytes(const KinectDecodedFrame* frames, int count) {
    std::uint64_t bytes = kReplyCountBytes;
    for (int i = 0; i < count; ++i) {
        bytes += kFrameInfoBytes + KINECT_POINT_FRAME_SIZE(std::uint64_t{frames[i].vertexNum},
                                                           frames[i].secondaryVertexNum);
    }
    return bytes;
}

void runDeviceFetcher(const DeviceFetchSetup& setup) {
    // The link's connection object, copied into this process: its copy of the
    // socket closes, the link's stays open.
    kinect_disconnect();
    _exit(DeviceFetcher(setup).run());
}

}  // namespace quorlane::tools
