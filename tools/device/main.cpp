// quorlane-device: a synthetic depth camera, or a replayer of a PLY file,
// that uploads frames to a mediator at a fixed rate and reconnects with
// back-off whenever the mediator goes away or turns it away.
#include <lz4.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "camera_pose.h"
#include "command_line.h"
#include "output_paths.h"
#include "ply.h"
#include "program.h"
#include "quorlane.h"
#include "recording_format.h"
#include "replay.h"
#include "scene.h"
#include "socket_wait.h"

namespace {

using namespace quorlane::tools;

struct Options {
    std::string server;
    std::string sn;
    double fps = 30;
    std::uint32_t points = kDefaultScenePoints;
    bool raw = false;
    std::uint64_t frames = 0;
    std::string plyPath;
    std::optional<std::uint32_t> seed;
    std::string poseFile;
    std::string pose;
    std::optional<std::uint32_t> roomSeed;
    SceneCamera camera;  // from the three above
    LogOptions log;
    std::string summaryPath;
    int timeoutMs = 3000;
    std::string replayPath;
    std::string replaySnHex;  // internal: the camera of one of --all's processes
    bool replayAll = false;
    double speed = 1;
    bool loop = false;
    std::size_t maxCameras = quorlane::tools::kDefaultReplayCameras;
};

// What went out: frames, and payload bytes before and after compression.
struct Totals {
    std::uint64_t frames = 0;
    std::uint32_t lastIndex = 0;
    std::uint32_t points = 0;
    double bytes = 0;
    double sentBytes = 0;
    Clock::time_point start = Clock::now();
};

// The reason in a mediator's parting line, "quorlane-mediator: turned away:
// REASON\n", among bytes waiting on the connection; nothing when no whole
// line of that kind is there. The mediator sends a device nothing else, and
// other bytes are ignored.
std::optional<std::string> turnedAwayReason(const std::string& waiting) {
    static const std::string kPrefix = "quorlane-mediator: turned away: ";
    const std::size_t start = waiting.find(kPrefix);
    if (start == std::string::npos) return std::nullopt;
    const std::size_t end = waiting.find('\n', start);
    if (end == std::string::npos) return std::nullopt;
    return waiting.substr(start + kPrefix.size(), end - start - kPrefix.size());
}

// The most bytes read of a mediator's parting line: its reason is short.
constexpr std::size_t kMostPartingBytes = 200;

// The payload bytes that the upload puts on the wire, estimated: the library
// compresses with LZ4 into a buffer of the frame capacity and sends the frame
// as it is when that fails, so the same call tells the size it sent. Doing
// that for every frame would double the device's compression work, so one
// frame a second is compressed here and the others count at its ratio.
class SentSize {
public:
    SentSize() : mBuffer(std::make_unique<char[]>(KINECT_FRAME_CAPACITY)) {}

    double of(const std::vector<std::uint8_t>& payload) {
        if (Clock::now() >= mNextSample) {
            const int size = LZ4_compress_default(reinterpret_cast<const char*>(payload.data()),
                                                  mBuffer.get(), static_cast<int>(payload.size()),
                                                  static_cast<int>(KINECT_FRAME_CAPACITY));
            mRatio = size > 0 ? static_cast<double>(size) / static_cast<double>(payload.size()) : 1;
            mNextSample = Clock::now() + std::chrono::seconds(1);
        }
        return mRatio * static_cast<double>(payload.size());
    }

private:
    std::unique_ptr<char[]> mBuffer;
    double mRatio = 1;
    Clock::time_point mNextSample{};
};

class Camera {
public:
    explicit Camera(const Options& options, const ServerAddress& server)
        : mOptions(options),
          mServer(server),
          mSeed(options.seed.value_or(seedForSN(options.sn))),
          mPacer(options.fps) {}

    bool loadPly();
    void run();
    bool writeSummary() const;

private:
    bool connect();
    void disconnect();
    void retryLater(const std::string& failure);
    bool sendNextFrame();
    void noteSent(const std::vector<std::uint8_t>& payload, std::uint32_t index,
                  std::uint32_t points);
    const std::vector<std::uint8_t>& payloadFor(std::uint32_t index, std::uint32_t* points);
    void printStatus();

