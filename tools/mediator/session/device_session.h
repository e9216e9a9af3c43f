// One device's frames, received into its entry of the frame table. The
// caller sets the library's deadlines, so that a stalled or trickled frame
// fails within the time-out and drops the device; a device that sends no
// frame for its silence deadline is dropped too.
#pragma once

#include <cstdint>
#include <string>

#include "log/mediator_log.h"
#include "program.h"
#include "quorlane.h"
#include "table/frame_table.h"

namespace quorlane::tools {

class DeviceSession {
public:
    // scratch: KINECT_FRAME_CAPACITY bytes that receive a frame when replies
    // pin every slot of the device; that frame is dropped, so that the
    // device's stream stays in step.
    DeviceSession(KinectSocketHandle socket, int entry, const RawSN& sn, std::uint8_t dataType,
                  FrameTable& table, std::uint8_t* scratch, PeerReporter report);

    // Receives frames until the device leaves or is dropped, or a stop is
    // asked for; a device that sends no frame within silenceMs after
    // admittedAt or its last frame is dropped. A device that leaves or is dropped
    // is marked offline and the reason reported. The caller closes the
    // socket.
    void serveUntilGone(int silenceMs, Clock::time_point admittedAt);

private:
    bool awaitFrame(int silenceMs);
    // Receives one frame; call it when the socket is readable. false when
    // the device left or has to be dropped.
    bool receiveFrame();
    // Whether no frame arrived within silenceMs after admission or the last
    // frame; the device is then dropped, as receiveFrame drops it.
    bool droppedForSilence(int silenceMs);
    void end(const std::string& line);

    KinectSocketHandle mSocket;
    int mEntry;
    std::uint8_t mDataType;
    FrameTable* mTable;
    std::uint8_t* mScratch;
    PeerReporter mReport;
    std::string mName;
    Clock::time_point mLastFrame;  // or the admission
};

}  // namespace quorlane::tools
