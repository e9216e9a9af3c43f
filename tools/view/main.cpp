// quorlane-view: a render client that fetches every camera's latest frame
// from the mediator and shows them live in a browser: it serves a page
// (three.js) and pushes each new frame to every browser over a WebSocket.
// Foxglove clients connect to the same port and get each camera as a ROS 2
// point cloud.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "asset_files.h"
#include "browser_hub.h"
#include "command_line.h"
#include "extrinsics.h"
#include "foxglove_cloud.h"
#include "foxglove_hub.h"
#include "frame_message.h"
#include "program.h"
#include "quorlane.h"
#include "render_extension.h"
#include "web_server.h"

namespace {

using namespace quorlane::tools;

// The member defaults double as the defaults that the help text prints, through
// capture_default_str() in run(). The ranges are enforced there by the CLI checks, not here, so
// code that reads an Options counts on those checks having passed.
struct Options {
    std::string server;
    int httpPort = 8080;
    std::string httpListen = "127.0.0.1";
    std::vector<std::string> allowHosts;
    std::string token;
    int maxConnections = 128;
    int maxConnectionsPerAddress = 24;
    int headerTimeoutMs = 3000;
    int idleMs = 5000;
    std::vector<std::string> bindSNs;
    double fps = 30;
    std::uint32_t maxPoints = 0;
    std::string extrinsicsPath;
    LogOptions log;
    int timeoutMs = 3000;
    bool plain = false;
};

// The devices' part of the status while the mediator cannot be reached.
constexpr const char* kMediatorUnreachable = "\"mediator\":false,\"online\":[]";

// The count since the Unix epoch, from the wall clock: it can jump when the system time is set, so
// intervals are measured with Clock instead.
std::uint64_t unixNanoseconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// What the viewer has seen of one camera.
struct CameraState {
    // Means something only once seen is true.
    std::uint32_t frameIndex = 0;
    std::uint32_t points = 0;
    // Needed because a camera's first frame may have index 0, which equals the default above and
    // would otherwise pass for a repeat.
    bool seen = false;
    // Fed once per published frame with the size of its browser message, so the rate counts new
    // frames, not fetches.
    RateMeter rate;
};

// Fetches from the mediator at a fixed rate and publishes each camera's new
// frames to the browsers and Foxglove clients; reconnects with a back-off
// when the mediator goes.
class CameraFeed {
public:
    // Only the server address is copied. The options, extrinsics, hubs and web server are kept by
    // reference and must outlive the feed.
    CameraFeed(const Options& options, const ServerAddress& server, const Extrinsics& extrinsics,
               BrowserHub& hub, foxglove::Hub& foxglove, WebServer& web)
        : mOptions(options),
          mServer(server),
          mExtrinsics(extrinsics),
          mHub(hub),
          mFoxglove(foxglove),
          mWeb(web) {}

    void run();

private:
    // False means the back-off delay has already been slept, or a stop was requested, so run() may
    // simply loop.
    bool connect();
    void disconnect(const std::string& failure);
    bool fetch();
    void keepCameras(const std::set<std::string>& kept);
    void publish(const KinectDecodedFrame& frame, const std::string& sn);
    bool shown(const std::string& sn) const;
    void listDevices();
    void printStatus();

