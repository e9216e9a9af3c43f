// The ROS 2 decoders on arbitrary sample bytes, as quorlane-ros2 ingest gets
// them from DDS: every input either decodes or is refused, a decoded message
// encodes into bytes that decode to the same message, and the points read
// from a cloud are within the most asked for and, with what was left out,
// account for every point of the cloud.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz_support.h"
#include "ros_cdr.h"
#include "ros_points.h"

using quorlane::fuzz::check;
using namespace quorlane::tools::ros;

namespace {

// The most points read from a cloud: small, so that thinning is reached.
constexpr std::size_t kMostPoints = 7;

bool sameFields(const PointCloud2& a, const PointCloud2& b) {
    if (a.fields.size() != b.fields.size()) return false;
    for (std::size_t i = 0; i < a.fields.size(); ++i)
        if (a.fields[i].name != b.fields[i].name || a.fields[i].offset != b.fields[i].offset ||
            a.fields[i].datatype != b.fields[i].datatype || a.fields[i].count != b.fields[i].count)
            return false;
    return true;
}

bool sameCloud(const PointCloud2& a, const PointCloud2& b) {
    return a.stamp.sec == b.stamp.sec && a.stamp.nanosec == b.stamp.nanosec &&
           a.frameId == b.frameId && a.height == b.height && a.width == b.width &&
           sameFields(a, b) && a.isBigEndian == b.isBigEndian && a.pointStep == b.pointStep &&
           a.rowStep == b.rowStep && a.data == b.data && a.isDense == b.isDense;
}

void checkCloud(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const std::optional<PointCloud2> cloud = decodePointCloud2(data, size, error);
    if (!cloud) return;
    const std::vector<std::uint8_t> encoded = encodePointCloud2(*cloud);
    const std::optional<PointCloud2> again =
        decodePointCloud2(encoded.data(), encoded.size(), error);
    check(again && sameCloud(*cloud, *again), "a decoded cloud does not survive encoding");
    const std::optional<CloudReading> reading = readCloudPoints(*cloud, kMostPoints, error);
    if (!reading) return;
    check(reading->points.size() <= kMostPoints, "more points read than asked for");
    const std::uint64_t accounted =
        reading->points.size() + reading->notFinite + reading->outOfRange + reading->thinned;
    check(accounted == std::uint64_t{cloud->width} * cloud->height,
          "points read and left out do not add up to the cloud's");
}

void checkTransforms(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const auto transforms = decodeTfMessage(data, size, error);
    if (!transforms) return;
    const std::vector<std::uint8_t> encoded = encodeTfMessage(*transforms);
    const auto again = decodeTfMessage(encoded.data(), encoded.size(), error);
    check(again && again->size() == transforms->size(), "a decoded TFMessage does not survive");
    for (std::size_t i = 0; i < transforms->size(); ++i) {
        const TransformStamped& a = (*transforms)[i];
        const TransformStamped& b = (*again)[i];
        check(a.parentFrame == b.parentFrame && a.childFrame == b.childFrame &&
                  std::memcmp(a.translation.data(), b.translation.data(), 24) == 0 &&
                  std::memcmp(a.rotation.data(), b.rotation.data(), 32) == 0,
              "a decoded transform does not survive encoding");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    checkCloud(data, size);
    checkTransforms(data, size);
    return 0;
}
