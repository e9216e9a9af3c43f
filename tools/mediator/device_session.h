// One device's frames, received into its entry of the frame table. The
// caller sets the library's deadlines, so that a stalled or trickled frame
// fails within the time-out and drops the device; a device that sends no
// frame for its silence deadline is dropped too.
#pragma once

#include <cstdint>
#include <string>

#include "program.h"

#include "frame_table.h"
#include "mediator_log.h"
#include "quorlane.h"

namespace quorlane::tools {

class DeviceSession {
public:
    // scratch: KINECT_FRAME_CAPACITY bytes that receive a frame when replies
    // pin every slot of the device; that frame is dropped, so that the
    // device's stream stays in step.
    DeviceSession(KinectSocketHandle socket, int entry, const RawSN& sn, std::uint8_t dataType,
                  FrameTable& table, std::uint8_t* scratch, PeerReporter report);

    KinectSocketHandle socket() const { return mSocket; }
    int entry() const { return mEntry; }
    // Receives frames until the device leaves or is dropped, or a stop is
    // asked for; a device that sends no frame within silenceMs after its
    // hello or its last frame is dropped. The caller closes the socket.
    void serveUntilGone(int silenceMs);
    // Receives one frame; call it when the socket is readable. false when
    // the device left or has to be dropped: it is then marked offline and
    // the reason reported; the caller closes the socket.
    bool receiveFrame();
    // Whether no frame arrived within silenceMs after the hello or the last
    // frame; the device is then dropped, as receiveFrame drops it.
    bool droppedForSilence(int silenceMs);

private:
    bool awaitFrame(int silenceMs);
    void end(const std::string& line);

    KinectSocketHandle mSocket;
    int mEntry;
    std::uint8_t mDataType;
    FrameTable* mTable;
    std::uint8_t* mScratch;
    PeerReporter mReport;
    std::string mName;
    Clock::time_point mLastFrame = Clock::now();  // or the hello
};

}  // namespace quorlane::tools
