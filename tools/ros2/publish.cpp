/*
 * Polls a mediator for decoded frames and writes each camera's new ones to DDS as point clouds.
 * runPublish first puts the placements on /tf_static and gives up if that fails; then
 * Publisher::run connects, fetches, reports and paces itself until stopped. fetch hands every
 * frame to publishFrame, which gets the camera's writer from topicFor and skips a frame it has
 * already handled. A failed connect, bind or fetch goes through disconnect, which sleeps out the
 * back-off before the loop tries again. Camera entries outlast a reconnect, so writers and counts
 * carry on.
 */
#include "publish.h"

#include <algorithm>
#include <chrono>
#include <iomanip>
#include <map>
#include <sstream>

#include "command_line.h"
#include "program.h"
#include "quorlane.h"
#include "render_extension.h"
#include "ros_names.h"
#include "ros_points.h"

namespace quorlane::tools::ros2 {

namespace {

using ros::PointCloud2;
using ros::TransformStamped;

// Now as a ROS time. The wire carries no capture time, so a cloud's stamp is
// when its frame was fetched.
ros::Time fetchTime() {
    // ROS stamps count from 1970, so this needs the system clock; a steady clock has no such
    // epoch.
    const auto since1970 = std::chrono::system_clock::now().time_since_epoch();
    return ros::timeFromNanoseconds(static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since1970).count()));
}

// One camera's topic and what went out on it.
struct CameraTopic {
    // Set by topicFor when the entry is made; a negative value is Cyclone's code and stays for the
    // rest of the run.
    dds_entity_t writer = 0;
    // The last frame handled, meaningful only once published or dropped is above zero.
    std::uint32_t frameIndex = 0;
    std::uint64_t published = 0;
    std::uint64_t dropped = 0;  // frames the writer refused
    RateMeter rate;
};

class Publisher {
public:
    // options.server must already parse, as the result is dereferenced unchecked. options is held
    // by reference and must outlive the publisher; bus is copied.
    Publisher(const PublishOptions& options, const BusChoice& bus, DdsBus& dds)
        : mOptions(options), mBus(bus), mDds(dds), mServer(*parseServerAddress(options.server)) {}

    bool publishPlacements(const Extrinsics& extrinsics);
    void run();

private:
    bool wanted(const std::string& sn) const;
    bool connect();
    void disconnect(const std::string& failure);
    bool fetch();
    void publishFrame(const KinectDecodedFrame& frame);
    CameraTopic* topicFor(const std::string& sn);
    void printStatus();

    const PublishOptions& mOptions;
    BusChoice mBus;
    DdsBus& mDds;
    ServerAddress mServer;
    dds_entity_t mTfWriter = 0;
    // A map's elements stay where they are when others are added, so the pointers topicFor returns
    // remain valid.
    std::map<std::string, CameraTopic> mCameras;  // by SN
    bool mConnected = false;
    Backoff mBackoff;
    RateMeter mFetchRate;
};

bool Publisher::wanted(const std::string& sn) const {
    return mOptions.bind.empty() ||
           std::find(mOptions.bind.begin(), mOptions.bind.end(), sn) != mOptions.bind.end();
}

// The placements of the cameras published, as transforms from the world
// frame, once on /tf_static, where DDS keeps them for readers that come
// later. False, having said why, when one is not rigid or the write failed.
bool Publisher::publishPlacements(const Extrinsics& extrinsics) {
    std::vector<TransformStamped> transforms;
    const ros::Time stamp = fetchTime();
    for (const auto& [sn, placement] : extrinsics) {
        // Tested before the matrix is, so a placement that is not rigid stops the program only if
        // its camera is to be published.
        if (!wanted(sn)) continue;
        const std::optional<TransformStamped> transform =
            ros::transformFromPlacement(placement, mOptions.worldFrame, ros::cameraName(sn), stamp);
        if (!transform) {
            report("cannot publish the placement of " + printableText(sn) +
                   ": its rotation is not rigid");
            return false;
        }
        transforms.push_back(*transform);
    }
    // No placements is a success, and no /tf_static writer is made.
    if (transforms.empty()) return true;
    // All transforms go out in one call: the writer keeps only its last sample, so separate writes
    // would leave a late reader with just the last transform.
    mTfWriter = mDds.tfStaticWriter();
    // An empty error stands for a usable writer; otherwise the write below is skipped and
    // Cyclone's reason is reported.
    std::string error = mTfWriter < 0 ? dds_strretcode(mTfWriter) : "";
    if (error.empty() && writeTransforms(mTfWriter, transforms, error)) {
        report("published " + std::to_string(transforms.size()) + " placements on " +
               ros::kTfStaticTopic + " from " + mOptions.worldFrame);
        return true;
    }
    report(std::string("cannot publish on ") + ros::kTfStaticTopic + ": " + error);
    return false;
}

bool Publisher::connect() {
    const std::int32_t result = connectRender(mServer, mOptions.plain);
    // Only a single SN is bound at the mediator. With several, wanted picks them out of the
    // fetched frames. A failed bind gives up the whole connection, so the next attempt starts
    // afresh.
    if (result == KINECT_OK && mOptions.bind.size() == 1)
        if (const std::int32_t bound = kinect_bind_device(PaddedSN(mOptions.bind.front()).bytes);
            bound != KINECT_OK) {
            disconnect("binding " + printableText(mOptions.bind.front()) +
                       " failed: " + resultReason(bound));
            return false;
        }
    if (result != KINECT_OK) {
        disconnect("cannot connect to " + addressText(mServer) + ": " + resultReason(result));
        return false;
    }
    mConnected = true;
    report("connected to " + addressText(mServer));
    return true;
}