    const Options& mOptions;
    ServerAddress mServer;
    std::uint32_t mSeed;
    KinectSocketHandle mSocket = KINECT_INVALID_SOCKET;  // the library's, for parting lines
    bool mConnected = false;
    Backoff mBackoff;
    Pacer mPacer;
    std::optional<std::vector<std::uint8_t>> mReplay;
    std::uint32_t mReplayPoints = 0;
    std::vector<std::uint8_t> mGenerated;
    SentSize mSentSize;
    Totals mTotals;
    RateMeter mRate;
    double mRateBytes = 0;
    double mRateSentBytes = 0;
};

bool Camera::loadPly() {
    if (mOptions.plyPath.empty()) return true;
    PlyPoints points;
    std::string error;
    if (!readPly(mOptions.plyPath, points, error)) {
        report(mOptions.plyPath + ": " + error);
        return false;
    }
    mReplay = payloadFromPly(points, KINECT_MAX_FRAME_POINTS);
    mReplayPoints = static_cast<std::uint32_t>((mReplay->size() - 16) / 9);
    report("replaying " + std::to_string(mReplayPoints) + " points of " + mOptions.plyPath);
    return true;
}

bool Camera::connect() {
    const PaddedSN sn(mOptions.sn);
    const std::int32_t result = kinect_init_device(mServer.host.c_str(), mServer.port, sn.bytes, 1);
    if (result != KINECT_OK) {
        retryLater("cannot connect to " + addressText(mServer) + ": " + resultReason(result));
        return false;
    }
    report("connected to " + addressText(mServer) + " as " + printableText(mOptions.sn));
    mSocket = findConnectedSocket();
    mConnected = true;
    return true;
}

void Camera::disconnect() {
    kinect_disconnect();
    mSocket = KINECT_INVALID_SOCKET;
    mConnected = false;
}

// Ends the connection after a failure: says why, with the back-off that
// follows, and waits it out. Quiet when stopping.
void Camera::retryLater(const std::string& failure) {
    disconnect();
    if (stopRequested()) return;
    const std::chrono::milliseconds delay = mBackoff.next();
    report(failure + "; trying again in " + delayText(delay));
    sleepUnlessStopped(delay);
}

const std::vector<std::uint8_t>& Camera::payloadFor(std::uint32_t index, std::uint32_t* points) {
    if (mReplay) {
        *points = mReplayPoints;
        return *mReplay;
    }
    SceneFrame frame = generateSceneFrame(mSeed, index, mOptions.points, mOptions.camera);
    *points = frame.headNum + frame.bodyNum;
    mGenerated = std::move(frame.payload);
    return mGenerated;
}

void Camera::run() {
    Clock::time_point nextStatus = Clock::now() + std::chrono::seconds(1);
    while (!stopRequested() && (mOptions.frames == 0 || mTotals.frames < mOptions.frames)) {
        if (!mConnected && !connect()) continue;
        if (!sendNextFrame()) continue;
        if (Clock::now() >= nextStatus) {
            printStatus();
            nextStatus = Clock::now() + std::chrono::seconds(1);
        }
    }
    if (mConnected) disconnect();
}

// Sends one frame on the pacer's tick. False when the connection ended, on a
// failed send or a mediator's line turning the device away, after the
// back-off; the back-off starts again only after a frame went out and the
// mediator kept the device.
bool Camera::sendNextFrame() {
    const std::uint32_t index = mTotals.frames == 0 ? 0 : mTotals.lastIndex + 1;
    std::uint32_t points = 0;
    const std::vector<std::uint8_t>& payload = payloadFor(index, &points);
    // Waiting after the frame is made sends it on the tick, as a camera
    // delivers, whatever the frame took to make.
    mPacer.waitForNextTick();
    const std::int32_t result = kinect_send_frame_data(
        payload.data(), static_cast<std::uint32_t>(payload.size()), index, mOptions.raw ? 0 : 1);
    if (result == KINECT_OK) noteSent(payload, index, points);
    if (stopRequested()) return result == KINECT_OK;
    const std::optional<std::string> reason =
        turnedAwayReason(peekWaiting(mSocket, kMostPartingBytes));
    if (result == KINECT_OK && !reason) {
        mBackoff.reset();
        return true;
    }
    if (reason)
        retryLater("the mediator at " + addressText(mServer) + " turned SN " +
                   printableText(mOptions.sn) + " away: " + printableText(*reason));
    else
        retryLater("frame " + std::to_string(index) + " to " + addressText(mServer) +
                   " not sent: " + resultReason(result) + " (" + describeResult(result) + ")");
    return false;
}

void Camera::noteSent(const std::vector<std::uint8_t>& payload, std::uint32_t index,
                      std::uint32_t points) {
    const double sent = mOptions.raw ? payload.size() : mSentSize.of(payload);
    mTotals.frames += 1;
    mTotals.lastIndex = index;
    mTotals.points = points;
    mTotals.bytes += payload.size();
    mTotals.sentBytes += sent;
    mRate.add(payload.size());
    mRateBytes += payload.size();
    mRateSentBytes += sent;
}

void Camera::printStatus() {
    const RateMeter::Rates rates = mRate.take();
    std::ostringstream line;
    line << std::fixed << std::setprecision(1) << printableText(mOptions.sn) << ": frame "
         << mTotals.lastIndex << ", " << mTotals.points << " points, " << rates.perSecond
         << " fps, " << rates.megabytesPerSecond << " MB/s";
    if (!mOptions.raw && mRateSentBytes > 0)
        line << ", LZ4 ratio " << std::setprecision(2) << mRateBytes / mRateSentBytes;
    mRateBytes = mRateSentBytes = 0;
    report(line.str());
}

// Reports the totals; false when the summary file could not be written.
bool Camera::writeSummary() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - mTotals.start).count();
    std::ostringstream line;
    line << std::fixed << std::setprecision(3) << "sn=" << printableText(mOptions.sn)
         << " frames=" << mTotals.frames << " last_index=" << mTotals.lastIndex
         << " points=" << mTotals.points << " seconds=" << seconds << std::setprecision(0)
         << " bytes=" << mTotals.bytes << " sent_bytes=" << mTotals.sentBytes;
    report("summary: " + line.str());
    if (mOptions.summaryPath.empty()) return true;
    errno = 0;
    std::ofstream out(mOptions.summaryPath, std::ios::trunc);
    out << line.str() << "\n";
    out.close();
    if (out) return true;
    report("cannot write " + writeFailure(mOptions.summaryPath));
    return false;
}

