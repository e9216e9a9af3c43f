// The bytes a mediator sends a render client that asked for the render
// extension: the first reply's grant block (or none, from a mediator without
// the extension), then replies whose blocks may carry LZ4 blocks as their
// devices uploaded them. The first fuzz byte picks the options asked for
// (its two low bits) and the way the program fetches (bit 2: the object's
// store read back device by device, else an array it owns); three fetches
// read the replies that follow. Every decoded vertex is read, so that an
// array shorter than its counts is caught.
#include <cstdint>

#include "fuzz_support.h"
#include "quorlane.h"

using quorlane::fuzz::check;

namespace {

constexpr int kFetches = 3;

void checkResult(std::int32_t result) {
    check(result == KINECT_OK || result == KINECT_ERR_RECV ||
              result == KINECT_ERR_FRAME_TOO_LARGE || result == KINECT_ERR_DECOMPRESS,
          "fetch returned an undocumented code");
}

std::int32_t fetchIntoStore() {
    std::uint8_t count = 0xEE;
    const std::int32_t result = kinect_fetch_all_devices_allocated(&count, false);
    if (result != KINECT_OK) check(count == 0, "a failed fetch reported a count");
    for (std::int32_t i = 0; i < count; ++i) {
        const quorlane::fuzz::CopiedDevice copied = quorlane::fuzz::copyDevice(i);
        check(copied.result == KINECT_OK, "a fetched device could not be copied");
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
        const std::int32_t result =
            intoStore ? fetchIntoStore() : quorlane::fuzz::fetchIntoOwnArray();
        checkResult(result);
        std::uint32_t granted = 0xEEEEEEEEu;
        check(kinect_render_options(&granted) == KINECT_OK, "options not readable");
        check((granted & ~asked) == 0, "granted an option that was not asked for");
        // A stream out of step after a failure is not read on.
        if (result != KINECT_OK && result != KINECT_ERR_DECOMPRESS) break;
    }
    return 0;
}
