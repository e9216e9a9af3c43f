// quorlane-render: a render client that lists the mediator's devices, fetches
// their latest frames at a fixed rate, and writes what it saw: status lines,
// a trace and a summary for scripts, PLY files and a PNG picture.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "camera_pose.h"
#include "command_line.h"
#include "extrinsics.h"
#include "output_paths.h"
#include "ply.h"
#include "png_splat.h"
#include "program.h"
#include "quorlane.h"
#include "render_extension.h"
#include "verify_workers.h"

namespace {

using namespace quorlane::tools;

struct Options {
    std::string server;
    std::string bindSN;
    std::uint64_t unbindAfter = 0;
    double fps = 30;
    std::uint64_t frames = 0;
    std::string plyDir;
    std::string pngPath;
    bool tint = false;
    bool dump = false;
    LogOptions log;
    std::string summaryPath;
    std::string tracePath;
    bool verify = false;
    std::optional<std::uint32_t> verifySeed;
    std::string verifyPosesPath;
    std::optional<std::uint32_t> verifyRoomSeed;
    int timeoutMs = 3000;
    std::string extrinsicsPath;
    bool plain = false;
};

constexpr std::size_t kFloatsPerPoint = 6;
constexpr std::size_t kMaxFloats = std::size_t{KINECT_MAX_FRAME_POINTS} * kFloatsPerPoint;

// A file name made of an SN from the peer: printable, with no path separator.
std::string fileNameFor(const std::string& sn) {
    std::string name;
    for (const char c : printableText(sn))
        name += c == '/' ? std::string("\\x2f") : std::string(1, c);
    return name;
}

// What this client has seen of one device.
struct DeviceView {
    std::vector<float> vertices;  // the latest frame, six floats per point, then room
    std::uint32_t points = 0;
    std::uint32_t frameIndex = 0;
    std::uint64_t frames = 0;  // distinct frames received
    std::uint64_t verified = 0;
    std::uint64_t mismatched = 0;
    RateMeter rate;
};

class Viewer {
public:
    Viewer(const Options& options, const ServerAddress& server, Extrinsics extrinsics,
           std::map<std::string, SceneCamera> verifyCameras);

    void run();
    bool writeOutputs();
    bool framesIntact() const;

private:
    bool connect();
    void disconnect(const std::string& failure);
    bool fetch();
    void takeDevices(int count);
    void keepDevices(const std::set<std::string>& kept);
    std::optional<std::string> takeDevice(int deviceIdx);
    void keepScratchIn(DeviceView& view, std::size_t floats);
    void listDevices();
    void noteBoundDevice();
    void noteDumpSize();
    void printStatus();
    std::vector<float> placed(const std::string& sn, const DeviceView& view) const;
    SceneCamera verifyCameraFor(const std::string& sn) const;
    bool writePlyFiles() const;
    bool writePicture() const;
    bool writeSummary() const;
    bool traceWritten();
    void collectChecks();

