// A fetched frame as the PointCloud2 a Foxglove client gets: the camera's
// points in its optical frame (frame_id the camera's name), stamped with the
// time the viewer received them, thinned as the page's frames are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorlane.h"

namespace quorlane::tools::foxglove {

// The CDR bytes of the cloud; at most maxPoints points, every k-th of the
// whole scan (0: every point).
std::vector<std::uint8_t> encodeCameraCloud(const KinectDecodedFrame& frame, const std::string& sn,
                                            std::uint32_t maxPoints, std::uint64_t receiveTimeNs);

}  // namespace quorlane::tools::foxglove
