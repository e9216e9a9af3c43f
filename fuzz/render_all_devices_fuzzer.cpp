// The bytes a mediator sends a render client as its all-devices reply: a
// count, then per device an info block and a payload that the render side
// decodes. The first fuzz byte picks the way the render program fetches:
// even, an array it owns and releases; odd, the object's store read back
// device by device. Every decoded vertex is read, so that an array shorter
// than its counts is caught.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "quorlane.h"

using quorlane::fuzz::check;

namespace {

constexpr std::size_t kFloatsPerVertex = 6;

void checkResult(std::int32_t result) {
    check(result == KINECT_OK || result == KINECT_ERR_RECV || result == KINECT_ERR_FRAME_TOO_LARGE,
          "fetch returned an undocumented code");
}

float sumOf(const float* vertices, std::uint64_t vertexCount) {
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < kFloatsPerVertex * vertexCount; ++i) sum += vertices[i];
    return sum;
}

void checkElement(const KinectDecodedFrame& element, std::uint8_t count) {
    check(element.deviceNum == count || element.deviceNum == 0, "element has another deviceNum");
    check(element.trianglesNum == 0 && element.triangles == nullptr, "element has triangles");
    const std::uint64_t vertexCount = std::uint64_t{element.vertexNum} + element.secondaryVertexNum;
    check(vertexCount <= KINECT_MAX_FRAME_POINTS, "element has more points than a frame holds");
    if (element.vertices == nullptr) {
        check(vertexCount == 0, "counts without vertices");
        return;
    }
    check(element.dataType != 0, "a payload of data type 0 was decoded");
    volatile float sum = sumOf(element.vertices, vertexCount);
    (void)sum;
}

void fetchIntoOwnArray() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    checkResult(result);
    check((count == 0) == (frames == nullptr), "an array without a count, or the reverse");
    for (unsigned i = 0; i < count; ++i) checkElement(frames[i], count);
    kinect_free_devices_data(frames);
}

void fetchIntoStore() {
    // The documented room for any frame's vertices.
    static std::vector<float> vertices(kFloatsPerVertex * KINECT_MAX_FRAME_POINTS);
    std::uint8_t count = 0xEE;
    std::int32_t result = kinect_fetch_all_devices_allocated(&count, false);
    checkResult(result);
    if (result != KINECT_OK) check(count == 0, "a failed fetch reported a count");
    for (std::int32_t i = 0; i <= 255; ++i) {
        char sn[KINECT_SN_LENGTH];
        std::uint8_t dataType = 0;
        std::uint32_t frameIndex = 0;
        std::uint32_t vertexNum = 0;
        std::uint32_t secondaryVertexNum = 0;
        std::uint32_t trianglesNum = 0;
        std::int32_t copied = kinect_fetch_one_device_allocated(
            sn, &dataType, &frameIndex, &vertexNum, vertices.data(), &secondaryVertexNum,
            &trianglesNum, nullptr, i);
        check(copied == KINECT_OK || copied == KINECT_ERR_NO_DEVICE,
              "copy returned an undocumented code");
        if (copied != KINECT_OK) {
            if (result == KINECT_OK) check(i == count, "a fetched device could not be copied");
            return;
        }
        check(trianglesNum == 0, "a copied device has triangles");
        check(std::uint64_t{vertexNum} + secondaryVertexNum <= KINECT_MAX_FRAME_POINTS,
              "a copied device has more points than a frame holds");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorlane::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const bool intoStore = (data[0] & 1) != 0;
    quorlane::fuzz::RenderSession session(data + 1, size - 1);
    if (intoStore) {
        fetchIntoStore();
    } else {
        fetchIntoOwnArray();
    }
    return 0;
}
