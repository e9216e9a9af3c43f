// Every Foxglove client connected to the viewer, and the channels they are
// offered: per camera its point cloud, "/quorlane/<name>/points"
// (sensor_msgs/msg/PointCloud2 in the camera's optical frame), and
// "/tf_static" (tf2_msgs/msg/TFMessage) with a transform from the world frame
// to each camera. A camera is advertised when it comes and unadvertised when
// it goes; a channel id is never used twice. A client that subscribes to
// "/tf_static" gets its latest message at once, to a camera the camera's next
// frame; then each new one. The fetch loop
// encodes a camera's frame only while some client is subscribed to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "extrinsics.h"
#include "foxglove_session.h"
#include "ros_messages.h"

namespace quorlane::tools::foxglove {

class Hub {
public:
    // A camera without a rigid placement in extrinsics stands at the world's
    // origin, upright, looking along the world's y axis.
    explicit Hub(const Extrinsics& extrinsics);

    // A client joined: it is sent serverInfo and the channels. Keep the
    // session until leave().
    std::shared_ptr<Session> join(BrowserChannel::Writer writer);
    void leave(const std::shared_ptr<Session>& session);
    // A text message of the client.
    void received(const std::shared_ptr<Session>& session, const std::string& text);

    // Advertises the cameras listed that are not yet, and unadvertises the
    // others.
    void keepOnly(const std::set<std::string>& sns);
    // Whether a client is subscribed to the camera's points.
    bool wants(const std::string& sn) const;
    // A camera's encoded PointCloud2, received at receiveTimeNs.
    void publishFrame(const std::string& sn, std::uint64_t receiveTimeNs,
                      std::vector<std::uint8_t> cloud);

    std::size_t clients() const;

private:
    struct Transforms {
        Session::Payload payload;
        std::uint64_t receiveTimeNs = 0;
    };

    void subscribe(Session& session, const Subscription& subscription);
    void publishTransforms(std::uint64_t timeNs);
    std::vector<Channel> channels() const;

    mutable std::mutex mMutex;
    std::set<std::shared_ptr<Session>> mSessions;
    std::map<std::string, ros::TransformStamped> mPlaced;  // by SN, from the extrinsics
    std::map<std::string, std::uint32_t> mCameras;         // channel id by SN
    Transforms mTransforms;                                // the latest
    std::uint32_t mNextChannel;
};

// The SNs of the extrinsics whose placement is not rigid: a transform
// cannot carry it, so those cameras get the default place.
std::vector<std::string> unplacedSNs(const Extrinsics& extrinsics);

}  // namespace quorlane::tools::foxglove