// --replay: one camera (by --sn, or in hex from a process of --all) or every one.
int replayFrom(const Options& options) {
    std::string sn;
    if (!options.sn.empty()) sn.assign(PaddedSN(options.sn).bytes, KINECT_SN_LENGTH);
    if (!options.replaySnHex.empty() && !quorlane::recording::snFromHex(options.replaySnHex, sn)) {
        report("--replay-sn-hex: wants 24 hex digits");
        return kExitUsage;
    }
    return replayRecording({*parseServerAddress(options.server), options.replayPath, sn,
                            options.replayAll, options.speed, options.loop, options.raw,
                            options.log, options.maxCameras});
}

// Why text is not a --pose, or the empty string.
std::string checkPoseText(const std::string& text) {
    std::string error;
    return cameraFromPoseText(text, error) ? std::string() : error;
}

// Sets options.camera from --pose-file or --pose and --room-seed; false,
// having said why, when the pose file holds no pose.
bool readCamera(Options& options) {
    std::string error;
    std::optional<SceneCamera> camera = SceneCamera{};
    if (!options.poseFile.empty()) camera = readCameraPose(options.poseFile, error);
    if (!options.pose.empty()) camera = cameraFromPoseText(options.pose, error);
    if (!camera) {
        report("--pose-file " + error);
        return false;
    }
    options.camera = *camera;
    options.camera.roomSeed = options.roomSeed;
    return true;
}

// Why the output files cannot be written, or the empty string.
std::string checkOutputs(const Options& options) {
    return options.summaryPath.empty() ? std::string() : checkOutputFile(options.summaryPath);
}