    const Options& mOptions;
    ServerAddress mServer;
    std::map<std::string, DeviceView> mDevices;  // by SN, those of the latest fetch
    std::ofstream mTrace;
    std::uint64_t mMismatched = 0;  // checked frames that differed, of every device
    bool mConnected = false;
    Backoff mBackoff;
    std::uint64_t mFetches = 0;
    bool mBound = false;
    std::optional<bool> mBoundOnline;  // whether the bound SN was listed, once listed
    bool mDumpSizeTold = false;
    double mBytes = 0;
    RateMeter mFetchRate;
    Clock::time_point mStart = Clock::now();
    std::set<std::string> mListedSNs;
    std::string mListed;
    std::unique_ptr<VerifyWorkers> mChecker;
    Extrinsics mExtrinsics;  // where each camera stands, for the PLY and PNG output
    std::map<std::string, SceneCamera> mVerifyCameras;  // the synthetic cameras' poses
    // Room for the largest frame: each device's frame is copied out of the
    // library into it, then kept by the device (see keepScratchIn).
    std::vector<float> mScratch = std::vector<float>(kMaxFloats);
};

Viewer::Viewer(const Options& options, const ServerAddress& server, Extrinsics extrinsics,
               std::map<std::string, SceneCamera> verifyCameras)
    : mOptions(options),
      mServer(server),
      mBound(!options.bindSN.empty()),
      mExtrinsics(std::move(extrinsics)),
      mVerifyCameras(std::move(verifyCameras)) {
    if (!options.tracePath.empty()) mTrace.open(options.tracePath, std::ios::trunc);
    if (options.verify || options.verifySeed || !options.verifyPosesPath.empty() ||
        options.verifyRoomSeed)
        mChecker = std::make_unique<VerifyWorkers>(2);
}

bool Viewer::connect() {
    const std::int32_t result = connectRender(mServer, mOptions.plain);
    if (result != KINECT_OK) {
        kinect_disconnect();
        if (stopRequested()) return false;
        const std::chrono::milliseconds delay = mBackoff.next();
        report("cannot connect to " + addressText(mServer) + ": " + resultReason(result) +
               "; trying again in " + delayText(delay));
        sleepUnlessStopped(delay);
        return false;
    }
    mConnected = true;
    report("connected to " + addressText(mServer));
    listDevices();
    if (!mBound) return true;
    if (const std::int32_t bound = kinect_bind_device(PaddedSN(mOptions.bindSN).bytes);
        bound != KINECT_OK) {
        disconnect("binding " + printableText(mOptions.bindSN) + " at " + addressText(mServer) +
                   " failed: " + resultReason(bound) + " (" + describeResult(bound) + ")");
        return false;
    }
    report("bound " + printableText(mOptions.bindSN));
    noteBoundDevice();
    return true;
}

// Warns when the bound SN is not among the listed devices, and says so when
// it is listed again: a bound client fetches nothing until then.
void Viewer::noteBoundDevice() {
    if (!mBound) return;
    const bool online = mListedSNs.count(mOptions.bindSN) != 0;
    const std::string sn = printableText(mOptions.bindSN);
    if (!online && mBoundOnline != false)
        report("warning: " + sn +
               " is not among the online devices; nothing is fetched until it is");
    else if (online && mBoundOnline == false)
        report(sn + " is online now");
    mBoundOnline = online;
}

// The library writes every fetch into a text file of its own in the current
// directory: said once, with its size, at the first fetch with points.
void Viewer::noteDumpSize() {
    constexpr double kDumpBytesPerPoint = 45;  // "x y z r g b\n", six digits each
    std::uint64_t points = 0;
    for (const auto& [sn, view] : mDevices) points += view.points;
    if (!mOptions.dump || mDumpSizeTold || points == 0) return;
    mDumpSizeTold = true;
    std::ostringstream line;
    line << std::fixed << std::setprecision(1) << "--dump writes about "
         << static_cast<double>(points) * kDumpBytesPerPoint / 1e6 << " MB per fetch (" << points
         << " points) into tamsek_kinect_socket_frame_*.txt files in the current directory";
    report(line.str());
}

// Ends a connection after a failed call: says why and waits out the back-off,
// which starts again only after a fetch succeeds. Quiet when stopping.
void Viewer::disconnect(const std::string& failure) {
    kinect_disconnect();
    mConnected = false;
    if (stopRequested()) return;
    const std::chrono::milliseconds delay = mBackoff.next();
    report(failure + "; reconnecting in " + delayText(delay));
    sleepUnlessStopped(delay);
}

void Viewer::listDevices() {
    std::uint8_t count = 0;
    char sns[255 * KINECT_SN_LENGTH];
    if (kinect_list_available_devices(&count, sns) != KINECT_OK) return;
    std::string listed;
    mListedSNs.clear();
    for (int i = 0; i < count; ++i) {
        const char* const sn = sns + std::size_t{KINECT_SN_LENGTH} * i;
        mListedSNs.insert(snText(sn));
        listed += (i ? "," : "") + printableSN(sn);
    }
    if (newFramesOnlyGranted()) keepDevices(mListedSNs);
    if (mTrace.is_open()) mTrace << "list fetch=" << mFetches << " sns=" << listed << std::endl;
    if (listed != mListed)
        report("devices on offer: " + (listed.empty() ? std::string("none") : listed));
    mListed = listed;
}

void Viewer::run() {
    Pacer pacer(mOptions.fps);
    Clock::time_point nextStatus = Clock::now() + std::chrono::seconds(1);
    while (!stopRequested() && (mOptions.frames == 0 || mFetches < mOptions.frames)) {
        if (!mConnected && !connect()) continue;
        if (!fetch()) continue;
        if (mBound && mOptions.unbindAfter != 0 && mFetches == mOptions.unbindAfter) {
            mBound = false;
            if (kinect_unbind_device() == KINECT_OK)
                report("unbound after " + std::to_string(mFetches) + " fetches");
        }
        if (Clock::now() >= nextStatus) {
            listDevices();
            noteBoundDevice();
            printStatus();
            nextStatus = Clock::now() + std::chrono::seconds(1);
        }
        pacer.waitForNextTick();
    }
    if (mConnected) kinect_disconnect();
}

// One fetch: false when it failed and the connection was ended.
bool Viewer::fetch() {
    std::uint8_t count = 0;
    const std::int32_t result = kinect_fetch_all_devices_allocated(&count, mOptions.dump);
    if (result != KINECT_OK) {
        disconnect("fetch from " + addressText(mServer) + " failed: " + resultReason(result) +
                   " (" + describeResult(result) + ")");
        return false;
    }
    mBackoff.reset();
    ++mFetches;
    mFetchRate.add(0);
    if (mTrace.is_open()) mTrace << "fetch=" << mFetches << " devices=" << int(count) << "\n";
    takeDevices(count);
    noteDumpSize();
    if (mTrace.is_open()) mTrace.flush();
    return true;
}

// Keeps the frames of a fetch, and forgets the devices that it no longer has:
// a mediator may announce new SNs in every reply. A reply of only the devices
// with a new frame says nothing of the others: then the device list tells
// which devices left (listDevices).
void Viewer::takeDevices(int count) {
    std::set<std::string> kept;
    for (int i = 0; i < count; ++i) {
        if (const std::optional<std::string> sn = takeDevice(i)) kept.insert(*sn);
    }
    if (!newFramesOnlyGranted()) keepDevices(kept);
}

void Viewer::keepDevices(const std::set<std::string>& kept) {
    for (auto device = mDevices.begin(); device != mDevices.end();)
        device = kept.count(device->first) != 0 ? std::next(device) : mDevices.erase(device);
}

// Copies one device's frame out of the library and notes it; its SN, or
// nothing when the library has no such device.
std::optional<std::string> Viewer::takeDevice(int deviceIdx) {
    char sn[KINECT_SN_LENGTH];
    std::uint8_t dataType = 0;
    std::uint32_t frameIndex = 0, head = 0, body = 0, triangles = 0;
    if (kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &head, mScratch.data(), &body,
                                          &triangles, nullptr, deviceIdx) != KINECT_OK)
        return std::nullopt;
    const std::string name = snText(sn);
    DeviceView& view = mDevices[name];
    const bool fresh = view.frames == 0 || frameIndex != view.frameIndex;
    view.points = head + body;
    view.frameIndex = frameIndex;
    keepScratchIn(view, std::size_t{view.points} * kFloatsPerPoint);
    const double bytes = 16.0 + 9.0 * view.points;
    mBytes += bytes;
    if (fresh) {
        ++view.frames;
        view.rate.add(bytes);
        if (mChecker)
            mChecker->submit(name, mOptions.verifySeed.value_or(seedForSN(name)),
                             verifyCameraFor(name), frameIndex, head, body, view.vertices.data());
    }
    if (mTrace.is_open())
        mTrace << "frame fetch=" << mFetches << " sn=" << printableText(name)
               << " index=" << frameIndex << " points=" << view.points << " new=" << (fresh ? 1 : 0)
               << "\n";
    return name;
}

