// The bytes a device sends to the mediator: its hello, then frame headers
// and payloads (raw, LZ4, sizes of any value). A loopback client plays the
// fuzz bytes and closes; the library accepts it, reads the hello and receives
// frames into a record until the connection ends. After every call the
// record must hold a consistent frame, or none after a failure.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz_support.h"
#include "quorlane.h"
#include "wire.h"

using quorlane::fuzz::check;

namespace {

constexpr std::uint8_t kProgramByte = 0xA5;

struct Mediator {
    std::uint16_t port = quorlane::fuzz::startMediator();
    // Exactly the frame capacity, so that a write past it is caught.
    std::vector<std::uint8_t> frameBuffer = std::vector<std::uint8_t>(KINECT_FRAME_CAPACITY);
};

Mediator& mediator() {
    static Mediator instance;
    return instance;
}

// The record as the mediator program sets it up from the hello.
KinectDeviceFrame recordFor(std::uint8_t dataType, const char* sn, std::uint8_t* frameBuffer) {
    KinectDeviceFrame record;
    std::memset(&record, kProgramByte, sizeof record);
    record.dataType = dataType;
    std::memcpy(record.deviceSN, sn, KINECT_SN_LENGTH);
    record.frameBuffer = frameBuffer;
    return record;
}

bool programBytesKept(const KinectDeviceFrame& record) {
    auto kept = [](const std::uint8_t* bytes, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            if (bytes[i] != kProgramByte) return false;
        }
        return true;
    };
    return kept(record.programOwn0, sizeof record.programOwn0) &&
           kept(record.programOwn1, sizeof record.programOwn1) &&
           kept(record.programOwn2, sizeof record.programOwn2) &&
           kept(record.programOwn3, sizeof record.programOwn3);
}

void checkRecord(const KinectDeviceFrame& record, std::int32_t result) {
    namespace info = quorlane::wire::frame_info;
    check(result == KINECT_OK || result == KINECT_ERR_RECV || result == KINECT_ERR_SYNC ||
              result == KINECT_ERR_DECOMPRESS || result == KINECT_ERR_FRAME_TOO_LARGE,
          "frame receipt returned an undocumented code");
    check(programBytesKept(record), "frame receipt wrote the program's own bytes");
    check(record.dataSize <= KINECT_FRAME_CAPACITY, "record holds more than the capacity");
    if (result != KINECT_OK) {
        check(record.dataSize == 0, "a failed receipt left frame data in the record");
        for (std::uint8_t byte : record.frameInfo)
            check(byte == 0, "a failed receipt left frameInfo");
        return;
    }
    if (record.dataSize == 0) return;
    check(record.frameInfo[info::kDataType] == record.dataType, "frameInfo dataType differs");
    check(std::memcmp(record.frameInfo + info::kDeviceSn, record.deviceSN, KINECT_SN_LENGTH) == 0,
          "frameInfo SN differs");
    check(quorlane::wire::readU32(record.frameInfo + info::kDataSize) == record.dataSize,
          "frameInfo dataSize differs");
    check(quorlane::wire::readU32(record.frameInfo + info::kFrameIndex) == record.frameIndex,
          "frameInfo frameIndex differs");
}

void receiveFrames(KinectSocketHandle socket, std::uint8_t dataType, const char* sn) {
    KinectDeviceFrame record = recordFor(dataType, sn, mediator().frameBuffer.data());
    // Every call consumes at least one byte or ends with 2 at the close.
    for (;;) {
        std::int32_t result = kinect_recv_frame_data(&record, socket);
        checkRecord(record, result);
        if (result == KINECT_ERR_RECV) return;
    }
}

// A client other than a device gets no device fields; a render client whose
// hello asks for the render extension gets its options and the tag alone.
void checkOtherClient(std::uint8_t clientType, std::uint8_t dataType, const char* sn,
                      std::uint64_t key) {
    const char zero[KINECT_SN_LENGTH] = {};
    const bool asksForExtension =
        clientType == KINECT_CLIENT_RENDER &&
        std::memcmp(sn, KINECT_RENDER_EXTENSION_TAG, KINECT_SN_LENGTH) == 0;
    check(key == 0, "a client other than a device got an SN key");
    check(asksForExtension || (dataType == 0 && std::memcmp(sn, zero, KINECT_SN_LENGTH) == 0),
          "a client other than a device got device fields");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::uint16_t port = mediator().port;
    quorlane::fuzz::Peer device(quorlane::test::RawPeer::connectTo(port), data, size, false);
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    std::uint8_t clientType = 0;
    std::uint8_t dataType = 0;
    char sn[KINECT_SN_LENGTH];
    std::uint64_t key = 0;
    std::int32_t result =
        kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key);
    check(socket != KINECT_INVALID_SOCKET, "accept failed");
    check(result == KINECT_OK || result == KINECT_ERR_RECV, "hello returned an undocumented code");
    if (result == KINECT_OK) {
        if (clientType != KINECT_CLIENT_DEVICE) checkOtherClient(clientType, dataType, sn, key);
        receiveFrames(socket, dataType, sn);
    }
    quorlane::fuzz::closeAbortively(static_cast<int>(socket));
    device.stop();
    return 0;
}