    const Options& mOptions;
    ServerAddress mServer;
    const Extrinsics& mExtrinsics;
    BrowserHub& mHub;
    foxglove::Hub& mFoxglove;
    WebServer& mWeb;
    bool mConnected = false;
    // Grows with failed connects, failed binds and failed fetches alike. Only a successful fetch
    // resets it, so a mediator that accepts connections but fails each fetch is still retried more
    // and more slowly.
    Backoff mBackoff;
    std::uint64_t mFetches = 0;
    std::map<std::string, CameraState> mCameras;  // by SN, those of the latest fetch
    // The device list as last compared, so that the once-a-second query writes a log line only
    // when the list changes.
    std::string mListed;
    std::set<std::string> mOnline;  // the shown SNs of the latest device list
};

bool CameraFeed::connect() {
    const std::int32_t result = connectRender(mServer, mOptions.plain);
    if (result != KINECT_OK) {
        kinect_disconnect();
        mHub.publishStatus(kMediatorUnreachable);
        // A stop request that arrives during the attempt ends it without a failure line or a wait.
        if (stopRequested()) return false;
        const std::chrono::milliseconds delay = mBackoff.next();
        report("cannot connect to " + addressText(mServer) + ": " + resultReason(result) +
               "; trying again in " + delayText(delay));
        sleepUnlessStopped(delay);
        return false;
    }
    // The bind is made on the new connection, before mConnected is set. If it fails, disconnect()
    // ends the connection, reports the reason and waits, the same path as a failed fetch.
    if (mOptions.bindSNs.size() == 1) {
        if (const std::int32_t bound = kinect_bind_device(PaddedSN(mOptions.bindSNs[0]).bytes);
            bound != KINECT_OK) {
            disconnect("binding " + printableText(mOptions.bindSNs[0]) +
                       " failed: " + resultReason(bound));
            return false;
        }
    }
    mConnected = true;
    report("connected to " + addressText(mServer));
    // Asked for at once, so that browsers needn't wait for the next status tick to learn that the
    // mediator is back.
    listDevices();
    return true;
}

// Ends the connection, tells the browsers and sleeps the back-off delay, so callers must not wait
// again. mCameras is left as it is: a frame published before the break is not published again if
// the first fetch after the reconnect still returns it.
void CameraFeed::disconnect(const std::string& failure) {
    kinect_disconnect();
    mConnected = false;
    mHub.publishStatus(kMediatorUnreachable);
    mFoxglove.keepOnly({});
    if (stopRequested()) return;
    const std::chrono::milliseconds delay = mBackoff.next();
    report(failure + "; reconnecting in " + delayText(delay));
    sleepUnlessStopped(delay);
}

// With several --bind SNs the mediator serves every device and the viewer
// shows only those; with one the mediator is asked for that one alone.
bool CameraFeed::shown(const std::string& sn) const {
    if (mOptions.bindSNs.empty()) return true;
    for (const std::string& bound : mOptions.bindSNs)
        if (bound == sn) return true;
    return false;
}

// Tells the browsers which devices the mediator has online.
void CameraFeed::listDevices() {
    std::uint8_t count = 0;
    // The count is a uint8_t, so it can't exceed 255, and a buffer of 255 entries holds whatever
    // count comes back.
    char sns[255 * KINECT_SN_LENGTH];
    // On failure the previous list, mOnline and the browsers' status all stay. The connection is
    // not ended here; that is left to fetch().
    if (kinect_list_available_devices(&count, sns) != KINECT_OK) return;
    std::string online, listed;
    mOnline.clear();
    for (int i = 0; i < count; ++i) {
        // The SNs lie back to back, KINECT_SN_LENGTH bytes each, so entry i starts at i times that
        // length.
        const char* const sn = sns + std::size_t{KINECT_SN_LENGTH} * i;
        if (!shown(snText(sn))) continue;
        mOnline.insert(snText(sn));
        // Two lists are built side by side: online holds JSON strings for the browsers, listed
        // holds printable text for the log. For devices A and B they are "A","B" with the quotes
        // and A,B without.
        online += (online.empty() ? "" : ",") + jsonString(snText(sn));
        listed += (listed.empty() ? "" : ",") + printableSN(sn);
    }
    mHub.publishStatus("\"mediator\":true,\"online\":[" + online + "]");
    // In this mode a fetch can't show that a camera has left, so mOnline takes the place of the
    // fetched set. It must be complete by now, since cameras missing from it are forgotten.
    if (newFramesOnlyGranted()) keepCameras(mOnline);
    // mListed starts empty, so an empty first list prints nothing; "none" appears only after
    // devices had been listed before.
    if (listed != mListed)
        report("devices on offer: " + (listed.empty() ? std::string("none") : listed));
    mListed = listed;
}

// Encodes one new frame for the browsers and, if wanted, for Foxglove. It reads the library's
// frame memory, so it has to run before fetch() frees the array.
void CameraFeed::publish(const KinectDecodedFrame& frame, const std::string& sn) {
    const auto placement = mExtrinsics.find(sn);
    FrameMessageInput input;
    input.sn = sn;
    input.frameIndex = frame.frameIndex;
    input.vertices = frame.vertices;
    input.headPoints = frame.vertexNum;
    input.bodyPoints = frame.secondaryVertexNum;
    // Taken once per frame and used for both outputs, so browsers and Foxglove clients get the
    // same time. The browsers' value is in milliseconds with a fraction: 1,700,000,000,123,500,000
    // ns becomes 1,700,000,000,123.5 ms.
    const std::uint64_t fetchTimeNs = unixNanoseconds();
    input.fetchTimeMs = static_cast<double>(fetchTimeNs) / 1e6;
    input.maxPoints = mOptions.maxPoints;
    input.placement = placement == mExtrinsics.end() ? nullptr : &placement->second;
    std::vector<std::uint8_t> message = buildFrameMessage(input);
    // The size is read before the message is moved into the hub; afterwards the vector's content
    // can't be relied on.
    const double bytes = static_cast<double>(message.size());
    mHub.publishFrame(sn, std::move(message));
    // The point cloud is a second encoding of the whole frame, so it is made only when the hub
    // wants this camera.
    if (mFoxglove.wants(sn))
        mFoxglove.publishFrame(
            sn, fetchTimeNs,
            foxglove::encodeCameraCloud(frame, sn, mOptions.maxPoints, fetchTimeNs));
    CameraState& camera = mCameras[sn];
    camera.rate.add(bytes);
}

// One fetch: false when it failed and the connection was ended.
bool CameraFeed::fetch() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    const std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    if (result != KINECT_OK) {
        kinect_free_devices_data(frames);  // a fetch that fails part-way still hands over its array
        disconnect("fetch from " + addressText(mServer) + " failed: " + resultReason(result) +
                   " (" + describeResult(result) + ")");
        return false;
    }
    // The connection has now proved that it delivers data, so the next failure starts again from
    // the shortest delay.
    mBackoff.reset();
    ++mFetches;
    std::set<std::string> fetched;
    for (int i = 0; i < count; ++i) {
        const KinectDecodedFrame& frame = frames[i];
        const std::string sn = snText(frame.deviceSN);
        if (!shown(sn)) continue;
        // Recorded before the repeat check below: a camera whose frame has not changed is still
        // present and must not be forgotten by keepCameras().
        fetched.insert(sn);
        CameraState& camera = mCameras[sn];
        // Fetching can outpace a camera. If three fetches return indices 41, 41 and 42, the first
        // and third are published and the second is skipped. The test is for equality, so an index
        // that restarts at a lower number still counts as new.
        if (camera.seen && camera.frameIndex == frame.frameIndex) continue;
        camera.seen = true;
        camera.frameIndex = frame.frameIndex;
        // This is the count before any thinning by --max-points; it is shown in the status line.
        camera.points = frame.vertices ? frame.vertexNum + frame.secondaryVertexNum : 0;
        publish(frame, sn);
    }
    // Frees the memory that each frame reference and its vertices point into, so it comes after
    // the last publish().
    kinect_free_devices_data(frames);
    // A reply of only the cameras with a new frame says nothing of the
    // others: then the device list tells which cameras left (listDevices).
    if (!newFramesOnlyGranted()) keepCameras(fetched);
    return true;
}

