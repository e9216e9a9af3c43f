/*
 * Turns a recorded point frame into a pair of CDR messages, a layout and a cloud, and back into
 * the same bytes. On the way out the frame's two counts are checked against its size, the head and
 * body points are joined into one array for the cloud, and every other byte goes into the layout.
 * On the way back the layout's head count splits the cloud's points again. A frame that does not
 * parse as points travels whole in the layout, beside an empty cloud. The rest maps form names to
 * values and builds the transforms message from the extrinsics; no function keeps state between
 * calls.
 */
#include "ros2_form.h"

#include <cstring>
#include <vector>

#include "extrinsics.h"
#include "ros_cdr.h"
#include "ros_names.h"
#include "ros_points.h"

namespace quorlane::recording {

namespace ros = tools::ros;

namespace {

// The head and body counts of a well-formed point frame.
struct Runs {
    std::uint32_t head = 0;
    std::uint32_t body = 0;
    std::size_t bodyAt = 0;     // where the body run's head starts
    std::size_t pointsEnd = 0;  // where the last point ends
};

// Bytes past the last point are allowed and kept by ros2Frame; a count that reaches past the data
// gives nothing.
std::optional<Runs> pointRuns(const std::uint8_t* data, std::size_t size) {
    if (size < KINECT_POINT_FRAME_MIN_SIZE) return std::nullopt;
    Runs runs;
    std::memcpy(&runs.head, data, 4);
    // The counts come from the data, so the sums are made in 64 bits: in 32 bits a huge count
    // could wrap to a small offset and pass the size checks.
    const std::uint64_t bodyAt =
        KINECT_HEAD_POINTS_OFFSET + std::uint64_t{KINECT_POINT_SIZE} * runs.head;
    // The body count may only be read once its run head is known to lie inside the data.
    if (bodyAt + KINECT_BODY_RUN_HEAD_SIZE > size) return std::nullopt;
    std::memcpy(&runs.body, data + bodyAt, 4);
    const std::uint64_t end =
        bodyAt + KINECT_BODY_RUN_HEAD_SIZE + std::uint64_t{KINECT_POINT_SIZE} * runs.body;
    if (end > size) return std::nullopt;
    runs.bodyAt = static_cast<std::size_t>(bodyAt);
    runs.pointsEnd = static_cast<std::size_t>(end);
    return runs;
}

// Needs runs that pointRuns accepted for the same data, as nothing is checked here. With head 2
// and body 3, points 0 and 1 are the head's and 2 to 4 the body's.
std::vector<KinectPoint> recordsOf(const std::uint8_t* data, const Runs& runs) {
    std::vector<KinectPoint> points(std::size_t{runs.head} + runs.body);
    if (points.empty()) return points;  // memcpy takes no null pointer, even for 0 bytes
    const std::size_t headBytes = std::size_t{KINECT_POINT_SIZE} * runs.head;
    std::memcpy(points.data(), data + KINECT_HEAD_POINTS_OFFSET, headBytes);
    std::memcpy(points.data() + runs.head,
                data + KINECT_HEAD_POINTS_OFFSET + headBytes + KINECT_BODY_RUN_HEAD_SIZE,
                std::size_t{KINECT_POINT_SIZE} * runs.body);
    return points;
}

void appendRaw(Bytes& out, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out.insert(out.end(), bytes, bytes + size);
}

// The point frame of records split at head, with the layout's bytes.
void buildFrame(const std::vector<KinectPoint>& points, const ros::FrameLayout& layout,
                Bytes& out) {
    // Needs headPoints no larger than the number of points, or the subtraction wraps;
    // frameFromRos2 checks it first. Seven points with headPoints 5 leave a body of 2. The appends
    // below follow the byte order that pointRuns and ros2Frame read.
    const std::uint32_t body = static_cast<std::uint32_t>(points.size()) - layout.headPoints;
    out.clear();
    appendRaw(out, &layout.headPoints, 4);
    appendRaw(out, layout.programOwn.data(), layout.programOwn.size());
    appendRaw(out, points.data(), std::size_t{KINECT_POINT_SIZE} * layout.headPoints);
    appendRaw(out, &body, 4);
    appendRaw(out, &layout.bodyParam, 4);
    appendRaw(out, points.data() + layout.headPoints, std::size_t{KINECT_POINT_SIZE} * body);
    appendRaw(out, layout.extra.data(), layout.extra.size());
}

// The points of our cloud as records, all of them exactly; the reason else.
std::string cloudRecords(const std::uint8_t* bytes, std::size_t size,
                         std::vector<KinectPoint>& points) {
    std::string error;
    const std::optional<ros::PointCloud2> cloud = ros::decodePointCloud2(bytes, size, error);
    if (!cloud) return "not a PointCloud2: " + error;
    // Counts point bytes only, so a cloud within this limit can still make too large a frame;
    // frameFromRos2 checks the final size.
    constexpr std::size_t kMostPoints = kMostFrameBytes / KINECT_POINT_SIZE;
    std::optional<ros::CloudReading> reading = ros::readCloudPoints(*cloud, kMostPoints, error);
    if (!reading) return "a PointCloud2 of a layout that gives no points: " + error;
    // One lost point refuses the whole cloud: the head and body are split by position, so a gap
    // would shift the split.
    if (reading->thinned > 0)
        return "a PointCloud2 of more points than a frame holds (at most " +
               std::to_string(kMostPoints) + ")";
    if (reading->notFinite + reading->outOfRange > 0)
        return "a PointCloud2 with " + std::to_string(reading->notFinite + reading->outOfRange) +
               " points that are not int16 millimetres";
    points = std::move(reading->points);
    return {};
}

}  // namespace

const char* formName(RecordingForm form) {
    switch (form) {
        case RecordingForm::Ros2:
            return "ros2";
        case RecordingForm::Both:
            return "both";
        default:
            return "quorlane";
    }
}

// Compares with formName's own texts, so the two directions cannot disagree; the match is exact,
// case included.
std::optional<RecordingForm> parseForm(const std::string& text) {
    for (const RecordingForm form :
         {RecordingForm::Quorlane, RecordingForm::Ros2, RecordingForm::Both})
        if (text == formName(form)) return form;
    return std::nullopt;
}

RecordingForm formOf(const Metadata& about) {
    const auto named = about.entries.find(kFormKey);
    if (named == about.entries.end()) return RecordingForm::Quorlane;
    // An unknown name counts as Quorlane too, the same as no name.
    return parseForm(named->second).value_or(RecordingForm::Quorlane);
}

std::string layoutTopic(const std::string& sn) {
    return "/quorlane/" + ros::cameraName(sn) + kLayoutSuffix;
}

Ros2Frame ros2Frame(const RecordedFrame& frame) {
    const ros::Time stamp = ros::timeFromNanoseconds(frame.logTimeNs);
    // Must be the name tfStaticMessage gives its child frame, or viewers cannot place the cloud.
    const std::string frameId = ros::cameraName(frame.sn);
    ros::FrameLayout layout;
    std::vector<KinectPoint> points;
    // A frame of dataType 0 is never parsed, even if its bytes would pass as points.
    const std::optional<Runs> runs =
        frame.dataType != 0 ? pointRuns(frame.data, frame.size) : std::nullopt;
    if (runs) {
        layout.isPointFrame = true;
        layout.headPoints = runs->head;
        std::memcpy(layout.programOwn.data(), frame.data + 4, 4);
        std::memcpy(&layout.bodyParam, frame.data + runs->bodyAt + 4, 4);
        layout.extra.assign(frame.data + runs->pointsEnd, frame.data + frame.size);
        points = recordsOf(frame.data, *runs);
    } else {
        layout.extra.assign(frame.data, frame.data + frame.size);
    }
    return {ros::encodeFrameLayout(layout), ros::encodePointCloud2(ros::cloudFromRecords(
                                                points.data(), points.size(), stamp, frameId))};
}

std::string frameFromRos2(const std::uint8_t* cloud, std::size_t cloudSize,
                          const ros::FrameLayout* layout, Bytes& out) {
    std::vector<KinectPoint> points;
    if (std::string fault = cloudRecords(cloud, cloudSize, points); !fault.empty()) return fault;
    // Stands in for a missing layout: every point is head and the body count comes out as 0.
    // Declared out here so that the reference below stays valid.
    ros::FrameLayout headOnly;
    headOnly.isPointFrame = true;
    headOnly.headPoints = static_cast<std::uint32_t>(points.size());
    const ros::FrameLayout& rest = layout != nullptr ? *layout : headOnly;
    // Such a frame's bytes are all in extra, so points in the cloud mean that the two messages do
    // not belong together.
    if (!rest.isPointFrame) {
        if (!points.empty())
            return "a PointCloud2 of " + std::to_string(points.size()) +
                   " points for a frame that holds none";
        out = rest.extra;
    } else if (rest.headPoints > points.size()) {
        return "a layout of " + std::to_string(rest.headPoints) + " head points for a cloud of " +
               std::to_string(points.size());
    } else {
        buildFrame(points, rest, out);
    }
    // Checked after building because the run heads and extra bytes add to the points. The
    // oversized frame is already in out by then, so callers must go by the returned text.
    if (out.size() > kMostFrameBytes)
        return "a frame of " + std::to_string(out.size()) + " bytes, more than a frame can be (" +
               std::to_string(kMostFrameBytes) + ")";
    return {};
}

std::optional<Bytes> tfStaticMessage(const std::string& extrinsicsText, std::uint64_t logTimeNs,
                                     std::string& error) {
    // Returns nothing without setting error, so a caller that tells "no placements" from a failure
    // must pass error in empty.
    if (extrinsicsText.empty()) return std::nullopt;
    const std::optional<tools::Extrinsics> placements =
        tools::parseExtrinsics(extrinsicsText, error);
    if (!placements) return std::nullopt;
    std::vector<ros::TransformStamped> transforms;
    const ros::Time stamp = ros::timeFromNanoseconds(logTimeNs);
    for (const auto& [sn, placement] : *placements) {
        const std::optional<ros::TransformStamped> transform = ros::transformFromPlacement(
            placement, tools::ros::kWorldFrame, ros::cameraName(sn), stamp);
        // One placement that is not rigid refuses the whole message, so no camera is left out
        // silently.
        if (!transform) {
            error = "the placement of " + sn + " is not rigid";
            return std::nullopt;
        }
        transforms.push_back(*transform);
    }
    if (transforms.empty()) return std::nullopt;
    return ros::encodeTfMessage(transforms);
}

}  // namespace quorlane::recording
