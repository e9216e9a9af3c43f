// The ROS 2 messages Quorlane speaks, as plain structs: sensor_msgs/msg/
// PointCloud2 for a camera's points and tf2_msgs/msg/TFMessage for where the
// cameras stand. ros_cdr.h puts them into bytes as ROS 2 does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace quorlane::tools::ros {

// Names of the types: as a ROS 2 tool shows them, and as ROS 2 registers them
// with DDS.
constexpr const char* kPointCloud2Type = "sensor_msgs/msg/PointCloud2";
constexpr const char* kPointCloud2DdsType = "sensor_msgs::msg::dds_::PointCloud2_";
constexpr const char* kTfMessageType = "tf2_msgs/msg/TFMessage";
constexpr const char* kTfMessageDdsType = "tf2_msgs::msg::dds_::TFMessage_";
constexpr const char* kTfStaticTopic = "/tf_static";

// How recordings and live connections name the encodings: messages in CDR,
// schemas as message definition texts.
constexpr const char* kCdrEncoding = "cdr";
constexpr const char* kRos2SchemaEncoding = "ros2msg";

// The frame the cameras' transforms are given in, unless told otherwise.
constexpr const char* kWorldFrame = "world";
// Quorlane's own message beside each PointCloud2 of a recording.
constexpr const char* kFrameLayoutType = "quorlane_msgs/msg/FrameLayout";

// The message definitions with their dependencies, in the text form rosbag2
// stores as an MCAP schema (encoding "ros2msg").
extern const char* const kPointCloud2Definition;
extern const char* const kTfMessageDefinition;
extern const char* const kFrameLayoutDefinition;

// builtin_interfaces/msg/Time.
struct Time {
    std::int32_t sec = 0;
    std::uint32_t nanosec = 0;
};

// The time of nanoseconds since 1970.
Time timeFromNanoseconds(std::uint64_t nanoseconds);

// sensor_msgs/msg/PointField and its datatype values.
struct PointField {
    enum Type : std::uint8_t {
        kInt8 = 1,
        kUint8 = 2,
        kInt16 = 3,
        kUint16 = 4,
        kInt32 = 5,
        kUint32 = 6,
        kFloat32 = 7,
        kFloat64 = 8,
    };
    std::string name;
    std::uint32_t offset = 0;
    std::uint8_t datatype = 0;
    std::uint32_t count = 1;
};

// sensor_msgs/msg/PointCloud2, its std_msgs/Header flattened into stamp and
// frameId.
struct PointCloud2 {
    Time stamp;
    std::string frameId;
    std::uint32_t height = 0;
    std::uint32_t width = 0;
    std::vector<PointField> fields;
    bool isBigEndian = false;
    std::uint32_t pointStep = 0;
    std::uint32_t rowStep = 0;
    std::vector<std::uint8_t> data;
    bool isDense = false;
};

// geometry_msgs/msg/TransformStamped: where childFrame stands in parentFrame.
struct TransformStamped {
    Time stamp;
    std::string parentFrame;
    std::string childFrame;
    std::array<double, 3> translation{};
    std::array<double, 4> rotation{0, 0, 0, 1};  // quaternion x, y, z, w
};

// quorlane_msgs/msg/FrameLayout: what a point frame holds besides its points,
// so that the frame can be rebuilt byte for byte from its cloud. For a point
// frame, the cloud's first headPoints points are the head run, the rest the
// body run, and extra the bytes after the last point. A frame that is not a
// well-formed point frame (or of data type 0) has an empty cloud and all its
// bytes in extra.
struct FrameLayout {
    bool isPointFrame = false;
    std::uint32_t headPoints = 0;
    std::array<std::uint8_t, 4> programOwn{};
    float bodyParam = 0;
    std::vector<std::uint8_t> extra;
};

}  // namespace quorlane::tools::ros
