#include "device_session.h"

#include <utility>

#include "program.h"
#include "socket_wait.h"

namespace quorlane::tools {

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
    const std::int32_t result = kinect_recv_frame_data(slot, mSocket);
    if (result == KINECT_OK) {
        mTable->publish(mEntry, slot);  // counts a scratch frame too, and stamps activity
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