int run(int argc, char** argv) {
    Options options;
    CLI::App app{
        "quorlane-device: a synthetic depth camera (or a PLY replayer) that uploads\n"
        "frames to a mediator. Status goes to standard error, the library's log lines\n"
        "to standard output.\n"
        "Exit status: 0 success, 1 failure, 2 usage error."};
    app.name("quorlane-device");
    addServerOption(app, options.server);
    app.add_option("--sn", options.sn, std::string("the camera's SN: ") + kSNRule)
        ->check([](const std::string& sn) { return checkDeviceSN(sn); });
    app.add_option("--fps", options.fps, "frames per second")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 1000.0));
    app.add_option("--points", options.points, "most points per synthetic frame")
        ->capture_default_str()
        ->check(CLI::Range(1u, KINECT_MAX_FRAME_POINTS));
    app.add_flag("--raw", options.raw, "send frames uncompressed instead of LZ4");
    app.add_option("--frames", options.frames, "stop after N frames (0: run until stopped)")
        ->capture_default_str();
    app.add_option("--ply", options.plyPath, "replay the points of this PLY file in every frame")
        ->check(CLI::ExistingFile);
    app.add_option("--seed", options.seed,
                   "scene seed (default: the SN's leading digits as a number)");
    CLI::Option* poseFile =
        app.add_option("--pose-file", options.poseFile,
                       "place the synthetic camera by the 4x4 row-major matrix (metres) in this "
                       "JSON file, camera to room")
            ->check(CLI::ExistingFile);
    app.add_option("--pose", options.pose,
                   "place the synthetic camera at x,y,z (metres) turned by yaw,pitch,roll "
                   "(degrees)")
        ->check(checkPoseText)
        ->excludes(poseFile);
    app.add_option("--room-seed", options.roomSeed,
                   "the room the synthetic camera sees; cameras of one room seed share the room "
                   "(default: the scene seed)");
    addCommonOptions(app, options.log);
    app.add_option("--summary", options.summaryPath, "write a one-line summary to FILE at the end");
    app.add_option("--timeout-ms", options.timeoutMs,
                   "give up a connect or a frame upload that takes longer (0: wait for ever)")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600000));
    CLI::Option* replay = app.add_option("--replay", options.replayPath,
                                         "send the frames of this recording (FILE.mcap)")
                              ->check(CLI::ExistingFile)
                              ->excludes("--ply");
    app.add_flag("--all", options.replayAll, "with --replay: every camera, a process each")
        ->needs(replay)
        ->excludes("--sn");
    app.add_option("--speed", options.speed, "with --replay: times the recorded rate")
        ->needs(replay)
        ->capture_default_str()
        ->check(CLI::Range(0.01, 100.0));
    app.add_flag("--loop", options.loop, "with --replay: start again at the end")->needs(replay);
    app.add_option("--max-cameras", options.maxCameras,
                   "with --replay --all: refuse a recording of more cameras")
        ->needs(replay)
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    // The processes that --all starts on Windows; an empty group hides it.
    app.add_option("--replay-sn-hex", options.replaySnHex, "internal")->needs(replay)->group("");
    if (const std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;
    if (options.sn.empty() && !options.replayAll && options.replaySnHex.empty()) {
        std::cerr << "quorlane-device: --sn is required"
                  << (options.replayPath.empty() ? "" : " (or --all)")
                  << "\nRun with --help for more information.\n";
        return kExitUsage;
    }

    if (!readCamera(options)) return kExitFailure;
    if (const std::string failure =
            startClientProgram(checkOutputs(options), options.log, options.timeoutMs);
        !failure.empty()) {
        report("cannot write " + failure);
        return kExitFailure;
    }
    if (!options.replayPath.empty()) return replayFrom(options);
    Camera camera(options, *parseServerAddress(options.server));
    if (!camera.loadPly()) return kExitFailure;
    camera.run();
    return camera.writeSummary() ? kExitSuccess : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    return quorlane::tools::runReportingErrors("quorlane-device", run, argc, argv);
}