// Gives the view the frame's floats at the front of the scratch buffer, its
// memory sized by the frame's points: a frame of more than half the largest
// takes the scratch buffer itself (no copy; the scratch buffer gets the view's
// old one, grown to the largest frame if it was a small one), a smaller frame
// is copied into a buffer of its own size.
void Viewer::keepScratchIn(DeviceView& view, std::size_t floats) {
    if (floats >= kMaxFloats / 2) {
        view.vertices.swap(mScratch);
        if (mScratch.size() < kMaxFloats) mScratch.resize(kMaxFloats);
        return;
    }
    view.vertices.assign(mScratch.begin(), mScratch.begin() + static_cast<std::ptrdiff_t>(floats));
    if (view.vertices.capacity() > 2 * floats) view.vertices.shrink_to_fit();
}

void Viewer::printStatus() {
    std::ostringstream line;
    line << std::fixed << std::setprecision(1);
    const RateMeter::Rates fetches = mFetchRate.take();
    double megabytes = 0;
    std::ostringstream perDevice;
    perDevice << std::fixed << std::setprecision(1);
    for (auto& [sn, view] : mDevices) {
        const RateMeter::Rates rates = view.rate.take();
        megabytes += rates.megabytesPerSecond;
        perDevice << " | " << printableText(sn) << " #" << view.frameIndex << " " << view.points
                  << " points " << rates.perSecond << " fps";
    }
    line << "fetch " << mFetches << ", " << fetches.perSecond << " fetches/s, " << megabytes
         << " MB/s of new frames" << perDevice.str();
    report(line.str());
}

