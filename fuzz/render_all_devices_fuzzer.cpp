// The bytes a mediator sends a render client as its all-devices reply: a
// count, then per device an info block and a payload that the render side
// decodes. The first fuzz byte picks the way the render program fetches:
// even, an array it owns and releases; odd, the object's store read back
// device by device. Every decoded vertex is read, so that an array shorter
// than its counts is caught.
#include <cstdint>

#include "fuzz_support.h"
#include "quorlane.h"

using quorlane::fuzz::check;

namespace {

void checkResult(std::int32_t result) {
    check(result == KINECT_OK || result == KINECT_ERR_RECV || result == KINECT_ERR_FRAME_TOO_LARGE,
          "fetch returned an undocumented code");
}

void fetchIntoOwnArray() { checkResult(quorlane::fuzz::fetchIntoOwnArray()); }

void fetchIntoStore() {
    std::uint8_t count = 0xEE;
    std::int32_t result = kinect_fetch_all_devices_allocated(&count, false);
    checkResult(result);
    if (result != KINECT_OK) check(count == 0, "a failed fetch reported a count");
    for (std::int32_t i = 0; i <= 255; ++i) {
        const quorlane::fuzz::CopiedDevice copied = quorlane::fuzz::copyDevice(i);
        check(copied.result == KINECT_OK || copied.result == KINECT_ERR_NO_DEVICE,
              "copy returned an undocumented code");
        if (copied.result != KINECT_OK) {
            if (result == KINECT_OK) check(i == count, "a fetched device could not be copied");
            return;
        }
        check(copied.trianglesNum == 0, "a copied device has triangles");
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
