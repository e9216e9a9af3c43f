// The definitions of the messages Quorlane writes, field for field as ROS 2
// Humble declares them (comments left out), each dependency after a line of 80
// '=' and its "MSG: package/Name" line.
#include "ros_messages.h"

// The leading newline, after the one that ends the text before, leaves a blank line above the row
// of '='.
#define QUORLANE_ROS_SEPARATOR \
    "\n================================================================================\n"

// Header uses Time, so the two definitions come together; as a macro of string literals they can
// be joined into both messages that need them.
#define QUORLANE_ROS_HEADER                    \
    QUORLANE_ROS_SEPARATOR                     \
    "MSG: std_msgs/Header\n"                   \
    "builtin_interfaces/Time stamp\n"          \
    "string frame_id\n" QUORLANE_ROS_SEPARATOR \
    "MSG: builtin_interfaces/Time\n"           \
    "int32 sec\n"                              \
    "uint32 nanosec\n"

namespace quorlane::tools::ros {

// The field order here is the order encodePointCloud2 writes; a reader that goes by this text
// misreads the bytes if the two differ. The datatype numbers are those of PointField::Type.
const char* const kPointCloud2Definition =
    "std_msgs/Header header\n"
    "uint32 height\n"
    "uint32 width\n"
    "PointField[] fields\n"
    "bool is_bigendian\n"
    "uint32 point_step\n"
    "uint32 row_step\n"
    "uint8[] data\n"
    "bool is_dense\n" QUORLANE_ROS_HEADER QUORLANE_ROS_SEPARATOR
    "MSG: sensor_msgs/PointField\n"
    "uint8 INT8    = 1\n"
    "uint8 UINT8   = 2\n"
    "uint8 INT16   = 3\n"
    "uint8 UINT16  = 4\n"
    "uint8 INT32   = 5\n"
    "uint8 UINT32  = 6\n"
    "uint8 FLOAT32 = 7\n"
    "uint8 FLOAT64 = 8\n"
    "string name\n"
    "uint32 offset\n"
    "uint8  datatype\n"
    "uint32 count\n";

// The numbers after the quaternion's fields are default values, together no rotation, as in
// TransformStamped.
const char* const kTfMessageDefinition =
    "geometry_msgs/TransformStamped[] transforms\n" QUORLANE_ROS_SEPARATOR
    "MSG: geometry_msgs/TransformStamped\n"
    "std_msgs/Header header\n"
    "string child_frame_id\n"
    "Transform transform\n" QUORLANE_ROS_HEADER QUORLANE_ROS_SEPARATOR
    "MSG: geometry_msgs/Transform\n"
    "Vector3 translation\n"
    "Quaternion rotation\n" QUORLANE_ROS_SEPARATOR
    "MSG: geometry_msgs/Vector3\n"
    "float64 x\n"
    "float64 y\n"
    "float64 z\n" QUORLANE_ROS_SEPARATOR
    "MSG: geometry_msgs/Quaternion\n"
    "float64 x 0\n"
    "float64 y 0\n"
    "float64 z 0\n"
    "float64 w 1\n";

// Basic types only, so no dependency follows. program_own has a fixed length and thus no count in
// the bytes, while extra has one.
const char* const kFrameLayoutDefinition =
    "bool is_point_frame\n"
    "uint32 head_points\n"
    "uint8[4] program_own\n"
    "float32 body_param\n"
    "uint8[] extra\n";

#undef QUORLANE_ROS_HEADER
#undef QUORLANE_ROS_SEPARATOR

Time timeFromNanoseconds(std::uint64_t nanoseconds) {
    Time time;
    // For example, 2500000000 gives sec 2 and nanosec 500000000; the remainder keeps nanosec below
    // one second.
    time.sec = static_cast<std::int32_t>(nanoseconds / 1000000000u);
    time.nanosec = static_cast<std::uint32_t>(nanoseconds % 1000000000u);
    return time;
}

}  // namespace quorlane::tools::ros
