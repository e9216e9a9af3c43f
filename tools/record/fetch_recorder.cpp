#include "fetch_recorder.h"

#include "point_encoding.h"
#include "program.h"
#include "quorlane.h"
#include "render_extension.h"

namespace quorlane::tools {

namespace {

// A pause after a reply that brought no new frame when fetching back to
// back, for a mediator that answers at once (--hold-ms 0) rather than
// holding the fetch until a frame is new.
constexpr auto kIdlePause = std::chrono::milliseconds(10);

// A fetch's frames, released with the fetch.
struct Fetched {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    Fetched() = default;
    // Not copyable, as two copies would release the same frames twice.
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
    std::optional<Pacer> pacer;
    if (mOptions.fps > 0) pacer.emplace(mOptions.fps);
    while (!finished()) {
        if (!mConnected && !connect()) continue;
        if (pacer) pacer->waitForNextTick();
        const std::optional<std::size_t> fresh = fetchOnce();
        if (!fresh) continue;
        mBackoff.reset();
        if (!pacer && *fresh == 0) sleepUnlessStopped(kIdlePause);
    }
    if (mConnected) kinect_disconnect();
}

bool FetchRecorder::connect() {
    const std::int32_t result = connectRender(mOptions.server, mOptions.plain);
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

// A camera's index after its last one leaves the indices between missed; a
// lower one is the camera counting again from a restart, no gap.
void FetchRecorder::noteIndex(const std::string& sn, std::uint32_t index) {
    const auto last = mLastIndex.find(sn);
    if (last != mLastIndex.end() && index > last->second) mMissed += index - last->second - 1;
    mLastIndex[sn] = index;
}

// One fetch; its new frames are written, re-encoded from the decoded floats
// (a fetch does not carry bodyParam, written as 0). The count of new frames,
// none when the fetch failed.
std::optional<std::size_t> FetchRecorder::fetchOnce() {
    Fetched fetched;
    const std::int32_t result =
        kinect_fetch_all_devices_data(&fetched.count, &fetched.frames, false);
    const std::uint64_t now = recording::logTimeNow();
    if (result != KINECT_OK) {
        disconnect("fetch from " + addressText(mOptions.server) +
                   " failed: " + resultReason(result));
        return std::nullopt;
    }
    std::size_t fresh = 0;
    for (std::uint8_t i = 0; i < fetched.count && !finished(); ++i) {
        const KinectDecodedFrame& frame = fetched.frames[i];
        const std::string sn(frame.deviceSN, KINECT_SN_LENGTH);
        const auto last = mLastIndex.find(sn);
        if (last != mLastIndex.end() && last->second == frame.frameIndex) continue;
        noteIndex(sn, frame.frameIndex);
        ++fresh;
        const std::vector<std::uint8_t> points = encodePointFrame(frame, 0.0F);
        const recording::Written written = mWriter.write(
            {sn, frame.dataType, frame.frameIndex, now, points.data(), points.size()});
        if (written == recording::Written::Frame) ++mTaken;
        if (written == recording::Written::CameraRefused) {
            ++mCamerasRefused;
            report(recording::cameraRefusedText(sn, mWriter.mostCameras()));
        }
    }
    return fresh;
}

}  // namespace quorlane::tools
