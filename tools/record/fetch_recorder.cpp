#include "fetch_recorder.h"

#include "point_encoding.h"
#include "program.h"
#include "quorlane.h"

namespace quorlane::tools {

namespace {

// A fetch's frames, released with the fetch.
struct Fetched {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    Fetched() = default;
    Fetched(const Fetched&) = delete;
    Fetched& operator=(const Fetched&) = delete;
    ~Fetched() { kinect_free_devices_data(frames); }
};

}  // namespace

FetchRecorder::FetchRecorder(const FetchRecorderOptions& options,
                             recording::RecordingWriter& writer)
    : mOptions(options), mWriter(writer) {}

bool FetchRecorder::finished() const {
    if (stopRequested()) return true;
    if (mOptions.frames != 0 && mTaken >= mOptions.frames) return true;
    const double elapsed = std::chrono::duration<double>(Clock::now() - mStart).count();
    return mOptions.seconds > 0 && elapsed >= mOptions.seconds;
}

void FetchRecorder::run() {
    Pacer pacer(mOptions.fps);
    while (!finished()) {
        if (!mConnected && !connect()) continue;
        pacer.waitForNextTick();
        if (fetchOnce()) mBackoff.reset();
    }
    if (mConnected) kinect_disconnect();
}

bool FetchRecorder::connect() {
    const std::int32_t result =
        kinect_init_render(mOptions.server.host.c_str(), mOptions.server.port);
    mConnected = true;
    if (result != KINECT_OK) {
        disconnect("cannot connect to " + addressText(mOptions.server) + ": " +
                   resultReason(result));
        return false;
    }
    for (const std::string& sn : mOptions.bindSNs) {
        if (const std::int32_t bound = kinect_bind_device(PaddedSN(sn).bytes); bound != KINECT_OK) {
            disconnect("binding " + printableText(sn) + " failed: " + describeResult(bound));
            return false;
        }
    }
    report("recording from " + addressText(mOptions.server));
    return true;
}

void FetchRecorder::disconnect(const std::string& why) {
    kinect_disconnect();
    mConnected = false;
    if (stopRequested()) return;
    const std::chrono::milliseconds delay = mBackoff.next();
    report(why + "; trying again in " + delayText(delay));
    sleepUnlessStopped(delay);
}

// One fetch; its new frames are written, re-encoded from the decoded floats
// (a fetch does not carry bodyParam, written as 0).
bool FetchRecorder::fetchOnce() {
    Fetched fetched;
    const std::int32_t result =
        kinect_fetch_all_devices_data(&fetched.count, &fetched.frames, false);
    const std::uint64_t now = recording::logTimeNow();
    if (result != KINECT_OK) {
        disconnect("fetch from " + addressText(mOptions.server) +
                   " failed: " + resultReason(result));
        return false;
    }
    for (std::uint8_t i = 0; i < fetched.count && !finished(); ++i) {
        const KinectDecodedFrame& frame = fetched.frames[i];
        const std::string sn(frame.deviceSN, KINECT_SN_LENGTH);
        const auto last = mLastIndex.find(sn);
        if (last != mLastIndex.end() && last->second == frame.frameIndex) continue;
        mLastIndex[sn] = frame.frameIndex;
        const std::vector<std::uint8_t> points = encodePointFrame(frame, 0.0F);
        const recording::Written written = mWriter.write(
            {sn, frame.dataType, frame.frameIndex, now, points.data(), points.size()});
        if (written == recording::Written::Frame) ++mTaken;
        if (written == recording::Written::CameraRefused) {
            ++mCamerasRefused;
            report(recording::cameraRefusedText(sn));
        }
    }
    return true;
}

}  // namespace quorlane::tools
