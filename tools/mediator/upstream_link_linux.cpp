#include "upstream_fetcher_linux.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "control_channel_linux.h"
#include "library_log.h"
#include "point_encoding.h"
#include "program.h"
#include "socket_wait.h"
#include "upstream_address_linux.h"

namespace quorlane::tools {
namespace {

// How often the upstream's device list is read again.
constexpr auto kListInterval = std::chrono::seconds(1);
// How long a fetcher waits for the main process's verdict on one SN.
constexpr int kVerdictWaitMs = 2000;
// A pause after a fetch that brought no new frame, for an upstream that
// answers at once rather than holding the fetch until a frame is new.
constexpr auto kIdlePause = std::chrono::milliseconds(10);
// Bytes of a reply besides the frames: the count, then per frame its info.
constexpr std::uint64_t kReplyCountBytes = 1;
constexpr std::uint64_t kFrameInfoBytes = 21;

// The fetcher's own descriptors stay (the channel, the log file, the standard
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

void writeU32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The frame's info block as a device upload leaves it: data type, SN, size,
// frame index.
void fillFrameInfo(KinectDeviceFrame& record) {
    std::memset(record.frameInfo, 0, sizeof record.frameInfo);
    record.frameInfo[0] = record.dataType;
    std::memcpy(record.frameInfo + 1, record.deviceSN, KINECT_SN_LENGTH);
    writeU32(record.frameInfo + 1 + KINECT_SN_LENGTH, record.dataSize);
    writeU32(record.frameInfo + 5 + KINECT_SN_LENGTH, record.frameIndex);
}

class UpstreamFetcher {
public:
    explicit UpstreamFetcher(const UpstreamSetup& setup)
        : mSetup(setup), mTable(setup.parts.table),
          mName("upstream " + printableText(addressText(setup.upstream.address))) {}
    [[noreturn]] void run();

private:
    struct Relayed {
        int entry = -1;
        std::optional<std::uint32_t> lastIndex;  // of the last frame published
    };

    bool connect();
    bool bindDevices();
    void disconnect(const std::string& failure);
    bool listDevices();
    bool fetch();
    bool publish(const KinectDecodedFrame& frame, Relayed& relayed);
    void admit(const RawSN& sn);
    bool awaitVerdict(const RawSN& sn);
    void drop(const RawSN& sn);
    bool wanted(const RawSN& sn) const;
    void report(LogKind kind, const std::string& line, const RawSN& sn = RawSN()) const;

