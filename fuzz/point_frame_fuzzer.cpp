// The point frame payload walk and decoder on arbitrary bytes: the summary
// the mediator logs, the measure that guards decoding, and every decoder this
// CPU runs, which must agree bit for bit with the plain loop.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "point_decode.h"
#include "point_frame.h"
#include "wire.h"

using namespace quorlane;
using quorlane::fuzz::check;

namespace {

constexpr std::size_t kFloats = wire::point_frame::kFloatsPerVertex;

// Decodes both runs as the render side does, with the given decoder.
std::vector<float> decodeWith(point_decode::DecodeFunction decode, const std::uint8_t* payload,
                              std::uint32_t headNum, std::uint32_t bodyNum) {
    std::vector<float> vertices(kFloats * (std::uint64_t{headNum} + bodyNum));
    const std::uint8_t* head = payload + wire::point_frame::kHeadPoints;
    decode(vertices.data(), head, headNum);
    const std::uint8_t* body =
        head + wire::point_frame::kRecordSize * headNum + wire::point_frame::kRunHeader;
    decode(vertices.data() + kFloats * headNum, body, bodyNum);
    return vertices;
}

// Same bits, NaNs included.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() &&
           (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

void checkDecoding(const std::uint8_t* payload, std::uint32_t headNum, std::uint32_t bodyNum) {
    const std::vector<float> plain =
        decodeWith(point_decode::decodeScalar, payload, headNum, bodyNum);
    for (const point_decode::Decoder& decoder : point_decode::supportedDecoders()) {
        const std::vector<float> other = decodeWith(decoder.decode, payload, headNum, bodyNum);
        check(sameBits(plain, other), "decoders disagree");
    }
    // The library's own walk: head run from offset 8, body run behind it.
    std::vector<float> walked(plain.size());
    std::uint32_t behindHead =
        point_frame::decodeRun(walked.data(), headNum, payload, wire::point_frame::kHeadPoints);
    check(behindHead == wire::point_frame::kHeadPoints + wire::point_frame::kRecordSize * headNum,
          "decodeRun returned the wrong offset");
    point_frame::decodeRun(walked.data() + kFloats * headNum, bodyNum, payload,
                           static_cast<std::int32_t>(behindHead + wire::point_frame::kRunHeader));
    check(sameBits(plain, walked), "decodeRun differs from the plain loop");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > wire::kFrameCapacity) return 0;
    const auto payloadSize = static_cast<std::uint32_t>(size);
    const point_frame::Summary summary = point_frame::readSummary(data, payloadSize);
    std::uint32_t headNum = 1;
    std::uint32_t bodyNum = 1;
    if (!point_frame::measure(data, payloadSize, &headNum, &bodyNum)) {
        check(headNum == 0 && bodyNum == 0, "a refused payload reports counts");
        return 0;
    }
    check(wire::point_frame::kMinSize +
                  wire::point_frame::kRecordSize * (std::uint64_t{headNum} + bodyNum) <=
              size,
          "measure accepted counts that reach past the payload");
    check(summary.headNum == headNum && summary.bodyNum == bodyNum,
          "summary and measure disagree on the counts");
    checkDecoding(data, headNum, bodyNum);
    return 0;
}
