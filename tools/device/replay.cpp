#include "replay.h"

#include <algorithm>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include "command_line.h"
#include "quorlane.h"
#include "recording_reader.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quorlane::tools {

namespace {

using recording::RecordedFrame;
using recording::RecordingError;
using recording::RecordingReader;

void report(const std::string& message) {
    std::cerr << "quorlane-device: " << message << std::endl;
}

std::ifstream openRecording(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw RecordingError("cannot read " + path);
    return in;
}

// Sleeps until the time, in short slices; false on a stop.
bool waitUntil(Clock::time_point at) {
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
            offset = std::chrono::duration_cast<Clock::duration>(
                std::chrono::nanoseconds(static_cast<std::int64_t>(
                    static_cast<double>(frame.logTimeNs - firstLog) / mOptions.speed)));
            lastGap = offset - previous;
            if (!waitUntil(start + offset)) break;
            if (!send(frame)) start = Clock::now() - offset;  // late frames are not caught up
        }
        if (!any && !stopRequested())
            report(mOptions.path + " holds no frame of " + printableSN(mSn.c_str()));
        if (any) (void)waitUntil(start + offset + lastGap);
        return any || stopRequested();
    }

    // Sends one frame, connecting first; false after a failure (reported,
    // waited out with the back-off).
    bool send(const RecordedFrame& frame) {
        if (frame.size > KINECT_FRAME_CAPACITY) {
            report("frame " + std::to_string(frame.frameIndex) +
                   " is larger than a frame can be; skipped");
            return true;
        }
        if (!mConnected) {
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
        mBackoff.reset();
        return true;
    }

    bool retryLater(const std::string& failure) {
        kinect_disconnect();
        mConnected = false;
        if (stopRequested()) return false;
        const std::chrono::milliseconds delay = mBackoff.next();
        report(failure + "; trying again in " + delayText(delay));
        sleepUnlessStopped(delay);
        return false;
    }

    const ReplayOptions& mOptions;
    std::string mSn;
    bool mConnected = false;
    Backoff mBackoff;
    std::uint64_t mSent = 0;
};

#ifndef _WIN32
// The recording's cameras, in the order of their first frames.
std::vector<std::string> camerasOf(const std::string& path) {
    std::vector<std::string> sns;
    std::ifstream in = openRecording(path);
    RecordingReader reader(in);
    RecordedFrame frame;
    while (reader.next(frame)) {
        if (std::find(sns.begin(), sns.end(), frame.sn) == sns.end()) sns.push_back(frame.sn);
    }
    return sns;
}

// A process per camera, each with a connection object of its own; the exit
// status is the worst of theirs.
int replayEveryCamera(const ReplayOptions& options) {
    const std::vector<std::string> sns = camerasOf(options.path);
    if (sns.empty()) {
        report(options.path + " holds no frame");
        return kExitFailure;
    }
    std::vector<pid_t> children;
    const pid_t parent = getpid();
    for (const std::string& sn : sns) {
        (void)std::fflush(nullptr);
        const pid_t pid = fork();
        if (pid == 0) {
            (void)prctl(PR_SET_PDEATHSIG, SIGTERM);
            if (getppid() != parent) _exit(0);
            int status = kExitFailure;
            try {
                status = CameraReplay(options, sn).run();
            } catch (const RecordingError& error) {
                report(error.what());
            }
            std::cerr.flush();
            _exit(status);
        }
        if (pid > 0)
            children.push_back(pid);
        else
            report("cannot start a process for " + printableSN(sn.c_str()));
    }
    int worst = children.size() == sns.size() ? kExitSuccess : kExitFailure;
    bool stopping = false;
    while (!children.empty()) {
        if (stopRequested() && !stopping) {
            for (const pid_t pid : children) (void)kill(pid, SIGTERM);
            stopping = true;
        }
        int status = 0;
        const pid_t ended = waitpid(-1, &status, WNOHANG);
        if (ended <= 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        children.erase(std::remove(children.begin(), children.end(), ended), children.end());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) worst = kExitFailure;
    }
    return worst;
}
#endif

}  // namespace

int replayRecording(const ReplayOptions& options) {
    try {
        if (!options.all)
            return CameraReplay(options, std::string(PaddedSN(*options.sn).bytes, KINECT_SN_LENGTH))
                .run();
#ifdef _WIN32
        report(
            "--all is not available on Windows: start one quorlane-device --replay --sn SN per "
            "camera");
        return kExitUsage;
#else
        return replayEveryCamera(options);
#endif
    } catch (const RecordingError& error) {
        report(error.what());
        return kExitFailure;
    }
}

}  // namespace quorlane::tools