// Forgets the cameras not in kept, here and in the browsers and Foxglove clients.
void CameraFeed::keepCameras(const std::set<std::string>& kept) {
    // erase() returns the iterator after the removed entry, so the loop advances either way and
    // never steps from an erased one. A camera that returns later starts with a fresh CameraState,
    // and its first frame is published whatever its index.
    for (auto camera = mCameras.begin(); camera != mCameras.end();)
        camera = kept.count(camera->first) != 0 ? std::next(camera) : mCameras.erase(camera);
    mHub.keepOnly(kept);
    mFoxglove.keepOnly(kept);
}

void CameraFeed::printStatus() {
    const BrowserHub::Totals totals = mHub.totals();
    std::ostringstream line;
    line << std::fixed << std::setprecision(1) << "fetch " << mFetches << ", " << totals.browsers
         << " browsers, " << totals.dropped << " frames dropped for slow browsers";
    // The map is ordered by SN, so cameras keep their relative places from line to line.
    for (auto& [sn, camera] : mCameras)
        line << " | " << printableText(sn) << " #" << camera.frameIndex << " " << camera.points
             << " points " << camera.rate.take().perSecond << " fps";
    report(line.str());
}

// One pass connects if needed, fetches once and waits for the next tick. Both continue paths skip
// the pacer because connect() and disconnect() have already slept the back-off delay, or a stop
// was requested and the loop condition ends it.
void CameraFeed::run() {
    Pacer pacer(mOptions.fps);
    Clock::time_point nextStatus = Clock::now() + std::chrono::seconds(1);
    Clock::time_point nextSummary = nextStatus;
    while (!stopRequested()) {
        // Comes before the connection check, so held-back web log lines are still summed up while
        // the mediator is away.
        if (Clock::now() >= nextSummary) {
            mWeb.summarizeLog();
            nextSummary = Clock::now() + std::chrono::seconds(1);
        }
        if (!mConnected && !connect()) continue;
        if (!fetch()) continue;
        // Reached only after a successful fetch. The next time counts from now, so after a long
        // outage there is one status line, not one for each second missed.
        if (Clock::now() >= nextStatus) {
            listDevices();
            printStatus();
            nextStatus = Clock::now() + std::chrono::seconds(1);
        }
        pacer.waitForNextTick();
    }
    // If the connection was lost, disconnect() or connect() has already closed it.
    if (mConnected) kinect_disconnect();
}

