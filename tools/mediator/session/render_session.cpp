#include "session/render_session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "program.h"
#include "socket_wait.h"

namespace quorlane::tools {

namespace {

constexpr std::uint32_t kOptionsOffered = KINECT_RENDER_NEW_FRAMES_ONLY | KINECT_RENDER_AS_SENT;

// The record whose info block is the grant: no payload follows it.
KinectDeviceFrame grantRecord(std::uint32_t granted) {
    KinectDeviceFrame grant{};
    grant.dataType = static_cast<std::uint8_t>(granted);
    std::memcpy(grant.deviceSN, KINECT_RENDER_EXTENSION_TAG, KINECT_SN_LENGTH);
    grant.frameInfo[0] = grant.dataType;
    std::memcpy(grant.frameInfo + 1, grant.deviceSN, KINECT_SN_LENGTH);
    for (std::size_t b = 0; b < sizeof(std::uint32_t); ++b)
        grant.frameInfo[1 + KINECT_SN_LENGTH + b] =
            static_cast<std::uint8_t>(KINECT_RENDER_GRANT_MARK >> (8 * b));
    return grant;
}

}  // namespace

std::uint32_t renderOptionsAsked(std::uint8_t dataType, const RawSN& sn) {
    if (sn != RawSN(KINECT_RENDER_EXTENSION_TAG, KINECT_SN_LENGTH)) return 0;
    return dataType & kOptionsOffered;
}

RenderSession::RenderSession(KinectSocketHandle socket, FrameTable& table, PeerReporter report,
                             std::uint32_t asked)
    : mSocket(socket),
      mTable(&table),
      mReport(std::move(report)),
      mGranted(asked & kOptionsOffered) {
    (void)sendAtOnce(socket);
    if ((mGranted & KINECT_RENDER_AS_SENT) != 0) mTable->countAsSentClient(true);
}

RenderSession::~RenderSession() {
    if ((mGranted & KINECT_RENDER_AS_SENT) != 0) mTable->countAsSentClient(false);
}

bool RenderSession::serveCommand() {
    std::uint8_t command = 0;
    const std::int32_t result = kinect_parse_render_cmd(&command, mSocket);
    if (result != KINECT_OK) {
        mReport(LogKind::Left, "render client left");
        return false;
    }
    switch (command) {
        case KINECT_CMD_FETCH_ALL_DEVICES:
            return sendFrames();
        case KINECT_CMD_QUERY_AVAILABLE_DEVICES:
            return sendDeviceList();
        case KINECT_CMD_BIND_DEVICE:
            return bindDevice();
        case KINECT_CMD_UNBIND_DEVICE:
            mBound.clear();
            mReport(LogKind::Command, "render client unbound its devices");
            return true;
        default:
            return ignoreUnknown(command);
    }
}

void RenderSession::serveUntilGone() {
    while (waitReadableUnlessStopped(mSocket) && serveCommand()) {
    }
}

bool RenderSession::bindDevice() {
    char sn[KINECT_SN_LENGTH] = {};
    const std::int32_t result = kinect_recv_bind_device(sn, mSocket);
    if (result != KINECT_OK) {
        mReport(LogKind::Left,
                "render client dropped: its bind request broke off: " + describeResult(result));
        return false;
    }
    if (std::find(mBound.begin(), mBound.end(), rawSN(sn)) == mBound.end())
        mBound.push_back(rawSN(sn));
    mReport(LogKind::Command, "render client bound device " + printableSN(sn));
    return true;
}

bool RenderSession::ignoreUnknown(std::uint8_t command) {
    if (++mUnknownCommands > kUnknownCommandsAllowed) {
        mReport(LogKind::Left, "render client dropped: too many unknown commands");
        return false;
    }
    mReport(LogKind::Command,
            "render client sent unknown command " + std::to_string(command) + "; ignored");
    return true;
}

// Every online device with a frame, or only those of them that the client
// bound. The frames stay pinned until the reply is sent or abandoned.
bool RenderSession::sendFrames() {
    if (mHoldMs > 0) awaitUnsentFrame();
    const PinnedFrames frames = mTable->pinLatest(
        mBound, (mGranted & KINECT_RENDER_AS_SENT) != 0 ? FrameForm::AsSent : FrameForm::Plain);
    std::vector<KinectDeviceFrame> extension;
    if (mGranted != 0) extension = extensionReply(frames);
    const std::vector<KinectDeviceFrame>& records = mGranted != 0 ? extension : frames.records();
    if (mGranted == 0) {
        mSent.clear();  // a device left out of this reply has nothing sent to remember
        for (std::size_t i = 0; i < records.size(); ++i)
            mSent[rawSN(records[i].deviceSN)] = frames.sequences()[i];
    }
    std::uint64_t bytes = 1;
    for (const KinectDeviceFrame& record : records)
        bytes += sizeof record.frameInfo + record.dataSize;
    const auto count = static_cast<std::uint8_t>(records.size());
    const std::int32_t result = kinect_send_all_devices_data(mSocket, count, records.data());
    if (result != KINECT_OK) {
        mReport(LogKind::Left,
                "render client dropped: sending frames failed: " + describeResult(result));
        return false;
    }
    mTable->countSent(bytes);
    return true;
}

std::vector<KinectDeviceFrame> RenderSession::extensionReply(const PinnedFrames& frames) {
    std::vector<KinectDeviceFrame> reply;
    if (!mGrantSent) reply.push_back(grantRecord(mGranted));
    mGrantSent = true;
    const bool newOnly = (mGranted & KINECT_RENDER_NEW_FRAMES_ONLY) != 0;
    // Only devices with a frame now are remembered: one that went offline
    // may come back in another entry, whose sequences are its own.
    std::map<RawSN, std::uint64_t> sent;
    const std::vector<KinectDeviceFrame>& records = frames.records();
    for (std::size_t i = 0; i < records.size() && reply.size() < kMaxDevices; ++i) {
        const RawSN sn = rawSN(records[i].deviceSN);
        const std::uint64_t sequence = frames.sequences()[i];
        const auto before = mSent.find(sn);
        sent[sn] = sequence;
        if (newOnly && before != mSent.end() && before->second == sequence) continue;
        reply.push_back(records[i]);
    }
    mSent = std::move(sent);
    return reply;
}

// Sleeps on the table's publish count, which costs nothing while no frame
// comes, until hasUnsentFrame(), the hold ends or a stop is requested (the
// signal ends the sleep).
void RenderSession::awaitUnsentFrame() const {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point until = Clock::now() + std::chrono::milliseconds(mHoldMs);
    for (;;) {
        const std::uint32_t seen = mTable->publishCount();
        if (hasUnsentFrame() || stopRequested()) return;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() <= 0) return;
        mTable->waitForPublish(seen, static_cast<int>(left.count()));
    }
}

bool RenderSession::hasUnsentFrame() const {
    for (const auto& [sn, sequence] : mTable->latestSequences(mBound)) {
        const auto sent = mSent.find(sn);
        if (sent == mSent.end() || sent->second != sequence) return true;
    }
    return false;
}

bool RenderSession::sendDeviceList() {
    std::string sns;
    for (const RawSN& sn : mTable->onlineDevices()) sns += sn;
    const auto count = static_cast<std::uint8_t>(sns.size() / KINECT_SN_LENGTH);
    const std::int32_t result = kinect_send_available_devices(mSocket, count, sns.data());
    if (result != KINECT_OK) {
        mReport(LogKind::Left,
                "render client dropped: sending the device list failed: " + describeResult(result));
        return false;
    }
    mTable->countSent(1 + sns.size());
    return true;
}

}  // namespace quorlane::tools
