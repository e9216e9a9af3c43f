#include "session/device_session.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "program.h"
#include "socket_wait.h"

namespace quorlane::tools {
namespace {

constexpr std::uint8_t kLz4Method = 1;  // the upload's method byte of an LZ4 block

}  // namespace

DeviceSession::DeviceSession(KinectSocketHandle socket, int entry, const RawSN& sn,
                             std::uint8_t dataType, FrameTable& table, std::uint8_t* scratch,
                             PeerReporter report)
    : mSocket(socket),
      mEntry(entry),
      mDataType(dataType),
      mTable(&table),
      mScratch(scratch),
      mReport(std::move(report)),
      mName(printableSN(sn.data())) {}

void DeviceSession::serveUntilGone(int silenceMs, Clock::time_point admittedAt) {
    mLastFrame = admittedAt;
    while (awaitFrame(silenceMs) && receiveFrame()) {
    }
}

// Whether the socket became readable before the silence deadline; false on
// a stop too, or when the device was dropped for its silence.
bool DeviceSession::awaitFrame(int silenceMs) {
    constexpr std::int64_t kSliceMs = 200;  // between looks at a stop request
    std::vector<SocketWait> waits{{mSocket}};
    while (!stopRequested() && !droppedForSilence(silenceMs)) {
        const std::int64_t left =
            std::chrono::ceil<std::chrono::milliseconds>(
                mLastFrame + std::chrono::milliseconds(silenceMs) - Clock::now())
                .count();
        const int ready =
            waitForSockets(waits, static_cast<int>(std::clamp<std::int64_t>(left, 1, kSliceMs)));
        if (ready != 0) return ready > 0;
    }
    return false;
}

bool DeviceSession::droppedForSilence(int silenceMs) {
    if (Clock::now() - mLastFrame < std::chrono::milliseconds(silenceMs)) return false;
    end("device " + mName + " dropped: no frame for " + std::to_string(silenceMs) + " ms");
    return true;
}

bool DeviceSession::receiveFrame() {
    // A close between two frames is a device leaving, not a failure.
    if (peerClosed(mSocket)) {
        end("device " + mName + " left");
        return false;
    }
    KinectDeviceFrame scratch{};
    KinectDeviceFrame* slot = mTable->slotToFill(mEntry, mDataType);
    if (slot == nullptr) {
        scratch.frameBuffer = mScratch;
        scratch.dataType = mDataType;
        slot = &scratch;
    }
    // As sent only while a client takes frames so: plain replies then
    // inflate a frame when one wants it, and without such a client the
    // frame is inflated here, once, as before.
    std::uint8_t method = 0;
    const std::int32_t result = mTable->framesAsSentWanted()
                                    ? kinect_recv_frame_data_as_sent(slot, mSocket, &method)
                                    : kinect_recv_frame_data(slot, mSocket);
    if (result == KINECT_OK || result == KINECT_ERR_DECOMPRESS) mLastFrame = Clock::now();
    if (result == KINECT_OK) {
        // Counts a scratch frame too, and stamps activity.
        mTable->publish(mEntry, slot, method == kLz4Method);
        return true;
    }
    if (result == KINECT_ERR_DECOMPRESS) {
        mTable->forgetFrame(mEntry);
        mTable->noteActivity(mEntry);
        mReport(LogKind::FrameDropped, "device " + mName + ": frame " +
                                           std::to_string(slot->frameIndex) +
                                           " did not decompress and was dropped");
        return true;
    }
    end("device " + mName + " dropped: " + describeResult(result));
    return false;
}

void DeviceSession::end(const std::string& line) {
    // Offline before the socket closes, so that no render client lists the
    // device once its connection is seen to end.
    mTable->setOnline(mEntry, false);
    mReport(LogKind::Left, line);
}

}  // namespace quorlane::tools
