#include "upstream/linux/upstream_link.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "child_process.h"
#include "library_log.h"
#include "program.h"
#include "relay/linux/control_channel.h"
#include "render_extension.h"
#include "socket_wait.h"
#include "upstream/linux/upstream_address.h"
#include "upstream/linux/upstream_device_fetcher.h"

namespace quorlane::tools {
namespace {

// How often the upstream's device list is read again.
constexpr auto kListInterval = std::chrono::seconds(1);
// How often device fetchers that ended are looked for between two lists.
constexpr auto kTurn = std::chrono::milliseconds(50);
// How long the link waits for the main process's verdicts on the SNs it asked for.
constexpr int kVerdictWaitMs = 2000;
// A fetcher that ran this long was healthy: the fetchers' back-off starts
// again from its shortest step when it ends.
constexpr auto kHealthyRun = std::chrono::seconds(5);
// A pause after a reply of new frames only that brought none, for an
// upstream that answers at once (--hold-ms 0).
constexpr auto kIdlePause = std::chrono::milliseconds(10);

// The link's own descriptors stay (the channel, the log file, the standard
// streams); every other one, inherited from the main process, goes.
void keepOnlyChannel(int channel) {
    std::vector<int> keep = {channel};
    if (std::FILE* const log = libraryLogStream(); log != nullptr && fileno(log) > STDERR_FILENO)
        keep.push_back(fileno(log));
    std::sort(keep.begin(), keep.end());
    unsigned from = STDERR_FILENO + 1;
    for (const int fd : keep) {
        const auto last = static_cast<unsigned>(fd);
        if (last > from) (void)close_range(from, last - 1, 0);
        from = last + 1;
    }
    (void)close_range(from, ~0U, 0);
}

class UpstreamLink {
public:
    explicit UpstreamLink(const UpstreamSetup& setup)
        : mSetup(setup), mName("upstream " + printableText(addressText(setup.upstream.address))) {}
    [[noreturn]] void run();

private:
    struct Relayed {
        int entry = -1;
        pid_t fetcher = -1;  // none when the link's own connection fetches
        Clock::time_point startedAt;
        std::optional<std::uint32_t> lastIndex;  // published by the link's own fetches
    };

    bool connect();
    bool learnGrant();
    bool fetchRelayed();
    void disconnect(const std::string& failure);
    bool listDevices();
    bool wanted(const RawSN& sn) const;
    void admit(const std::vector<RawSN>& sns);
    void awaitVerdicts(std::set<RawSN> asked);
    void readChannel();
    std::optional<RawSN> take(const ControlMessage& message);
    void startFetcher(const RawSN& sn, int entry);
    void reapFetchers();
    void fetcherEnded(Clock::time_point startedAt);
    void drop(RawSN sn);  // a copy: callers pass keys of the map it erases from
    void report(LogKind kind, const std::string& line, const RawSN& sn = RawSN()) const;

