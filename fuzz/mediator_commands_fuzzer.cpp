// The bytes a render client sends to the mediator after its hello: command
// bytes and the SNs of bind requests. The library reads commands and answers
// them as a mediator program does (all-devices reply, device list, bind SN)
// until the connection ends; the client drains the answers.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "quorlane.h"
#include "wire.h"

using quorlane::fuzz::check;

namespace {

// Two records as a mediator program keeps them: one device with a frame of
// one head and one body point, and one that has sent nothing yet.
struct Records {
    std::vector<std::uint8_t> frame;
    KinectDeviceFrame devices[2];
    char availableSNs[2 * KINECT_SN_LENGTH];

    Records() : frame(34, 0) {
        namespace info = quorlane::wire::frame_info;
        quorlane::wire::writeU32(frame.data(), 1);
        quorlane::wire::writeU32(frame.data() + 17, 1);
        for (std::size_t i = 8; i < 17; ++i) frame[i] = static_cast<std::uint8_t>(i);
        for (std::size_t i = 25; i < 34; ++i) frame[i] = static_cast<std::uint8_t>(i);
        std::memset(devices, 0, sizeof devices);
        KinectDeviceFrame& device = devices[0];
        device.dataType = 1;
        std::memcpy(device.deviceSN, "000000000042", KINECT_SN_LENGTH);
        device.dataSize = static_cast<std::uint32_t>(frame.size());
        device.frameIndex = 7;
        device.frameInfo[info::kDataType] = device.dataType;
        std::memcpy(device.frameInfo + info::kDeviceSn, device.deviceSN, KINECT_SN_LENGTH);
        quorlane::wire::writeU32(device.frameInfo + info::kDataSize, device.dataSize);
        quorlane::wire::writeU32(device.frameInfo + info::kFrameIndex, device.frameIndex);
        device.frameBuffer = frame.data();
        std::memcpy(availableSNs, "000000000042000000000043", sizeof availableSNs);
    }
};

struct Mediator {
    std::uint16_t port = quorlane::fuzz::startMediator();
    Records records;
};

Mediator& mediator() {
    static Mediator instance;
    return instance;
}

// Answers one command; false when the connection is no longer usable.
bool answer(std::uint8_t cmd, KinectSocketHandle socket) {
    Records& records = mediator().records;
    std::int32_t result = KINECT_OK;
    switch (cmd) {
        case KINECT_CMD_FETCH_ALL_DEVICES:
            result = kinect_send_all_devices_data(socket, 2, records.devices);
            check(result == KINECT_OK || result == KINECT_ERR_SEND,
                  "reply returned an undocumented code");
            return result == KINECT_OK;
        case KINECT_CMD_QUERY_AVAILABLE_DEVICES:
            result = kinect_send_available_devices(socket, 2, records.availableSNs);
            check(result == KINECT_OK || result == KINECT_ERR_SEND,
                  "list returned an undocumented code");
            return result == KINECT_OK;
        case KINECT_CMD_BIND_DEVICE: {
            char sn[KINECT_SN_LENGTH];
            result = kinect_recv_bind_device(sn, socket);
            check(result == KINECT_OK || result == KINECT_ERR_RECV,
                  "bind returned an undocumented code");
            return result == KINECT_OK;
        }
        default:
            return true;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The render client's hello, then the fuzz bytes.
    std::vector<std::uint8_t> stream(quorlane::wire::hello::kSize, 0);
    stream[quorlane::wire::hello::kClientType] = KINECT_CLIENT_RENDER;
    stream.insert(stream.end(), data, data + size);
    quorlane::fuzz::Peer render(quorlane::test::RawPeer::connectTo(mediator().port), stream.data(),
                                stream.size(), true);
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    std::uint8_t clientType = 0;
    std::uint8_t dataType = 0;
    char sn[KINECT_SN_LENGTH];
    std::uint64_t key = 0;
    check(
        kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key) == KINECT_OK,
        "the render hello was not read");
    for (;;) {
        std::uint8_t cmd = 0xEE;
        std::int32_t result = kinect_parse_render_cmd(&cmd, socket);
        check(result == KINECT_OK || result == KINECT_ERR_RECV,
              "command read returned an undocumented code");
        if (result != KINECT_OK) {
            check(cmd == 0, "a failed command read left a command");
            break;
        }
        if (!answer(cmd, socket)) break;
    }
    quorlane::fuzz::closeAbortively(static_cast<int>(socket));
    render.stop();
    return 0;
}
