/*
 * Keeps the advertised channels, the camera transforms and the connected sessions consistent under
 * one mutex. The fetch side changes the camera set and publishes payloads, while client texts are
 * parsed and turned into subscriptions on a session. Payloads are shared between sessions and only
 * queued here, since each session writes on its own thread. The hub's lock is taken before a
 * session's lock, and that order must be kept.
 */
#include "foxglove_hub.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "ros_cdr.h"
#include "ros_names.h"
#include "ros_points.h"

namespace quorlane::tools::foxglove {
namespace {

// Camera ids start one above this, so none can collide with it.
constexpr std::uint32_t kTransformsChannel = 1;

std::uint64_t nowNs() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

std::optional<ros::TransformStamped> transformOf(const Placement& placement,
                                                 const std::string& sn) {
    // The stamp stays empty here because publishTransforms sets it on each message. No value means
    // the placement cannot be carried by a transform.
    return ros::transformFromPlacement(placement, ros::kWorldFrame, ros::cameraName(sn), {});
}

Placement identityPlacement() {
    Placement placement;
    placement.rows = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    return placement;
}

Channel cameraChannel(std::uint32_t id, const std::string& sn) {
    return {id, ros::pointsTopic(sn), ros::kPointCloud2Type, ros::kPointCloud2Definition};
}

}  // namespace

// Applies the same test as the constructor, so the result is exactly the set of SNs left out of
// mPlaced.
std::vector<std::string> unplacedSNs(const Extrinsics& extrinsics) {
    std::vector<std::string> sns;
    for (const auto& [sn, placement] : extrinsics)
        if (!transformOf(placement, sn)) sns.push_back(sn);
    return sns;
}

Hub::Hub(const Extrinsics& extrinsics) : mNextChannel(kTransformsChannel + 1) {
    for (const auto& [sn, placement] : extrinsics)
        if (const auto transform = transformOf(placement, sn)) mPlaced.emplace(sn, *transform);
    // Publishing before anyone can join gives mTransforms a non-null payload, which the first
    // subscriber to the transforms is handed and its session dereferences. No lock is needed while
    // the object is still being built.
    publishTransforms(nowNs());
}

// Reads mCameras without locking; join() calls it with mMutex held.
std::vector<Channel> Hub::channels() const {
    std::vector<Channel> list{
        {kTransformsChannel, ros::kTfStaticTopic, ros::kTfMessageType, ros::kTfMessageDefinition}};
    for (const auto& [sn, id] : mCameras) list.push_back(cameraChannel(id, sn));
    return list;
}

std::shared_ptr<Session> Hub::join(BrowserChannel::Writer writer) {
    auto session = std::make_shared<Session>(std::move(writer));
    // Queuing the channel list and entering the session in mSessions happen under one lock.
    // Otherwise a keepOnly() in between could change the cameras without this client being told.
    const std::lock_guard<std::mutex> lock(mMutex);
    session->sendText(serverInfoText("quorlane-view"));
    session->sendText(advertiseText(channels()));
    mSessions.insert(session);
    return session;
}

void Hub::leave(const std::shared_ptr<Session>& session) {
    const std::lock_guard<std::mutex> lock(mMutex);
    // Drops only the hub's reference. The caller still holds its own, so the session's destructor,
    // which waits for a write in progress, does not run under mMutex.
    mSessions.erase(session);
}

// Runs under the lock taken in received(), so a channel found advertised cannot be withdrawn
// before the subscription is stored.
void Hub::subscribe(Session& session, const Subscription& subscription) {
    const bool advertised = subscription.channelId == kTransformsChannel ||
                            std::any_of(mCameras.begin(), mCameras.end(), [&](const auto& camera) {
                                return camera.second == subscription.channelId;
                            });
    if (!advertised) {
        session.sendStatus(
            statusText(StatusLevel::Warning,
                       "channel " + std::to_string(subscription.channelId) + " is not advertised"));
        return;
    }
    if (!session.subscribe(subscription)) {
        session.sendStatus(
            statusText(StatusLevel::Warning,
                       "subscription " + std::to_string(subscription.id) + " is in use already"));
        return;
    }
    // Transforms are published only when they change, so a new subscriber could otherwise wait
    // indefinitely. The offer goes by channel: if subscriptions 5 and 6 of one session are both on
    // it, adding 6 offers the message to 5 again.
    if (subscription.channelId == kTransformsChannel)
        session.offer(kTransformsChannel, mTransforms.payload, mTransforms.receiveTimeNs);
}

void Hub::received(const std::shared_ptr<Session>& session, const std::string& text) {
    // Parsed before locking, so a long client text does not hold up the publishing of frames.
    const ClientRequest request = parseClientRequest(text);
    const std::lock_guard<std::mutex> lock(mMutex);
    switch (request.kind) {
        case ClientRequest::Kind::Subscribe:
            for (const Subscription& subscription : request.subscriptions)
                subscribe(*session, subscription);
            return;
        case ClientRequest::Kind::Unsubscribe:
            for (const std::uint32_t id : request.unsubscribeIds)
                if (!session->unsubscribe(id))
                    session->sendStatus(
                        statusText(StatusLevel::Warning, "no subscription " + std::to_string(id)));
            return;
        case ClientRequest::Kind::Unsupported:
        case ClientRequest::Kind::Invalid:
            session->sendStatus(statusText(StatusLevel::Warning, request.problem));
            return;
    }
}

// The transforms of every placed camera, and the default place of each camera
// online without one; to the clients subscribed, and kept for those to come.
void Hub::publishTransforms(std::uint64_t timeNs) {
    // Callers other than the constructor must hold mMutex, as mCameras and mSessions are read
    // here.
    const ros::Time stamp = ros::timeFromNanoseconds(timeNs);
    std::vector<ros::TransformStamped> transforms;
    for (auto [sn, transform] : mPlaced) {
        // The loop variable is a copy, so mPlaced keeps its unstamped transforms.
        transform.stamp = stamp;
        transforms.push_back(transform);
    }
    for (const auto& [sn, id] : mCameras) {
        if (mPlaced.count(sn) != 0) continue;
        // Dereferenced unchecked, which relies on the identity placement being rigid.
        ros::TransformStamped transform = *transformOf(identityPlacement(), sn);
        transform.stamp = stamp;
        transforms.push_back(transform);
    }
    // A new buffer is made each time and the old one is never altered, because a sender may still
    // be reading it outside any lock.
    mTransforms.payload =
        std::make_shared<const std::vector<std::uint8_t>>(ros::encodeTfMessage(transforms));
    mTransforms.receiveTimeNs = timeNs;
    for (const auto& session : mSessions)
        session->offer(kTransformsChannel, mTransforms.payload, timeNs);
}

// Compares the advertised cameras with the wanted ones. With A on channel 2, B on 3 and the list
// B, C, channel 2 is withdrawn, B keeps 3 and C gets 4. Should A return later it gets 5, so a late
// request for channel 2 cannot reach another camera.
void Hub::keepOnly(const std::set<std::string>& sns) {
    const std::lock_guard<std::mutex> lock(mMutex);
    std::vector<std::uint32_t> gone;
    bool unplacedChanged = false;
    for (auto camera = mCameras.begin(); camera != mCameras.end();) {
        if (sns.count(camera->first) != 0) {
            ++camera;
            continue;
        }
        gone.push_back(camera->second);
        // Placed cameras are in the transforms message whether online or not, so only one without
        // a placement changes its content.
        unplacedChanged |= mPlaced.count(camera->first) == 0;
        camera = mCameras.erase(camera);
    }
    std::vector<Channel> added;
    for (const std::string& sn : sns) {
        if (mCameras.count(sn) != 0) continue;
        mCameras.emplace(sn, mNextChannel);
        added.push_back(cameraChannel(mNextChannel++, sn));
        unplacedChanged |= mPlaced.count(sn) == 0;
    }
    for (const auto& session : mSessions) {
        // Pending frames are dropped before the unadvertise text is queued, so no frame of a
        // withdrawn channel begins after that text.
        for (const std::uint32_t id : gone) session->forgetChannel(id);
        if (!gone.empty()) session->sendText(unadvertiseText(gone));
        if (!added.empty()) session->sendText(advertiseText(added));
    }
    if (unplacedChanged) publishTransforms(nowNs());
}

bool Hub::wants(const std::string& sn) const {
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto camera = mCameras.find(sn);
    if (camera == mCameras.end()) return false;
    return std::any_of(mSessions.begin(), mSessions.end(),
                       [&](const auto& session) { return session->subscribed(camera->second); });
}

void Hub::publishFrame(const std::string& sn, std::uint64_t receiveTimeNs,
                       std::vector<std::uint8_t> cloud) {
    const auto payload = std::make_shared<const std::vector<std::uint8_t>>(std::move(cloud));
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto camera = mCameras.find(sn);
    // The camera may have gone while its frame was being encoded, after wants() said yes; such a
    // frame is discarded.
    if (camera == mCameras.end()) return;
    for (const auto& session : mSessions) session->offer(camera->second, payload, receiveTimeNs);
}

std::size_t Hub::clients() const {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mSessions.size();
}

}  // namespace quorlane::tools::foxglove
