// The standard form of a recording, which robotics viewers draw: per camera a
// sensor_msgs/msg/PointCloud2 channel "/quorlane/<name>/points" (CDR, the
// ros2msg definition as its schema) and beside it a FrameLayout channel
// "/quorlane/<name>/layout" whose message, written just before the cloud of
// the same sequence, keeps the rest of the point frame (the head/body split,
// the program's own bytes, bodyParam, bytes after the points), so that the
// frame comes back byte for byte; "/tf_static" with the cameras' placements
// from the extrinsics, written at the start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "mcap_bytes.h"
#include "mcap_records.h"
#include "recording_format.h"
#include "ros_messages.h"

namespace quorlane::recording {

// What a recording holds: our point frames, the standard form, or both (each
// frame twice; a reader of ours takes the point frames).
enum class RecordingForm { Quorlane, Ros2, Both };

// "quorlane", "ros2", "both", and back (nothing for another text).
const char* formName(RecordingForm form);
std::optional<RecordingForm> parseForm(const std::string& text);
// The form the recording's metadata names; Quorlane when it names none.
RecordingForm formOf(const Metadata& about);

constexpr const char* kFormKey = "format";            // in the recording's metadata
constexpr const char* kExtrinsicsKey = "extrinsics";  // likewise: the file's text
constexpr const char* kRos2Profile = "ros2";
constexpr const char* kLayoutSuffix = "/layout";
constexpr const char* kPointsSuffix = "/points";

// The layout channel's topic: "/quorlane/<name>/layout".
std::string layoutTopic(const std::string& sn);

// A frame's two messages in the standard form, in CDR.
struct Ros2Frame {
    Bytes layout;
    Bytes cloud;
};
Ros2Frame ros2Frame(const RecordedFrame& frame);

// The point frame of a cloud (and its layout message, when there is one; a
// cloud without one is a frame of head points only). Empty, with the frame in
// out, or the reason the messages do not make a frame: not CDR of their type,
// a cloud layout without x, y, z float32, lengths that disagree, a point that
// is no int16 millimetre, a frame larger than a recording holds.
std::string frameFromRos2(const std::uint8_t* cloud, std::size_t cloudSize,
                          const tools::ros::FrameLayout* layout, Bytes& out);

// The /tf_static message of the extrinsics' text: a transform from the world
// frame to each camera's optical frame. Nothing when the text holds no
// placement; the reason in error when it is not extrinsics or a placement is
// not rigid.
std::optional<Bytes> tfStaticMessage(const std::string& extrinsicsText, std::uint64_t logTimeNs,
                                     std::string& error);

}  // namespace quorlane::recording
