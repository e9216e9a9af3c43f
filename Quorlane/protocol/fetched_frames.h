// FetchedFrames: the render side of the all-devices exchange. A fetch asks
// the mediator for every device's latest frame and decodes the payloads into
// floats, either into new arrays handed to the caller, or kept here, one
// fetch at a time, and decoded straight into the caller's buffer when copied
// out, so that the floats are written once.
#pragma once

#include <cstdint>
#include <vector>

#include "kinect_socket.h"
#include "reusable_buffer.h"

namespace quorlane::protocol {

// One device's info block, as the reply carries it.
struct FrameInfo {
    std::uint32_t oriDataSize = 0;
    std::uint8_t dataType = 0;
    char deviceSN[KINECT_SN_LENGTH] = {};
    std::uint32_t frameIndex = 0;
};

class FetchedFrames {
public:
    FetchedFrames() = default;
    ~FetchedFrames();
    FetchedFrames(const FetchedFrames&) = delete;
    FetchedFrames& operator=(const FetchedFrames&) = delete;

    // A fetch whose array and vertices go to the caller, who releases them
    // with releaseDecodedFrames.
    std::int32_t fetchAllDevices(KinectSocket& connection, std::uint8_t* outDeviceNum,
                                 KinectDecodedFrame** outKinectDataArray, bool bDumpFrame);
    // A fetch kept here in place of the one before.
    std::int32_t fetchAllDevicesAllocated(KinectSocket& connection, std::uint8_t* outDeviceNum,
                                          bool bDumpFrame);
    // Copies frame deviceIdx of the kept fetch into the caller's buffers.
    std::int32_t fetchOneDeviceAllocated(KinectSocket& connection, char* outDeviceSN,
                                         std::uint8_t* outDataType, std::uint32_t* outFrameIndex,
                                         std::uint32_t* outVertexNum, float* outVertices,
                                         std::uint32_t* outSecondaryVertexNum,
                                         std::uint32_t* outTrianglesNum, std::uint8_t* outTriangles,
                                         std::int32_t deviceIdx);

    // Releases a handed-out array and every vertices and triangles array in it.
    static void releaseDecodedFrames(KinectDecodedFrame* array);

    // The render extension's options asked for in the hello, and those the
    // mediator granted: 0 until the first fetch's reply told.
    void requestOptions(std::uint32_t options) { mRequested = options; }
    std::uint32_t grantedOptions() const { return mGranted; }

private:
    // Where a fetch leaves the points of each payload: decoded into a new
    // vertex array per element, handed out with the array; or kept here as
    // received, decoded when copied out.
    enum class Decoding { IntoNewArrays, WhenCopiedOut };
    std::int32_t fetchFrames(KinectSocket& connection, std::uint8_t* outDeviceNum,
                             KinectDecodedFrame** outKinectDataArray, bool bDumpFrame,
                             Decoding decoding);
    // Reads the first block of the first reply to a client that asked for
    // the extension: the grant, which is then taken off *count, or device
    // 0's block, which *first then holds.
    std::int32_t readGrant(KinectSocket& connection, std::uint8_t* count, FrameInfo* first,
                           bool* firstPending);
    std::int32_t parseFrameData(KinectSocket& connection, KinectDecodedFrame& element,
                                std::uint32_t oriDataSize, std::uint32_t deviceIdx,
                                Decoding decoding);
    // Receives an as-sent LZ4 block of size bytes and inflates it into the
    // payload room of deviceIdx; *payload and *payloadSize then hold the
    // frame. 4 when the block does not inflate (the block was read whole).
    std::int32_t receiveAsSent(KinectSocket& connection, std::uint32_t size,
                               std::uint32_t deviceIdx, Decoding decoding, std::uint8_t** payload,
                               std::uint32_t* payloadSize);
    void decodeElement(KinectSocket& connection, KinectDecodedFrame& element,
                       const std::uint8_t* payload, std::uint32_t size, std::uint32_t deviceIdx,
                       Decoding decoding);
    // The buffer that payload deviceIdx of a fetch is received into.
    std::uint8_t* payloadRoom(std::uint32_t deviceIdx, std::uint32_t size, Decoding decoding);
    // Decodes the points of the kept element deviceIdx from its payload into
    // dst.
    void decodeKept(std::size_t deviceIdx, const KinectDecodedFrame& element, float* dst) const;
    void dumpFrames(KinectSocket& connection, const KinectDecodedFrame* frames,
                    std::uint8_t deviceNum, Decoding decoding);
    void releaseKept();

    // The kept fetch: the elements, their count, and each element's payload
    // as received. The payloads' room is reused by the next kept fetch.
    KinectDecodedFrame* mKinectDataArray = nullptr;
    std::uint8_t mDeviceNum = 0;
    std::vector<ReusableBuffer> mKeptPayloads;
    // The payload being received by a fetch that hands its frames out.
    ReusableBuffer mPassingPayload;
    // An as-sent LZ4 block, before it is inflated.
    ReusableBuffer mAsSentBlock;
    std::uint32_t mRequested = 0;
    std::uint32_t mGranted = 0;
    bool mGrantRead = false;
};

}  // namespace quorlane::protocol