    const UpstreamSetup& mSetup;
    std::string mName;
    PeerAddress mPeer;
    Backoff mBackoff;
    // Fetchers that end soon after their start make the link wait before it
    // starts any new one, so that an upstream that fails them never gets a
    // storm of connections.
    Backoff mFetcherBackoff;
    Clock::time_point mFetchersFrom;
    bool mConnected = false;
    // The upstream granted replies of new frames only: the link's own
    // connection fetches every relayed device, and no fetcher runs.
    bool mFetchesItself = false;
    bool mOwnAddressTold = false;
    Clock::time_point mNextList;
    std::map<RawSN, Relayed> mRelayed;  // the SNs admitted, online here
};

void UpstreamLink::run() {
    // The connection object copied from the main process holds its listening
    // socket: this process's copy of the descriptor closes, the main
    // process's stays open.
    kinect_disconnect();
    keepOnlyChannel(mSetup.channel);
    endBlockedCallsOnStop();
    kinect_set_timeouts(mSetup.parts.options.timeoutMs, mSetup.parts.options.timeoutMs);
    while (!stopRequested()) {
        if (!mConnected && !connect()) continue;
        if (Clock::now() >= mNextList && !listDevices()) continue;
        if (mFetchesItself && !fetchRelayed()) continue;
        reapFetchers();
        // A fetch of the link's own is held by the upstream until a frame is
        // new: it paces the turn instead.
        std::vector<SocketWait> channel = {{static_cast<KinectSocketHandle>(mSetup.channel)}};
        const auto turn = std::chrono::duration_cast<std::chrono::milliseconds>(kTurn);
        if (waitForSockets(channel, mFetchesItself ? 0 : static_cast<int>(turn.count())) > 0)
            readChannel();
    }
    while (!mRelayed.empty()) drop(mRelayed.begin()->first);
    if (mConnected) kinect_disconnect();
    _exit(0);
}

bool UpstreamLink::connect() {
    const ServerAddress& address = mSetup.upstream.address;
    if (isOwnAddress(address, mSetup.parts.options.listenAddress, mSetup.listenPort)) {
        if (!mOwnAddressTold)
            report(LogKind::Left, mName + " is this mediator's own listening address; refused");
        mOwnAddressTold = true;
        sleepUnlessStopped(mBackoff.next());
        return false;
    }
    const std::int32_t result = connectRender(address, false);
    if (result != KINECT_OK) {
        kinect_disconnect();
        const std::chrono::milliseconds delay = mBackoff.next();
        if (!stopRequested())
            report(LogKind::Left, "cannot connect to " + mName + ": " + resultReason(result) +
                                      "; trying again in " + delayText(delay));
        sleepUnlessStopped(delay);
        return false;
    }
    mConnected = true;
    (void)peerIPv4(findConnectedSocket(), &mPeer.ip, &mPeer.port);
    if (!learnGrant()) return false;
    mSetup.counters.reachable.store(true);
    report(LogKind::Connected, "connected to " + mName);
    mNextList = Clock::now();
    return true;
}

// The first fetch tells whether the upstream granted replies of new frames
// only; its frames are for no relayed device yet. False when it failed and
// the connection was ended.
bool UpstreamLink::learnGrant() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    const std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    kinect_free_devices_data(frames);
    if (result != KINECT_OK) {
        disconnect("fetching from " + mName + " failed: " + resultReason(result));
        return false;
    }
    mFetchesItself = newFramesOnlyGranted();
    return true;
}

// One fetch of every device with a new frame; those relayed are published.
// Every relayed device is active while the fetches succeed, as it is for a
// fetcher, whose held fetch brings its frame again when it sent no new one.
// False when it failed and the connection was ended.
bool UpstreamLink::fetchRelayed() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    const std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    if (result != KINECT_OK) {
        kinect_free_devices_data(frames);
        disconnect("fetching from " + mName + " failed: " + resultReason(result));
        return false;
    }
    for (const auto& [sn, relayed] : mRelayed) mSetup.parts.table.noteActivity(relayed.entry);
    bool fresh = false;
    for (int i = 0; i < count; ++i) {
        const KinectDecodedFrame& frame = frames[i];
        const auto relayed = mRelayed.find(rawSN(frame.deviceSN));
        if (relayed == mRelayed.end()) continue;
        // A frame index published already is not published again.
        if (relayed->second.lastIndex == frame.frameIndex) continue;
        relayed->second.lastIndex = frame.frameIndex;
        fresh = publishRelayedFrame(mSetup.parts.table, relayed->second.entry, frame,
                                    mSetup.counters) ||
                fresh;
    }
    mSetup.counters.bytes.fetch_add(replyBytes(frames, count));
    kinect_free_devices_data(frames);
    if (!fresh) sleepUnlessStopped(kIdlePause);
    return true;
}

// After a failed call: every relayed device goes offline, the connection
// ends, and the back-off is waited out.
void UpstreamLink::disconnect(const std::string& failure) {
    while (!mRelayed.empty()) drop(mRelayed.begin()->first);
    kinect_disconnect();
    mConnected = false;
    mSetup.counters.reachable.store(false);
    if (stopRequested()) return;
    const std::chrono::milliseconds delay = mBackoff.next();
    report(LogKind::Left, failure + "; reconnecting in " + delayText(delay));
    sleepUnlessStopped(delay);
}

// The upstream's devices: those listed and wanted are admitted (again, for
// those turned away before or whose fetcher ended), the others dropped.
bool UpstreamLink::listDevices() {
    std::uint8_t count = 0;
    char sns[kMaxDevices * KINECT_SN_LENGTH];
    const std::int32_t result = kinect_list_available_devices(&count, sns);
    if (result != KINECT_OK) {
        disconnect("listing the devices of " + mName + " failed: " + resultReason(result));
        return false;
    }
    mBackoff.reset();
    mNextList = Clock::now() + kListInterval;
    std::set<RawSN> listed;
    for (int i = 0; i < count; ++i) listed.insert(rawSN(sns + std::size_t{KINECT_SN_LENGTH} * i));
    std::vector<RawSN> gone;
    for (const auto& [sn, relayed] : mRelayed)
        if (listed.count(sn) == 0) gone.push_back(sn);
    for (const RawSN& sn : gone) drop(sn);
    if (Clock::now() < mFetchersFrom) return true;
    std::vector<RawSN> newcomers;
    for (const RawSN& sn : listed) {
        if (mRelayed.count(sn) == 0 && wanted(sn)) newcomers.push_back(sn);
    }
    admit(newcomers);
    return true;
}

bool UpstreamLink::wanted(const RawSN& sn) const {
    const std::vector<std::string>& bound = mSetup.upstream.boundSNs;
    return bound.empty() || std::any_of(bound.begin(), bound.end(), [&](const std::string& b) {
               return rawSN(PaddedSN(b).bytes) == sn;
           });
}

