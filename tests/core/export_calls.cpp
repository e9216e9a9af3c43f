/*
 * Drives exported functions through one uniform signature, so that tests can loop over them or use
 * them as test parameters. Each table row pairs a function's name with a call that directs its
 * outputs into a caller's Outputs record. A test fills the record with the pattern, makes the
 * call, and then asks whether any byte changed.
 */
#include "export_calls.h"

#include <cstring>

namespace quorlane::test {
namespace {

// Unsigned, so that it compares equal to the bytes read back: 0xAB is 171 here, but could be -85
// in a plain char.
constexpr unsigned char kPattern = 0xAB;
const std::uint8_t kFrameBytes[16] = {};

}  // namespace

void fillWithPattern(Outputs& outputs) {
    // Sets the whole object representation, padding and pointer members included, because
    // holdsPattern compares all of those bytes.
    std::memset(static_cast<void*>(&outputs), kPattern, sizeof outputs);
}

bool holdsPattern(const Outputs& outputs) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&outputs);
    for (std::size_t i = 0; i < sizeof outputs; ++i) {
        if (bytes[i] != kPattern) return false;
    }
    return true;
}

std::int32_t acceptClientInfo(Outputs& outputs) {
    return kinect_accept_and_recv_client_info(&outputs.socket, &outputs.clientType,
                                              &outputs.dataType, outputs.sn, &outputs.snKey);
}

void PrintTo(const ExportCall& call, std::ostream* os) { *os << call.name; }

// The name must be the exact function name: the no-object test builds the expected log line from
// it, and it also becomes the test's name. A wrong checked flag would put a function under the
// wrong expectations after a failed init.
const std::vector<ExportCall>& objectCalls() {
    // Lambdas without captures convert to the plain function pointer in ExportCall, so a row can
    // reach only its Outputs argument and constants.
    static const std::vector<ExportCall> calls = {
        {"kinect_send_frame_data", true,
         [](Outputs&) { return kinect_send_frame_data(kFrameBytes, sizeof kFrameBytes, 1, 1); }},
        {"kinect_list_available_devices", true,
         [](Outputs& o) { return kinect_list_available_devices(&o.count, o.sn); }},
        {"kinect_bind_device", true, [](Outputs&) { return kinect_bind_device("000000000042"); }},
        {"kinect_unbind_device", true, [](Outputs&) { return kinect_unbind_device(); }},
        {"kinect_fetch_all_devices_data", true,
         [](Outputs& o) { return kinect_fetch_all_devices_data(&o.count, &o.array, true); }},
        {"kinect_fetch_all_devices_allocated", true,
         [](Outputs& o) { return kinect_fetch_all_devices_allocated(&o.count, true); }},
        {"kinect_fetch_one_device_allocated", true,
         [](Outputs& o) {
             return kinect_fetch_one_device_allocated(
                 o.sn, &o.dataType, &o.frameIndex, &o.vertexNum, o.vertices, &o.secondaryVertexNum,
                 &o.trianglesNum, o.triangles, 0);
         }},
        {"kinect_render_options", true,
         [](Outputs& o) { return kinect_render_options(&o.frameIndex); }},
        {"kinect_accept_and_recv_client_info", false, acceptClientInfo},
        {"kinect_recv_frame_data", false,
         [](Outputs& o) { return kinect_recv_frame_data(&o.frame, KINECT_INVALID_SOCKET); }},
        {"kinect_recv_frame_data_as_sent", false,
         [](Outputs& o) {
             return kinect_recv_frame_data_as_sent(&o.frame, KINECT_INVALID_SOCKET, &o.dataType);
         }},
        {"kinect_parse_render_cmd", false,
         [](Outputs& o) { return kinect_parse_render_cmd(&o.cmd, KINECT_INVALID_SOCKET); }},
        {"kinect_recv_bind_device", false,
         [](Outputs& o) { return kinect_recv_bind_device(o.sn, KINECT_INVALID_SOCKET); }},
        {"kinect_send_all_devices_data", false,
         [](Outputs& o) {
             return kinect_send_all_devices_data(KINECT_INVALID_SOCKET, 1, &o.frame);
         }},
        {"kinect_send_available_devices", false,
         [](Outputs& o) { return kinect_send_available_devices(KINECT_INVALID_SOCKET, 1, o.sn); }},
    };
    return calls;
}

// Returns copies in table order; the names stay valid because they point to string literals.
std::vector<ExportCall> checkedCalls() {
    std::vector<ExportCall> checked;
    for (const ExportCall& call : objectCalls()) {
        if (call.checked) checked.push_back(call);
    }
    return checked;
}

}  // namespace quorlane::test