// The check counts of every device, also of those no longer fetched, whose
// mismatches still count against the run.
void Viewer::collectChecks() {
    for (const auto& [sn, counts] : mChecker->finish()) {
        mMismatched += counts.mismatched;
        if (const auto device = mDevices.find(sn); device != mDevices.end()) {
            device->second.verified = counts.verified;
            device->second.mismatched = counts.mismatched;
        }
        if (counts.mismatched != 0)
            report("device " + printableText(sn) + ": " + std::to_string(counts.mismatched) +
                   " frames differ from the synthetic scene, the first at index " +
                   std::to_string(counts.firstBadIndex));
    }
}

bool Viewer::framesIntact() const { return mMismatched == 0; }

// The synthetic camera a device's frames are checked against: its pose in
// --verify-poses (the default pose when not there) in --verify-room-seed's
// room (the device's seed's when not given).
SceneCamera Viewer::verifyCameraFor(const std::string& sn) const {
    SceneCamera camera;
    if (const auto pose = mVerifyCameras.find(sn); pose != mVerifyCameras.end())
        camera = pose->second;
    camera.roomSeed = mOptions.verifyRoomSeed;
    return camera;
}

// A device's latest points in the room frame of --extrinsics, or as they
// came when it gives the device no placement.
std::vector<float> Viewer::placed(const std::string& sn, const DeviceView& view) const {
    std::vector<float> vertices(
        view.vertices.begin(),
        view.vertices.begin() + static_cast<std::ptrdiff_t>(view.points * kFloatsPerPoint));
    if (const auto placement = mExtrinsics.find(sn); placement != mExtrinsics.end())
        placePoints(placement->second, vertices.data(), view.points);
    return vertices;
}

bool Viewer::writePlyFiles() const {
    bool written = true;
    for (const auto& [sn, view] : mDevices) {
        const std::string path =
            (std::filesystem::path(mOptions.plyDir) / (fileNameFor(sn) + ".ply")).string();
        errno = 0;
        if (writePly(path, placed(sn, view).data(), view.points)) {
            report("wrote " + path);
        } else {
            report("cannot write " + writeFailure(path));
            written = false;
        }
    }
    return written;
}

bool Viewer::writePicture() const {
    std::vector<std::vector<float>> placedClouds;
    std::vector<SplatCloud> clouds;
    for (const auto& [sn, view] : mDevices) {
        placedClouds.push_back(placed(sn, view));
        clouds.push_back({placedClouds.back().data(), view.points});
    }
    std::string error;
    if (!writeSplatPng(mOptions.pngPath, clouds, mOptions.tint, error)) {
        report("cannot write " + mOptions.pngPath + ": " + error);
        return false;
    }
    report("wrote " + mOptions.pngPath);
    return true;
}

bool Viewer::writeSummary() const {
    const double seconds = std::chrono::duration<double>(Clock::now() - mStart).count();
    std::ostringstream text;
    text << std::fixed << std::setprecision(3);
    for (const auto& [sn, view] : mDevices)
        text << "sn=" << printableText(sn) << " frames=" << view.frames
             << " last_index=" << view.frameIndex << " points=" << view.points
             << " verified=" << view.verified << " mismatched=" << view.mismatched << "\n";
    text << "total fetches=" << mFetches << " seconds=" << seconds << " megabytes=" << mBytes / 1e6
         << "\n";
    errno = 0;
    std::ofstream out(mOptions.summaryPath, std::ios::trunc);
    out << text.str();
    out.close();
    if (out) return true;
    report("cannot write " + writeFailure(mOptions.summaryPath));
    return false;
}

bool Viewer::traceWritten() {
    if (!mTrace.is_open()) return true;
    errno = 0;
    mTrace.close();
    if (mTrace) return true;
    report("cannot write " + writeFailure(mOptions.tracePath));
    return false;
}

// Writes what the options ask for; false when any of it failed.
bool Viewer::writeOutputs() {
    if (mChecker) collectChecks();
    bool written = traceWritten();
    if (!mOptions.plyDir.empty()) written = writePlyFiles() && written;
    if (!mOptions.pngPath.empty()) written = writePicture() && written;
    if (!mOptions.summaryPath.empty()) written = writeSummary() && written;
    return written;
}

// Why an output cannot be written, or the empty string; the PLY directory is
// created.
std::string checkOutputs(const Options& options) {
    using Check = std::string (*)(const std::string&);
    const std::pair<const std::string*, Check> outputs[] = {
        {&options.plyDir, prepareOutputDirectory},
        {&options.pngPath, checkPngPath},
        {&options.summaryPath, checkOutputFile},
        {&options.tracePath, checkOutputFile}};
    for (const auto& [path, check] : outputs) {
        if (path->empty()) continue;
        if (std::string failure = check(*path); !failure.empty()) return failure;
    }
    return {};
}