// Asks the main process for an entry for each SN, all at once, so that the
// main process answers them in one turn.
void UpstreamLink::admit(const std::vector<RawSN>& sns) {
    std::set<RawSN> asked;
    for (const RawSN& sn : sns) {
        Hello hello;
        hello.clientType = KINECT_CLIENT_DEVICE;
        hello.sn = sn;
        hello.peer = mPeer;
        if (sendMessage(mSetup.channel, helloMessage(hello))) asked.insert(sn);
    }
    awaitVerdicts(std::move(asked));
}

// Takes verdicts until every SN asked for has one or the wait is over (those
// left are asked again at the next list); one that came late for an earlier
// ask is taken too. An admitted device is online from here on, with a
// fetcher of its own.
void UpstreamLink::awaitVerdicts(std::set<RawSN> asked) {
    const Clock::time_point giveUpAt = Clock::now() + std::chrono::milliseconds(kVerdictWaitMs);
    std::vector<SocketWait> channel = {{static_cast<KinectSocketHandle>(mSetup.channel)}};
    while (!asked.empty() && !stopRequested() && Clock::now() < giveUpAt) {
        ControlMessage verdict{};
        const Receipt receipt = receiveMessage(mSetup.channel, &verdict);
        if (receipt == Receipt::Closed) _exit(0);  // the main process is gone
        if (receipt == Receipt::Nothing) {
            (void)waitForSockets(channel, 100);
            continue;
        }
        if (const std::optional<RawSN> answered = take(verdict)) asked.erase(*answered);
    }
}

// The main process's messages waiting now.
void UpstreamLink::readChannel() {
    ControlMessage message{};
    for (;;) {
        const Receipt receipt = receiveMessage(mSetup.channel, &message);
        if (receipt == Receipt::Closed) _exit(0);  // the main process is gone
        if (receipt == Receipt::Nothing) return;
        (void)take(message);
    }
}

// A verdict starts the fetcher of a device admitted (one that came late for
// an earlier ask too); a device that gives way to a local one is dropped.
// The SN that a verdict answers.
std::optional<RawSN> UpstreamLink::take(const ControlMessage& message) {
    const RawSN sn = rawSN(message.sn);
    if (message.type == MessageType::GiveWay) drop(sn);
    if (message.type != MessageType::Verdict) return std::nullopt;
    if (message.admitted != 0 && mRelayed.count(sn) == 0) startFetcher(sn, message.entry);
    return sn;
}

void UpstreamLink::startFetcher(const RawSN& sn, int entry) {
    mRelayed[sn].entry = entry;
    mRelayed[sn].startedAt = Clock::now();
    if (mFetchesItself) return;
    // Killed with the link at once: once the link is gone the main process
    // may give the entry to another SN.
    const pid_t pid = forkChild(SIGKILL);
    if (pid == 0) {
        (void)close(mSetup.channel);
        runDeviceFetcher({mSetup.upstream.address, sn, entry, mSetup.parts.options.timeoutMs,
                          mSetup.parts.table, mSetup.counters});
    }
    if (pid < 0) {
        report(LogKind::Left,
               "cannot start a process for device " + printableSN(sn.data()) + " of " + mName);
        drop(sn);
        return;
    }
    mRelayed[sn].fetcher = pid;
}

// A device whose fetcher ended is dropped; the next list admits it again
// while the upstream still lists it.
void UpstreamLink::reapFetchers() {
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0) return;
        for (auto& [sn, relayed] : mRelayed) {
            if (relayed.fetcher != pid) continue;
            relayed.fetcher = -1;
            fetcherEnded(relayed.startedAt);
            drop(sn);
            break;
        }
    }
}

// No fetcher starts before the back-off has passed, which grows with every
// fetcher that ended early.
void UpstreamLink::fetcherEnded(Clock::time_point startedAt) {
    const Clock::time_point now = Clock::now();
    if (now - startedAt >= kHealthyRun) mFetcherBackoff.reset();
    mFetchersFrom = std::max(mFetchersFrom, now + mFetcherBackoff.next());
}

// The device's fetcher is ended and waited for, then the device goes offline
// here, and the main process is told.
void UpstreamLink::drop(RawSN sn) {
    const auto found = mRelayed.find(sn);
    if (found == mRelayed.end()) return;
    if (found->second.fetcher > 0) {
        // It may be killed at any point: a slot it was filling is not the
        // latest, and it pins none.
        (void)kill(found->second.fetcher, SIGKILL);
        (void)waitpid(found->second.fetcher, nullptr, 0);
    }
    mSetup.parts.table.setOnline(found->second.entry, false);
    mRelayed.erase(found);
    report(LogKind::Left, "device " + printableSN(sn.data()) + " of " + mName + " left", sn);
}

void UpstreamLink::report(LogKind kind, const std::string& line, const RawSN& sn) const {
    ControlMessage message = reportMessage(kind, mPeer.ip, line);
    sn.copy(message.sn, KINECT_SN_LENGTH);
    (void)sendMessage(mSetup.channel, message);
}

}  // namespace

void runUpstreamLink(const UpstreamSetup& setup) { UpstreamLink(setup).run(); }

}  // namespace quorlane::tools
