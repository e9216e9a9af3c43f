/*
 * Handles a payload whose body run starts wherever the head run ends, so the body can only be
 * located through the head count. measure checks both counts against the size, and decodeFrame
 * then relies on them without any bounds check, so measure must come first. readSummary does not
 * need measure: it tests each field on its own and keeps what it could read.
 */
#include "point_frame.h"

#include "point_decode.h"
#include "wire.h"

namespace quorlane::point_frame {

using namespace wire::point_frame;

std::uint32_t decodeRun(float* dst, std::uint32_t count, const std::uint8_t* payload,
                        std::int32_t offset) {
    point_decode::fastestDecoder()(dst, payload + offset, count);
    return static_cast<std::uint32_t>(offset) + static_cast<std::uint32_t>(kRecordSize * count);
}

void decodeFrame(float* dst, const std::uint8_t* payload, std::uint32_t headNum,
                 std::uint32_t bodyNum) {
    const std::uint32_t behindHead =
        decodeRun(dst, headNum, payload, static_cast<std::int32_t>(kHeadPoints));
    // behindHead is where the body run's header starts. With 2 head points it is 8 + 18 = 26, and
    // the body records start at 34.
    decodeRun(dst + kFloatsPerVertex * std::uint64_t{headNum}, bodyNum, payload,
              static_cast<std::int32_t>(behindHead + kRunHeader));
}

bool measure(const std::uint8_t* payload, std::uint32_t size, std::uint32_t* headNum,
             std::uint32_t* bodyNum) {
    *headNum = 0;
    *bodyNum = 0;
    if (size < kMinSize) return false;
    const std::uint64_t head = wire::readU32(payload + kHeadNum);
    // In 64 bits even the largest head count cannot wrap this product and slip past the size
    // checks.
    const std::uint64_t bodyAt = kHeadPoints + kRecordSize * head;
    if (bodyAt + kRunHeader > size) return false;
    const std::uint64_t body = wire::readU32(payload + bodyAt);
    // kMinSize covers the fixed bytes around both runs: counts of 2 and 3 need 16 + 45 = 61 bytes.
    // Trailing bytes are accepted, and on failure both counts stay 0.
    if (kMinSize + kRecordSize * (head + body) > size) return false;
    *headNum = static_cast<std::uint32_t>(head);
    *bodyNum = static_cast<std::uint32_t>(body);
    return true;
}

Summary readSummary(const std::uint8_t* payload, std::uint32_t size) {
    Summary summary;
    if (size < kHeadNum + sizeof(std::uint32_t)) return summary;
    summary.headNum = wire::readU32(payload + kHeadNum);
    const std::uint64_t bodyAt = kHeadPoints + kRecordSize * std::uint64_t{summary.headNum};
    // Needs only the bytes in front of bodyParam, so a payload cut off right after the count still
    // reports it.
    if (bodyAt + kBodyParam <= size) summary.bodyNum = wire::readU32(payload + bodyAt);
    if (bodyAt + kRunHeader <= size) {
        summary.bodyParam = wire::readF32(payload + bodyAt + kBodyParam);
    }
    return summary;
}

}  // namespace quorlane::point_frame
