// The bytes a mediator sends a render client as its device list reply: a
// count and packed SNs. The list goes into a buffer of exactly the documented
// room (255 SNs), so that a write past it is caught.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "quorlane.h"

using quorlane::fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    quorlane::fuzz::silenceLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    quorlane::fuzz::RenderSession session(data, size);
    std::vector<char> sns(255 * KINECT_SN_LENGTH);
    std::uint8_t count = 0xEE;
    std::int32_t result = kinect_list_available_devices(&count, sns.data());
    check(result == KINECT_OK || result == KINECT_ERR_RECV, "list returned an undocumented code");
    if (result == KINECT_OK)
        check(size >= 1 + std::size_t{count} * KINECT_SN_LENGTH,
              "a list was reported that did not arrive whole");
    return 0;
}
