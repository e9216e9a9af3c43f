#include "recorder/recorder.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>

#include "extrinsics.h"
#include "program.h"
#include "quorlane.h"
#include "recorder/recorder_options.h"
#include "recording_format.h"

namespace quorlane::tools {

namespace {

using recording::RecordedFrame;

// How often the table's frame counts are looked at: a device at 30 fps
// publishes every 33 ms, so each new frame is seen long before the next.
constexpr auto kPollPeriod = std::chrono::milliseconds(1);

struct QueuedFrame {
    RawSN sn;
    std::uint8_t dataType = 0;
    std::uint32_t frameIndex = 0;
    std::uint64_t logTime = 0;
    std::vector<std::uint8_t> data;
};

// Frames on their way to the file, at most kRecorderQueueBytes of them.
class FrameQueue {
public:
    bool push(QueuedFrame&& frame) {
        const std::lock_guard<std::mutex> lock(mMutex);
        if (mBytes + frame.data.size() > kRecorderQueueBytes) return false;
        mBytes += frame.data.size();
        mFrames.push_back(std::move(frame));
        mReady.notify_one();
        return true;
    }
    // The next frame; false when none came within the wait, or after close()
    // once the queue is empty.
    bool pop(QueuedFrame& frame, std::chrono::milliseconds wait) {
        std::unique_lock<std::mutex> lock(mMutex);
        mReady.wait_for(lock, wait, [this] { return !mFrames.empty() || mClosed; });
        if (mFrames.empty()) return false;
        frame = std::move(mFrames.front());
        mFrames.pop_front();
        mBytes -= frame.data.size();
        return true;
    }
    void close() {
        const std::lock_guard<std::mutex> lock(mMutex);
        mClosed = true;
        mReady.notify_all();
    }
    bool closed() {
        const std::lock_guard<std::mutex> lock(mMutex);
        return mClosed;
    }

private:
    std::mutex mMutex;
    std::condition_variable mReady;
    std::deque<QueuedFrame> mFrames;
    std::size_t mBytes = 0;
    bool mClosed = false;
};

void reportLine(const std::string& line) {
    // One write, so that it does not mix with the relay's lines.
    const std::string text = "quorlane-mediator: " + line + "\n";
    (void)std::fwrite(text.data(), 1, text.size(), stderr);
    (void)std::fflush(stderr);
}

// A frame of a camera the recording has no channel for: missed rather than
// queued for the file, and the camera counted and logged the first time.
void countRefused(recording::Written written, const RawSN& sn, std::size_t mostCameras,
                  RecorderCounters& counters) {
    counters.queued.fetch_sub(1);
    counters.missed.fetch_add(1);
    if (written != recording::Written::CameraRefused) return;
    counters.camerasRefused.fetch_add(1);
    reportLine(recording::cameraRefusedText(sn, mostCameras));
}

// Empties the queue into the file, writing a chunk that waits too long for
// more frames. Ends when the queue is closed and empty, or when writing fails.
// The written count follows the frames in the file, chunk by chunk.
void writeQueued(FrameQueue& queue, recording::RecordingWriter& writer,
                 RecorderCounters& counters) {
    const auto idleFlush = std::chrono::duration<double>(recording::kChunkSeconds);
    QueuedFrame frame;
    auto lastFrame = std::chrono::steady_clock::now();
    try {
        for (;;) {
            if (!queue.pop(frame, std::chrono::milliseconds(100))) {
                if (queue.closed()) break;
                if (std::chrono::steady_clock::now() - lastFrame > idleFlush) writer.flushChunk();
                counters.written.store(writer.framesOnDisk());
                continue;
            }
            const recording::Written written =
                writer.write({frame.sn, frame.dataType, frame.frameIndex, frame.logTime,
                              frame.data.data(), frame.data.size()});
            if (written != recording::Written::Frame)
                countRefused(written, frame.sn, writer.mostCameras(), counters);
            counters.written.store(writer.framesOnDisk());
            lastFrame = std::chrono::steady_clock::now();
        }
        writer.finish();
        counters.written.store(writer.framesOnDisk());
    } catch (const recording::RecordingError& error) {
        counters.written.store(writer.framesOnDisk());
        counters.failed.store(true);
        reportLine("recording stopped: " + std::string(error.what()));
        queue.close();
    }
}

// Per device entry: the frame count and the sequence of the frame last seen.
struct Seen {
    RawSN sn;
    std::uint64_t frames = 0;
    std::uint64_t sequence = 0;
};

// Copies the entry's latest frame into the queue when it is new (and of an
// SN in only, unless only is empty), counting the frames that went by unseen
// or found the queue full. Every frame the count shows is either taken or
// missed: the table counts a frame once it is the latest, so the frame taken
// may be one not yet counted, and the count that comes with it next time is
// then a frame missed.
void takeNewFrame(const FrameTable& table, const std::vector<RawSN>& only, int entry, Seen& seen,
                  FrameQueue& queue, RecorderCounters& counters) {
    const std::uint64_t frames = table.framesReceived(entry);
    if (frames == seen.frames) return;  // the cheap look, for every entry every time
    const RawSN sn = table.snOf(entry);
    if (sn != seen.sn) seen = {sn, 0, 0};  // reclaimed by another SN: counts restart
    const std::uint64_t arrived = frames > seen.frames ? frames - seen.frames : frames;
    seen.frames = frames;
    if (!only.empty() && std::find(only.begin(), only.end(), sn) == only.end()) return;
    const PinnedFrames pinned = table.pinLatest({sn});
    if (pinned.records().empty()) {  // gone offline with its last frames
        counters.missed.fetch_add(arrived);
        return;
    }
    const KinectDeviceFrame& record = pinned.records().front();
    if (pinned.sequences().front() == seen.sequence) {
        counters.missed.fetch_add(arrived);
        return;
    }
    seen.sequence = pinned.sequences().front();
    counters.missed.fetch_add(arrived - 1);
    QueuedFrame frame{
        sn, record.dataType, record.frameIndex, recording::logTimeNow(),
        std::vector<std::uint8_t>(record.frameBuffer, record.frameBuffer + record.dataSize)};
    if (!queue.push(std::move(frame))) {
        counters.missed.fetch_add(1);
        counters.queueFull.fetch_add(1);
        return;
    }
    counters.queued.fetch_add(1);
}

}  // namespace

void recordFrames(const FrameTable& table, const std::vector<RawSN>& only,
                  recording::RecordingWriter& writer, RecorderCounters& counters,
                  const std::atomic<bool>& stopping) {
    FrameQueue queue;
    std::thread writing(writeQueued, std::ref(queue), std::ref(writer), std::ref(counters));
    std::vector<Seen> seen(kMaxDevices);
    while (!stopping.load() && !counters.failed.load()) {
        for (int entry = 0; entry < static_cast<int>(kMaxDevices); ++entry)
            takeNewFrame(table, only, entry, seen[entry], queue, counters);
        std::this_thread::sleep_for(kPollPeriod);
    }
    queue.close();
    writing.join();
    counters.finished.store(true);
}

std::string checkExtrinsicsFile(const std::string& path) {
    std::string error;
    return readExtrinsics(path, error) ? std::string() : error;
}

std::vector<RawSN> padded(const std::vector<std::string>& sns) {
    std::vector<RawSN> raw;
    raw.reserve(sns.size());
    for (const std::string& sn : sns) raw.push_back(rawSN(PaddedSN(sn).bytes));
    return raw;
}

void addRecordOptions(CLI::App& app, RecordOptions& options) {
    CLI::Option* record =
        app.add_option("--record", options.path,
                       "write every frame received into FILE.mcap, from a process of its own");
    app.add_option("--record-sn", options.sns, "with --record: only this device (repeat it)")
        ->needs(record)
        ->check([](const std::string& sn) { return checkDeviceSN(sn); });
    app.add_option("--extrinsics", options.extrinsics,
                   "with --record: the cameras' placements (JSON), kept in the recording")
        ->needs(record)
        ->check(checkExtrinsicsFile);
    app.add_option("--format", options.format,
                   "with --record: what the recording holds: quorlane (our point frames), ros2 "
                   "(PointCloud2 and /tf_static, drawn by robotics viewers) or both")
        ->needs(record)
        ->capture_default_str()
        ->check(CLI::IsMember({"quorlane", "ros2", "both"}));
}

recording::Metadata mediatorRecordingMetadata(const std::string& extrinsics,
                                              const std::string& format) {
    recording::Metadata metadata{recording::kRecordingMetadata,
                                 {{"program", "quorlane-mediator"},
                                  {"version", QUORLANE_TOOLS_VERSION},
                                  {"library_version", kinect_version()}}};
    if (!extrinsics.empty()) metadata.entries["extrinsics"] = extrinsics;
    // Our own form is what a recording without the entry holds.
    if (format != recording::formName(recording::RecordingForm::Quorlane))
        metadata.entries[recording::kFormKey] = format;
    return metadata;
}

MediatorRecorder::MediatorRecorder(const RecordOptions& options, const FrameTable& table,
                                   MediatorLog& log)
    : mPath(options.path),
      mOnly(padded(options.sns)),
      mExtrinsics(options.extrinsics.empty() ? std::string()
                                             : recording::fileText(options.extrinsics)),
      mFormat(options.format),
      mTable(table),
      mLog(log) {}

MediatorRecorder::~MediatorRecorder() { stop(); }

std::string MediatorRecorder::statusText() const {
    if (mCounters == nullptr) return {};
    std::ostringstream text;
    text << ", recorded " << mCounters->written.load() << " frames, " << missedText()
         << (mCounters->failed.load() ? ", recording stopped" : "");
    return text.str();
}

std::string MediatorRecorder::missedText() const {
    const std::uint64_t refused = mCounters->camerasRefused.load();
    return std::to_string(mCounters->missed.load()) + " missed (" +
           std::to_string(mCounters->queueFull.load()) + " at a full queue" +
           (refused > 0 ? ", " + std::to_string(refused) + " cameras not recorded" : "") + ")";
}

// Lost: the frames queued that are not in the file, as writing failed or
// the recorder was ended before it wrote them.
std::string MediatorRecorder::finalLine() const {
    const std::uint64_t written = mCounters->written.load();
    const std::uint64_t queued = std::max(mCounters->queued.load(), written);
    return "recorded " + std::to_string(written) + " frames into " + mPath + ", " +
           std::to_string(queued - written) + " lost, " + missedText();
}

}  // namespace quorlane::tools