    const UpstreamSetup& mSetup;
    FrameTable& mTable;
    std::string mName;
    PeerAddress mPeer;
    Backoff mBackoff;
    bool mConnected = false;
    bool mOwnAddressTold = false;
    Clock::time_point mNextList;
    std::map<RawSN, Relayed> mRelayed;  // the SNs admitted, online here
};

void UpstreamFetcher::run() {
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
        (void)fetch();
    }
    if (mConnected) kinect_disconnect();
    _exit(0);
}

bool UpstreamFetcher::connect() {
    const ServerAddress& address = mSetup.upstream.address;
    if (isOwnAddress(address, mSetup.parts.options.listenAddress, mSetup.listenPort)) {
        if (!mOwnAddressTold)
            report(LogKind::Left, mName + " is this mediator's own listening address; refused");
        mOwnAddressTold = true;
        sleepUnlessStopped(mBackoff.next());
        return false;
    }
    const std::int32_t result = kinect_init_render(address.host.c_str(), address.port);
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
    if (!bindDevices()) return false;
    mSetup.counters.reachable.store(true);
    report(LogKind::Connected, "connected to " + mName);
    mNextList = Clock::now();
    return true;
}

bool UpstreamFetcher::bindDevices() {
    for (const std::string& sn : mSetup.upstream.boundSNs) {
        const std::int32_t result = kinect_bind_device(PaddedSN(sn).bytes);
        if (result != KINECT_OK) {
            disconnect("binding " + printableText(sn) + " at " + mName +
                       " failed: " + resultReason(result));
            return false;
        }
    }
    return true;
}

// After a failed call: every relayed device goes offline, the connection
// ends, and the back-off is waited out.
void UpstreamFetcher::disconnect(const std::string& failure) {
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
// those turned away before), the others dropped.
bool UpstreamFetcher::listDevices() {
    std::uint8_t count = 0;
    char sns[kMaxDevices * KINECT_SN_LENGTH];
    const std::int32_t result = kinect_list_available_devices(&count, sns);
    if (result != KINECT_OK) {
        disconnect("listing the devices of " + mName + " failed: " + resultReason(result));
        return false;
    }
    mNextList = Clock::now() + kListInterval;
    std::set<RawSN> listed;
    for (int i = 0; i < count; ++i) listed.insert(rawSN(sns + std::size_t{KINECT_SN_LENGTH} * i));
    std::vector<RawSN> gone;
    for (const auto& [sn, relayed] : mRelayed)
        if (listed.count(sn) == 0) gone.push_back(sn);
    for (const RawSN& sn : gone) drop(sn);
    for (const RawSN& sn : listed) {
        const auto found = mRelayed.find(sn);
        if (found != mRelayed.end()) {
            mTable.noteActivity(found->second.entry);  // still listed: still in use
        } else if (wanted(sn)) {
            admit(sn);
        }
    }
    return true;
}

bool UpstreamFetcher::wanted(const RawSN& sn) const {
    const std::vector<std::string>& bound = mSetup.upstream.boundSNs;
    return bound.empty() || std::any_of(bound.begin(), bound.end(), [&](const std::string& b) {
               return rawSN(PaddedSN(b).bytes) == sn;
           });
}

// One fetch; the new frames of admitted devices are published. An SN that
// the list did not have yet has the list read again at once.
bool UpstreamFetcher::fetch() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    const std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    if (result != KINECT_OK) {
        kinect_free_devices_data(frames);
        disconnect("fetch from " + mName + " failed: " + resultReason(result) + " (" +
                   describeResult(result) + ")");
        return false;
    }
    mBackoff.reset();
    std::uint64_t bytes = kReplyCountBytes;
    bool fresh = false;
    for (int i = 0; i < count; ++i) {
        const KinectDecodedFrame& frame = frames[i];
        bytes += kFrameInfoBytes +
                 KINECT_POINT_FRAME_SIZE(std::uint64_t{frame.vertexNum}, frame.secondaryVertexNum);
        const auto relayed = mRelayed.find(rawSN(frame.deviceSN));
        if (relayed == mRelayed.end()) {
            if (wanted(rawSN(frame.deviceSN))) mNextList = Clock::now();
            continue;
        }
        mTable.noteActivity(relayed->second.entry);
        fresh = publish(frame, relayed->second) || fresh;
    }
    kinect_free_devices_data(frames);
    mSetup.counters.bytes.fetch_add(bytes);
    if (!fresh) sleepUnlessStopped(kIdlePause);
    return true;
}

// Re-encodes a frame into a free slot of its entry and makes it the device's
// latest; a frame index published already is not published again. False
// when nothing was published.
bool UpstreamFetcher::publish(const KinectDecodedFrame& frame, Relayed& relayed) {
    if (relayed.lastIndex == frame.frameIndex) return false;
    relayed.lastIndex = frame.frameIndex;
    const std::vector<std::uint8_t> points = encodePointFrame(frame, 0.0F);
    KinectDeviceFrame* const slot = mTable.slotToFill(relayed.entry, frame.dataType);
    // Every slot pinned by replies: this frame is dropped, as a device's is.
    if (slot == nullptr || points.size() > KINECT_FRAME_CAPACITY) return false;
    std::memcpy(slot->frameBuffer, points.data(), points.size());
    slot->dataSize = static_cast<std::uint32_t>(points.size());
    slot->frameIndex = frame.frameIndex;
    fillFrameInfo(*slot);
    mTable.publish(relayed.entry, slot);
    mSetup.counters.frames.fetch_add(1);
    return true;
}

// Asks the main process for an entry for sn; on yes the device is online.
void UpstreamFetcher::admit(const RawSN& sn) {
    Hello hello;
    hello.clientType = KINECT_CLIENT_DEVICE;
    hello.sn = sn;
    hello.peer = mPeer;
    if (sendMessage(mSetup.channel, helloMessage(hello))) (void)awaitVerdict(sn);
}

// Takes verdicts until the one on sn arrives; an earlier one that came late
// is taken too. False when none came in time.
bool UpstreamFetcher::awaitVerdict(const RawSN& sn) {
    const Clock::time_point giveUpAt = Clock::now() + std::chrono::milliseconds(kVerdictWaitMs);
    std::vector<SocketWait> channel = {{static_cast<KinectSocketHandle>(mSetup.channel)}};
    while (!stopRequested() && Clock::now() < giveUpAt) {
        ControlMessage verdict{};
        const Receipt receipt = receiveMessage(mSetup.channel, &verdict);
        if (receipt == Receipt::Closed) _exit(0);  // the main process is gone
        if (receipt == Receipt::Nothing) {
            (void)waitForSockets(channel, 100);
            continue;
        }
        if (verdict.type != MessageType::Verdict) continue;
        const RawSN answered = rawSN(verdict.sn);
        if (verdict.admitted != 0) mRelayed[answered].entry = verdict.entry;
        if (answered == sn) return true;
    }
    return false;
}

// The device goes offline here, and the main process is told.
void UpstreamFetcher::drop(const RawSN& sn) {
    const auto found = mRelayed.find(sn);
    if (found == mRelayed.end()) return;
    mTable.setOnline(found->second.entry, false);
    mRelayed.erase(found);
    report(LogKind::Left, "device " + printableSN(sn.data()) + " of " + mName + " left", sn);
}

void UpstreamFetcher::report(LogKind kind, const std::string& line, const RawSN& sn) const {
    ControlMessage message = reportMessage(kind, mPeer.ip, line);
    sn.copy(message.sn, KINECT_SN_LENGTH);
    (void)sendMessage(mSetup.channel, message);
}

}  // namespace

void runUpstreamFetcher(const UpstreamSetup& setup) { UpstreamFetcher(setup).run(); }

}  // namespace quorlane::tools
