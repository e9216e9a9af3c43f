/*
 * Encodes a decoded frame as PointCloud2 bytes, directly when every point fits the limit,
 * otherwise through a packed copy of the kept points.
 */
#include "foxglove_cloud.h"

#include <cstring>

#include "frame_message.h"
#include "ros_cdr.h"
#include "ros_names.h"
#include "ros_points.h"

namespace quorlane::tools::foxglove {

std::vector<std::uint8_t> encodeCameraCloud(const KinectDecodedFrame& frame, const std::string& sn,
                                            std::uint32_t maxPoints, std::uint64_t receiveTimeNs) {
    // Null vertices count as no points, whatever the frame's two counts say.
    const std::uint32_t count =
        frame.vertices == nullptr ? 0 : frame.vertexNum + frame.secondaryVertexNum;
    const ros::Time stamp = ros::timeFromNanoseconds(receiveTimeNs);
    const std::uint32_t kept = keptPointCount(count, maxPoints);
    if (kept == count)
        return ros::encodePointCloud2(
            ros::cloudFromDecodedFrame(frame, stamp, ros::cameraName(sn)));
    std::vector<float> vertices(std::size_t{kept} * 6);
    for (std::uint32_t i = 0; i < kept; ++i)
        std::memcpy(vertices.data() + std::size_t{i} * 6,
                    frame.vertices + std::size_t{keptPointIndex(i, count, kept)} * 6,
                    6 * sizeof(float));
    // The copy of the frame borrows the local buffer, so encoding must finish before return. Its
    // secondary count is zeroed because kept already covers both runs; otherwise the encoder would
    // count points past the buffer.
    KinectDecodedFrame thinned = frame;
    thinned.vertices = vertices.data();
    thinned.vertexNum = kept;
    thinned.secondaryVertexNum = 0;
    return ros::encodePointCloud2(ros::cloudFromDecodedFrame(thinned, stamp, ros::cameraName(sn)));
}

}  // namespace quorlane::tools::foxglove
