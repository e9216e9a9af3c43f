// The bytes a mediator sends a render client that asked for the render
// extension: the first reply's grant block (or none, from a mediator without
// the extension), then replies whose blocks may carry LZ4 blocks as their
// devices uploaded them. The first fuzz byte picks the options asked for
// (its two low bits) and the way the program fetches (bit 2: the object's
// store read back device by device, else an array it owns); three fetches
// read the replies that follow. Every decoded vertex is read, so that an
// array shorter than its counts is caught.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "quorlane.h"

using quorlane::fuzz::check;

namespace {

constexpr std::size_t kFloatsPerVertex = 6;
constexpr int kFetches = 3;

void checkResult(std::int32_t result) {
    check(result == KINECT_OK || result == KINECT_ERR_RECV ||
              result == KINECT_ERR_FRAME_TOO_LARGE || result == KINECT_ERR_DECOMPRESS,
          "fetch returned an undocumented code");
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
    volatile float sum = 0.0f;
    for (std::uint64_t i = 0; i < kFloatsPerVertex * vertexCount; ++i) sum += element.vertices[i];
    (void)sum;
}

std::int32_t fetchIntoOwnArray() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    const std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    check((count == 0) == (frames == nullptr), "an array without a count, or the reverse");
    for (unsigned i = 0; i < count; ++i) checkElement(frames[i], count);
    kinect_free_devices_data(frames);
    return result;
}

std::int32_t fetchIntoStore() {
    static std::vector<float> vertices(kFloatsPerVertex * KINECT_MAX_FRAME_POINTS);
    std::uint8_t count = 0xEE;
    const std::int32_t result = kinect_fetch_all_devices_allocated(&count, false);
    if (result != KINECT_OK) check(count == 0, "a failed fetch reported a count");
    for (std::int32_t i = 0; i < count; ++i) {
        char sn[KINECT_SN_LENGTH];
        std::uint8_t dataType = 0;
        std::uint32_t frameIndex = 0;
        std::uint32_t vertexNum = 0;
        std::uint32_t secondaryVertexNum = 0;
        std::uint32_t trianglesNum = 0;
        check(kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &vertexNum,
                                                vertices.data(), &secondaryVertexNum, &trianglesNum,
                                                nullptr, i) == KINECT_OK,
              "a fetched device could not be copied");
        check(std::uint64_t{vertexNum} + secondaryVertexNum <= KINECT_MAX_FRAME_POINTS,
              "a copied device has more points than a frame holds");
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorlane::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint32_t asked = data[0] & 3u;
    const bool intoStore = (data[0] & 4u) != 0;
    quorlane::fuzz::RenderSession session(data + 1, size - 1, asked);
    for (int fetch = 0; fetch < kFetches; ++fetch) {
        const std::int32_t result = intoStore ? fetchIntoStore() : fetchIntoOwnArray();
        checkResult(result);
        std::uint32_t granted = 0xEEEEEEEEu;
        check(kinect_render_options(&granted) == KINECT_OK, "options not readable");
        check((granted & ~asked) == 0, "granted an option that was not asked for");
        // A stream out of step after a failure is not read on.
        if (result != KINECT_OK && result != KINECT_ERR_DECOMPRESS) break;
    }
    return 0;
}