// The empty string when text can be the token (it goes into URLs and a
// cookie as it is), else why not.
std::string checkToken(const std::string& token) {
    // The cast matters because isalnum() is undefined for negative values, which a plain char
    // above 127 can have.
    const bool plain = std::all_of(token.begin(), token.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~", c) != nullptr;
    });
    // Lengths 8 and 128 pass, 7 and 129 do not. An empty text fails too, and since an empty token
    // in Options means that none is asked for, it can't be set that way by accident.
    if (token.size() < 8 || token.size() > 128 || !plain)
        return "wants 8 to 128 letters, digits and -._~";
    return {};
}

// Where the page is, and who can see it; the token itself is never printed.
std::string servingLine(const Options& options, int port) {
    std::string line =
        "serving the page at http://" + options.httpListen + ":" + std::to_string(port) + "/";
    if (!options.token.empty()) line += " (open it with ?token= and the token given)";
    return line + exposureNote(options.httpListen, !options.token.empty());
}

// Follows Linux's link to the running executable, so the result does not depend on the working
// directory. If the link can't be read, the path is empty and nothing is thrown.
std::filesystem::path programDir() {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
}

// Checks the options, the extrinsics and the page's files before it opens the port, so a bad setup
// ends with an error instead of a server that can't work. Then it runs the feed on this thread
// until a stop is requested, which counts as success.
int run(int argc, char** argv) {
    Options options;
    CLI::App app{
        "quorlane-view: shows the latest frames of a mediator's devices live in a browser.\n"
        "Status goes to standard error, the library's log lines to standard output.\n"
        "Exit status: 0 success, 1 failure, 2 usage error."};
    app.name("quorlane-view");
    addServerOption(app, options.server);
    app.add_option("--http-port", options.httpPort, "the page's HTTP port (0: any free port)")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--http-listen", options.httpListen,
                   "the IPv4 address to serve the page on (0.0.0.0: every address)")
        ->capture_default_str()
        ->check(CLI::ValidIPV4);
    app.add_option("--allow-host", options.allowHosts,
                   "also serve requests whose Host is NAME or NAME:PORT (repeatable)");
    app.add_option("--token", options.token,
                   "serve only requests that show this token: open the page with ?token=TOKEN "
                   "(8 to 128 letters, digits and -._~)")
        ->check([](const std::string& token) { return checkToken(token); });
    app.add_option("--max-connections", options.maxConnections,
                   "connections served at once, in all")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    app.add_option("--max-connections-per-address", options.maxConnectionsPerAddress,
                   "connections served at once from one address")
        ->capture_default_str()
        ->check(CLI::Range(1, 1000));
    app.add_option("--header-timeout-ms", options.headerTimeoutMs,
                   "deadline on a request's whole header")
        ->capture_default_str()
        ->check(CLI::Range(100, 600000));
    app.add_option("--idle-ms", options.idleMs,
                   "drop a page that sent nothing (no acknowledgement) for this long")
        ->capture_default_str()
        ->check(CLI::Range(500, 600000));
    app.add_option("--bind", options.bindSNs,
                   std::string("show only the devices of these SNs (") + kSNRule + ")")
        ->check([](const std::string& sn) { return checkDeviceSN(sn); });
    app.add_option("--fps", options.fps, "fetches per second")
        ->capture_default_str()
        ->check(CLI::Range(0.1, 1000.0));
    app.add_option("--max-points", options.maxPoints,
                   "send at most N points of each frame, every k-th of the whole scan (0: all)")
        ->capture_default_str();
    app.add_option("--extrinsics", options.extrinsicsPath,
                   "JSON file of a 4x4 row-major matrix (metres) per SN that places each "
                   "camera in the room");
    addPlainOption(app, options.plain);
    addCommonOptions(app, options.log);
    app.add_option("--timeout-ms", options.timeoutMs,
                   "give up a connect or a fetch that takes longer (0: wait for ever)")
        ->capture_default_str()
        ->check(CLI::Range(0, 3600000));
    // A value here means the program is to end now with that status.
    if (const std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;

    std::string extrinsicsError;
    // Lives until run() returns, since the feed keeps a reference to it.
    std::optional<Extrinsics> extrinsics = readExtrinsics(options.extrinsicsPath, extrinsicsError);
    if (!extrinsics) {
        report("cannot read the extrinsics: " + extrinsicsError);
        return kExitFailure;
    }
    const std::optional<std::filesystem::path> assets = findAssetRoot(programDir());
    if (!assets) {
        report("cannot find the page's files (view-web) beside the program or in its share folder");
        return kExitFailure;
    }
    if (const std::string failure = startClientProgram("", options.log, options.timeoutMs);
        !failure.empty()) {
        report("cannot write " + failure);
        return kExitFailure;
    }
    for (const std::string& sn : foxglove::unplacedSNs(*extrinsics))
        report("the placement of " + printableText(sn) +
               " is not rigid: Foxglove clients get the camera at the world's origin");
    // The order of these declarations matters. Locals are destroyed in reverse, so the server
    // stops civetweb, whose callbacks use both hubs, while the hubs still exist.
    BrowserHub hub;
    foxglove::Hub foxgloveHub(*extrinsics);
    WebServer server(hub, foxgloveHub,
                     {options.httpListen, options.httpPort, *assets, options.allowHosts,
                      options.token, options.maxConnections, options.maxConnectionsPerAddress,
                      options.headerTimeoutMs, options.idleMs});
    if (const std::string failure = server.start(); !failure.empty()) {
        report(failure);
        return kExitFailure;
    }
    // The port comes from the server, not from the options: with --http-port 0 the system picks
    // it, and it is known only after start().
    report(servingLine(options, server.port()));
    CameraFeed feed(options, *parseServerAddress(options.server), *extrinsics, hub, foxgloveHub,
                    server);
    feed.run();
    return kExitSuccess;
}

}  // namespace

int main(int argc, char** argv) {
    return quorlane::tools::runReportingErrors("quorlane-view", run, argc, argv);
}