// The poses of --verify-poses; false, having said why, when the file is not
// such a file or a pose is not rigid.
bool readVerifyCameras(const std::string& path, std::map<std::string, SceneCamera>& cameras) {
    std::string error;
    const std::optional<Extrinsics> poses = readExtrinsics(path, error);
    if (!poses) {
        report("cannot read the poses: " + error);
        return false;
    }
    for (const auto& [sn, placement] : *poses) {
        const std::optional<SceneCamera> camera = cameraFromPlacement(placement, error);
        if (!camera) {
            report(std::string("cannot read the poses: ")
                       .append(path)
                       .append(": SN ")
                       .append(sn)
                       .append(": ")
                       .append(error));
            return false;
        }
        cameras.emplace(sn, *camera);
    }
    return true;
}

int run(int argc, char** argv) {
    Options options;
    CLI::App app{
        "quorlane-render: fetches the latest frames of a mediator's devices.\n"
        "Status goes to standard error, the library's log lines to standard output.\n"
        "Exit status: 0 success, 1 failure (also when a checked frame differed from the\n"
        "synthetic scene or an output could not be written), 2 usage error."};
    app.name("quorlane-render");
    addServerOption(app, options.server);
    app.add_option("--bind", options.bindSN,
                   std::string("ask the mediator for the device of this SN only (") + kSNRule + ")")
        ->check([](const std::string& sn) { return checkDeviceSN(sn); });
    app.add_option("--unbind-after", options.unbindAfter, "with --bind: unbind after N fetches")
        ->needs("--bind");
    app.add_option("--fps", options.fps, "fetches per second")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 1000.0));
    app.add_option("--frames", options.frames, "stop after N fetches (0: run until stopped)")
        ->capture_default_str();
    app.add_option("--ply", options.plyDir,
                   "at the end, write each device's latest frame to DIR/SN.ply");
    app.add_option("--png", options.pngPath,
                   "at the end, draw all devices' latest frames into FILE.png, seen from the "
                   "camera: x to the right, y up");
    app.add_flag("--tint", options.tint, "with --png: give each device a colour tint of its own");
    app.add_flag("--dump", options.dump,
                 "let the library write every fetch to a text file of its own in the current "
                 "directory, about 45 bytes a point");
    addPlainOption(app, options.plain);
    addCommonOptions(app, options.log);
    app.add_option(
        "--summary", options.summaryPath,
        "at the end, write per device: sn, frames, last_index, points, verified, mismatched");
    app.add_option("--trace", options.tracePath,
                   "write a line per fetched frame and device list to FILE");
    app.add_flag("--verify", options.verify,
                 "check every new frame against the synthetic scene of the device's default seed");
    app.add_option("--verify-seed", options.verifySeed,
                   "check every new frame against the scene of this seed");
    app.add_option("--verify-poses", options.verifyPosesPath,
                   "check each device's frames as seen from its pose in this JSON file (a 4x4 "
                   "row-major matrix per SN, as --extrinsics; default pose for other SNs)")
        ->check(CLI::ExistingFile);
    app.add_option("--verify-room-seed", options.verifyRoomSeed,
                   "check frames against the room of this seed (default: each device's seed)");
    app.add_option("--timeout-ms", options.timeoutMs,
                   "give up a connect or a fetch that takes longer (0: wait for ever)")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600000));
    app.add_option("--extrinsics", options.extrinsicsPath,
                   "JSON file of a 4x4 row-major matrix (metres) per SN that places each "
                   "device's points in the room for --ply and --png");
    if (const std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;

    std::string extrinsicsError;
    std::optional<Extrinsics> extrinsics = readExtrinsics(options.extrinsicsPath, extrinsicsError);
    if (!extrinsics) {
        report("cannot read the extrinsics: " + extrinsicsError);
        return kExitFailure;
    }
    std::map<std::string, SceneCamera> verifyCameras;
    if (!readVerifyCameras(options.verifyPosesPath, verifyCameras)) return kExitFailure;
    if (const std::string failure =
            startClientProgram(checkOutputs(options), options.log, options.timeoutMs);
        !failure.empty()) {
        report("cannot write " + failure);
        return kExitFailure;
    }
    Viewer viewer(options, *parseServerAddress(options.server), std::move(*extrinsics),
                  std::move(verifyCameras));
    viewer.run();
    const bool written = viewer.writeOutputs();
    return written && viewer.framesIntact() ? kExitSuccess : kExitFailure;
}

}  // namespace

int main(int argc, char** argv) {
    return quorlane::tools::runReportingErrors("quorlane-render", run, argc, argv);
}
