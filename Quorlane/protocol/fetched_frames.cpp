// FetchedFrames' kept fetch: each payload kept as it arrived, one device's
// frame at a time decoded straight into the caller's buffers, so the floats
// are written once, where the caller reads them.
#include "fetched_frames.h"

#include <cstring>

#include "point_frame.h"
#include "sn.h"
#include "wire.h"

namespace quorlane::protocol {

// Holds the result of one kept fetch and copies single devices out of it on demand.
// fetchAllDevicesAllocated replaces the kept elements and payloads, and fetchOneDeviceAllocated
// then serves one index at a time, decoding the points from the payload at that moment. Elements
// and payloads share the device index, so both must come from the same fetch. The destructor frees
// what is still kept, while arrays handed out by fetchAllDevices are freed through
// releaseDecodedFrames.
FetchedFrames::~FetchedFrames() { releaseKept(); }

void FetchedFrames::releaseDecodedFrames(KinectDecodedFrame* array) {
    if (array == nullptr) return;
    // Element 0 carries the array's length, because fetchFrames writes the count into an element
    // before reading its data. Elements that a failed fetch did not reach hold null pointers,
    // which delete[] accepts.
    for (unsigned i = 0; i < array[0].deviceNum; ++i) {
        delete[] array[i].vertices;
        delete[] array[i].triangles;
    }
    delete[] array;
}

void FetchedFrames::releaseKept() {
    if (mKinectDataArray == nullptr) return;
    // The payloads stay for the next fetch to reuse; the store's elements
    // own no vertex arrays.
    for (unsigned i = 0; i < mKinectDataArray[0].deviceNum; ++i) {
        delete[] mKinectDataArray[i].triangles;
    }
    delete[] mKinectDataArray;
    // The null pointer makes a second release harmless and marks the store as empty for
    // fetchOneDeviceAllocated.
    mKinectDataArray = nullptr;
}

std::int32_t FetchedFrames::fetchAllDevicesAllocated(KinectSocket& connection,
                                                     std::uint8_t* outDeviceNum, bool bDumpFrame) {
    // The old elements go first because fetchFrames may return without storing an array, on an
    // error or a zero count; the pointer must then be null rather than the previous fetch's.
    releaseKept();
    *outDeviceNum = 0;
    std::int32_t result = fetchFrames(connection, &mDeviceNum, &mKinectDataArray, bDumpFrame,
                                      Decoding::WhenCopiedOut);
    // The payloads of devices beyond this fetch are not kept for later ones.
    mKeptPayloads.resize(mKinectDataArray != nullptr ? mDeviceNum : 0);
    connection.log() << "KinectSocket::fetchAllDevicesAllocated done deviceNum="
                     << static_cast<unsigned>(mDeviceNum) << ", errorCode=" << result << "\n";
    connection.flushLog();
    if (result != KINECT_OK) return result;
    *outDeviceNum = mDeviceNum;
    return KINECT_OK;
}

void FetchedFrames::decodeKept(std::size_t deviceIdx, const KinectDecodedFrame& element,
                               float* dst) const {
    // The counts were stored only after point_frame::measure accepted this payload, so they match
    // its bytes. dst needs kFloatsPerVertex floats for each vertex of both counts.
    point_frame::decodeFrame(dst, mKeptPayloads[deviceIdx].data(), element.vertexNum,
                             element.secondaryVertexNum);
}

std::int32_t FetchedFrames::fetchOneDeviceAllocated(
    KinectSocket& connection, char* outDeviceSN, std::uint8_t* outDataType,
    std::uint32_t* outFrameIndex, std::uint32_t* outVertexNum, float* outVertices,
    std::uint32_t* outSecondaryVertexNum, std::uint32_t* outTrianglesNum,
    std::uint8_t* outTriangles, std::int32_t deviceIdx) {
    if (deviceIdx < 0 || deviceIdx >= mDeviceNum) {
        connection.log() << "KinectSocket::fetchOneDeviceAllocated Failed for deviceNum="
                         << static_cast<unsigned>(mDeviceNum)
                         << ", but input deviceIdx=" << deviceIdx << "\n";
        connection.flushLog();
        return KINECT_ERR_NO_DEVICE;
    }
    // The index check alone is not enough: a fetch that fails before its count is stored leaves
    // mDeviceNum as it was, with no array behind it.
    if (mKinectDataArray == nullptr) {
        connection.log()
            << "KinectSocket::fetchOneDeviceAllocated Failed for mKinectDataArray is null\n";
        connection.flushLog();
        return KINECT_ERR_NO_DEVICE;
    }
    const KinectDecodedFrame& element = mKinectDataArray[deviceIdx];
    std::memcpy(outDeviceSN, element.deviceSN, wire::kSnLength);
    *outDataType = element.dataType;
    *outFrameIndex = element.frameIndex;
    *outVertexNum = element.vertexNum;
    *outSecondaryVertexNum = element.secondaryVertexNum;
    const std::uint32_t total = element.vertexNum + element.secondaryVertexNum;
    // Zero counts also stand for an empty or undecodable payload, whose buffer may hold nothing or
    // bytes of an earlier fetch, so it must not be decoded.
    if (total != 0) decodeKept(static_cast<std::size_t>(deviceIdx), element, outVertices);
    *outTrianglesNum = element.trianglesNum;
    if (element.trianglesNum != 0) {
        // Six bytes per triangle, so 10 triangles copy 60 bytes; the size_t operand keeps the
        // product from wrapping at 32 bits.
        std::memcpy(outTriangles, element.triangles, 6 * std::size_t{element.trianglesNum});
    }
    connection.log() << "KinectSocket::fetchOneDeviceAllocated done successfully deviceSN="
                     << snText(element.deviceSN)
                     << ", dataType=" << static_cast<unsigned>(element.dataType)
                     << ", frameIndex=" << element.frameIndex << ", vertexNum=" << element.vertexNum
                     << ", secondaryVertexNum=" << element.secondaryVertexNum
                     << ", totalVertexNum=" << total << ", trianglesNum=" << element.trianglesNum
                     << "\n";
    connection.flushLog();
    return KINECT_OK;
}

}  // namespace quorlane::protocol
