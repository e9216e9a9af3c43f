// Decoded floats back into the device's point layout. A fetch hands out
// floats; programs that pass frames on (a recorder, a downstream mediator, the
// viewer's compact messages) turn them back into the 9-byte records the
// device sent, bit for bit.
#pragma once

#include <cstdint>
#include <vector>

#include "quorlane.h"

namespace quorlane::tools {

// One point from its 6 decoded floats (x, y, z in metres, then the three
// colour components in 0..1): the exact inverse of the library's decoding, so
// decoding the result gives the same floats again. Values no record can hold
// are clamped (NaN to 0).
KinectPoint encodePoint(const float* vertex);

// A whole point frame from a fetched frame: the head with vertexNum head
// points, then one body run of secondaryVertexNum points with bodyParam
// (which a fetch does not carry). A frame without vertices gives a frame of
// no points.
std::vector<std::uint8_t> encodePointFrame(const KinectDecodedFrame& frame, float bodyParam);

}  // namespace quorlane::tools