// Ends the connection after a failure, says why and waits out the back-off.
void Publisher::disconnect(const std::string& failure) {
    kinect_disconnect();
    mConnected = false;
    // On a stop there is neither a message nor a wait, so the program ends promptly.
    if (stopRequested()) return;
    const std::chrono::milliseconds delay = mBackoff.next();
    report(failure + "; trying again in " + delayText(delay));
    sleepUnlessStopped(delay);
}

void Publisher::run() {
    Pacer pacer(mOptions.fps);
    Clock::time_point nextStatus = Clock::now() + std::chrono::seconds(1);
    while (!stopRequested()) {
        // disconnect has already slept, so a plain continue does not spin, and the loop condition
        // sees a stop first.
        if (!mConnected && !connect()) continue;
        if (!fetch()) continue;
        if (Clock::now() >= nextStatus) {
            printStatus();
            nextStatus = Clock::now() + std::chrono::seconds(1);
        }
        pacer.waitForNextTick();
    }
    printStatus();
    if (mConnected) kinect_disconnect();
}

// One fetch, each camera's new frame published: false when the fetch failed.
bool Publisher::fetch() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    const std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    if (result == KINECT_OK)
        for (std::uint8_t i = 0; i < count; ++i) publishFrame(frames[i]);
    // Freed only after publishing, because publishFrame reads the frames in place; a failed fetch
    // comes through here as well.
    kinect_free_devices_data(frames);
    if (result != KINECT_OK) {
        disconnect("fetch from " + addressText(mServer) + " failed: " + resultReason(result));
        return false;
    }
    // Only a successful fetch resets the back-off, so connects followed by failing fetches do not
    // restart it.
    mBackoff.reset();
    // Only the number of fetches is shown, so the byte count is left at 0.
    mFetchRate.add(0);
    return true;
}

// The camera's topic, its writer made at its first frame; null when DDS
// refused the writer (said once).
CameraTopic* Publisher::topicFor(const std::string& sn) {
    // try_emplace leaves an existing entry alone; added is true just once per SN, so the writer is
    // made and reported once.
    auto [camera, added] = mCameras.try_emplace(sn);
    if (added) {
        camera->second.writer = mDds.pointsWriter(ros::pointsTopic(sn), mBus.reliable);
        if (camera->second.writer < 0)
            report("cannot publish " + ros::pointsTopic(sn) + ": " +
                   dds_strretcode(camera->second.writer));
        else
            report("publishing " + printableText(sn) + " on " + ros::pointsTopic(sn));
    }
    // A refused writer is not tried again; that camera's frames are then passed over without
    // counting as dropped.
    return camera->second.writer < 0 ? nullptr : &camera->second;
}

void Publisher::publishFrame(const KinectDecodedFrame& frame) {
    const std::string sn = snText(frame.deviceSN);
    // Comes before topicFor, so a camera that is unwanted or has sent no vertices gets no topic.
    if (!frame.vertices || !wanted(sn)) return;
    CameraTopic* const camera = topicFor(sn);
    // A fetch can return the same frame again, told by its index. The counts guard the first
    // frame: index 0 equals the initial frameIndex, yet goes out because nothing was handled
    // before; fetched again, it is skipped.
    if (!camera ||
        (camera->published + camera->dropped != 0 && frame.frameIndex == camera->frameIndex))
        return;
    // Noted before the write, so a frame the writer refuses is dropped once and not retried.
    camera->frameIndex = frame.frameIndex;
    const PointCloud2 cloud = ros::cloudFromDecodedFrame(frame, fetchTime(), ros::cameraName(sn));
    std::string error;
    if (writeCloud(camera->writer, cloud, error)) {
        ++camera->published;
        camera->rate.add(static_cast<double>(cloud.data.size()));
    } else if (camera->dropped++ == 0) {
        // Only the camera's first drop is reported; later ones show in the status line's count.
        report("cannot write frame " + std::to_string(frame.frameIndex) + " of " +
               printableText(sn) + ": " + error);
    }
}

void Publisher::printStatus() {
    std::ostringstream line;
    line << std::fixed << std::setprecision(1) << mFetchRate.take().perSecond << " fetches/s";
    // Cameras come in order of SN; one whose writer was refused is listed too, with zero counts.
    for (auto& [sn, camera] : mCameras)
        line << " | " << ros::pointsTopic(sn) << " " << camera.rate.take().perSecond
             << " frames/s, " << camera.published << " published, " << camera.dropped << " dropped";
    report(line.str());
}

}  // namespace

int runPublish(const PublishOptions& options, const BusChoice& bus, DdsBus& dds,
               const Extrinsics& extrinsics) {
    Publisher publisher(options, bus, dds);
    // Done before the first connect, so late readers find the transforms even while the mediator
    // is away.
    if (!publisher.publishPlacements(extrinsics)) return kExitFailure;
    publisher.run();
    return kExitSuccess;
}

}  // namespace quorlane::tools::ros2
