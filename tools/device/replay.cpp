/*
 * Replays recorded frames to a server at their recorded pace, scaled by a speed factor. A single
 * camera is replayed in this process; for all cameras the recording is first scanned for its SNs,
 * which then go to replayInProcesses. Each replay reads the recording frame by frame, waits until
 * a frame is due and sends it, connecting when there is no connection. A failed send costs that
 * frame and a back-off, after which the schedule shifts instead of rushing to catch up.
 */
#include "replay.h"

#include <algorithm>
#include <fstream>
#include <thread>
#include <unordered_set>
#include <vector>

#include "command_line.h"
#include "program.h"
#include "quorlane.h"
#include "recording_reader.h"
#include "replay_processes.h"

namespace quorlane::tools {

namespace {

using recording::openRecording;
using recording::RecordedFrame;
using recording::RecordingError;
using recording::RecordingReader;

// Sleeps until the time, in short slices; false on a stop.
bool waitUntil(Clock::time_point at) {
    // The slices of at most 50 ms bound how long a stop goes unnoticed. A time already past
    // returns true at once.
    while (!stopRequested()) {
        const Clock::time_point now = Clock::now();
        if (now >= at) return true;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(at - now, std::chrono::milliseconds(50)));
    }
    return false;
}

// One camera's frames sent on their recorded schedule over one connection.
class CameraReplay {
public:
    CameraReplay(const ReplayOptions& options, std::string sn)
        : mOptions(options), mSn(std::move(sn)) {}

    // With loop set, the connection stays open from one pass to the next and is closed only after
    // the last.
    int run() {
        do {
            if (!replayOnce()) return kExitFailure;
        } while (mOptions.loop && !stopRequested());
        if (mConnected) kinect_disconnect();
        report("replayed " + std::to_string(mSent) + " frames of " + printableSN(mSn.c_str()));
        return kExitSuccess;
    }

private:
    // One pass over the recording; false when it holds no frame of the
    // camera. It ends one frame interval after the last frame, as a camera's
    // last frame stays its latest until the next would have come.
    bool replayOnce() {
        std::ifstream in = openRecording(mOptions.path);
        RecordingReader reader(in);
        RecordedFrame frame;
        bool any = false;
        std::uint64_t firstLog = 0;
        Clock::time_point start;
        Clock::duration offset{};
        Clock::duration lastGap{};
        while (!stopRequested() && reader.next(frame)) {
            if (frame.sn != mSn) continue;
            if (!any) {
                any = true;
                firstLog = frame.logTimeNs;
                start = Clock::now();
            }
            const Clock::duration previous = offset;
            // The offset counts from the camera's own first frame, not the recording's start. At
            // speed 2, a frame logged 100 ms after the first is due 50 ms after start.
            offset = std::chrono::duration_cast<Clock::duration>(
                std::chrono::nanoseconds(static_cast<std::int64_t>(
                    static_cast<double>(frame.logTimeNs - firstLog) / mOptions.speed)));
            lastGap = offset - previous;
            if (!waitUntil(start + offset)) break;
            // Moving start makes the failed frame count as due now. If the frame at offset 2 s
            // fails and the back-off ends at 7 s, start becomes 5 s and a frame at offset 2.1 s
            // goes out at 7.1 s. The failed frame is not sent again.
            if (!send(frame)) start = Clock::now() - offset;  // late frames are not caught up
        }
        if (!any && !stopRequested())
            report(mOptions.path + " holds no frame of " + printableSN(mSn.c_str()));
        // With a single frame lastGap is 0, so nothing is added. After a stop the wait returns at
        // once.
        if (any) (void)waitUntil(start + offset + lastGap);
        // A stop before the first match is no failure, as the rest of the recording was not
        // searched.
        return any || stopRequested();
    }

    // Sends one frame, connecting first; false after a failure (reported,
    // waited out with the back-off).
    bool send(const RecordedFrame& frame) {
        if (frame.size > KINECT_FRAME_CAPACITY) {
            report("frame " + std::to_string(frame.frameIndex) +
                   " is larger than a frame can be; skipped");
            // True although nothing was sent: there was no delay, so the schedule must not shift.
            return true;
        }
        if (!mConnected) {
            // The frame that opens the connection sets its data type.
            const std::int32_t result = kinect_init_device(
                mOptions.server.host.c_str(), mOptions.server.port, mSn.data(), frame.dataType);
            mConnected = true;
            if (result != KINECT_OK)
                return retryLater("cannot connect to " + addressText(mOptions.server) + ": " +
                                  resultReason(result));
            report("replaying " + printableSN(mSn.c_str()) + " to " + addressText(mOptions.server));
        }
        const std::int32_t result =
            kinect_send_frame_data(frame.data, static_cast<std::uint32_t>(frame.size),
                                   frame.frameIndex, mOptions.raw ? 0 : 1);
        if (result != KINECT_OK)
            return retryLater("frame " + std::to_string(frame.frameIndex) +
                              " not sent: " + resultReason(result));
        ++mSent;
        // Only a sent frame resets the back-off; a connection that opens and then fails to send
        // does not.
        mBackoff.reset();
        return true;
    }

    // Always returns false, so that send can pass it on as its own result. A stop skips both
    // message and pause.
    bool retryLater(const std::string& failure) {
        kinect_disconnect();
        mConnected = false;
        if (stopRequested()) return false;
        const std::chrono::milliseconds delay = mBackoff.next();
        report(failure + "; trying again in " + delayText(delay));
        sleepUnlessStopped(delay);
        return false;
    }

    // Held by reference, so the options must outlive this object.
    const ReplayOptions& mOptions;
    std::string mSn;
    bool mConnected = false;
    Backoff mBackoff;
    std::uint64_t mSent = 0;
};

// The recording's cameras, in the order of their first frames.
std::vector<std::string> camerasOf(const std::string& path) {
    std::vector<std::string> sns;
    std::unordered_set<std::string> seen;
    std::ifstream in = openRecording(path);
    RecordingReader reader(in);
    RecordedFrame frame;
    while (reader.next(frame)) {
        // insert reports true only for an SN not seen before, which keeps the order and drops
        // repeats.
        if (seen.insert(frame.sn).second) sns.push_back(frame.sn);
    }
    return sns;
}

}  // namespace

// Turns a reading error into an exit status. A forked child relies on this to reach its _exit
// instead of unwinding into the parent's code.
int replayCamera(const ReplayOptions& options, const std::string& sn) {
    try {
        return CameraReplay(options, sn).run();
    } catch (const RecordingError& error) {
        report(error.what());
        return kExitFailure;
    }
}

int replayRecording(const ReplayOptions& options) {
    if (!options.all) return replayCamera(options, options.sn);
    std::vector<std::string> sns;
    try {
        sns = camerasOf(options.path);
    } catch (const RecordingError& error) {
        report(error.what());
        return kExitFailure;
    }
    // Checked here because with no cameras the Linux replayInProcesses would start nothing and
    // return success.
    if (sns.empty()) {
        report(options.path + " holds no frame");
        return kExitFailure;
    }
    // Tested before any process starts, so a refused recording sends no frames at all.
    if (sns.size() > options.maxCameras) {
        report(options.path + " holds " + std::to_string(sns.size()) +
               " cameras, more than --all replays (--max-cameras " +
               std::to_string(options.maxCameras) + "): nothing replayed");
        return kExitFailure;
    }
    return replayInProcesses(options, sns);
}

}  // namespace quorlane::tools
