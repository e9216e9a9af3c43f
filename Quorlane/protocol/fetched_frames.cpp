// Fetched frame access: the render side keeps the latest fetch and copies one
// device's frame at a time into the caller's buffers. The store keeps each
// payload as it arrived and decodes it straight into the caller's buffer, so
// the floats are written once, where the caller reads them.
#include <cstring>

#include "kinect_socket.h"
#include "point_frame.h"
#include "wire.h"

namespace quorlane {

void KinectSocket::releaseDecodedFrames(KinectDecodedFrame* array) {
    if (array == nullptr) return;
    for (unsigned i = 0; i < array[0].deviceNum; ++i) {
        delete[] array[i].vertices;
        delete[] array[i].triangles;
    }
    delete[] array;
}

void KinectSocket::releaseFetchedFrames() {
    if (mKinectDataArray == nullptr) return;
    // The payloads stay for the next fetch to reuse; the store's elements
    // own no vertex arrays.
    for (unsigned i = 0; i < mKinectDataArray[0].deviceNum; ++i) {
        delete[] mKinectDataArray[i].triangles;
    }
    delete[] mKinectDataArray;
    mKinectDataArray = nullptr;
}

std::int32_t KinectSocket::fetchAllDevicesAllocated(std::uint8_t* outDeviceNum, bool bDumpFrame) {
    releaseFetchedFrames();
    *outDeviceNum = 0;
    std::int32_t result =
        fetchFrames(&mDeviceNum, &mKinectDataArray, bDumpFrame, Decoding::WhenCopiedOut);
    // The payloads of devices beyond this fetch are not kept for later ones.
    mKeptPayloads.resize(mKinectDataArray != nullptr ? mDeviceNum : 0);
    mLogStream << "KinectSocket::fetchAllDevicesAllocated done deviceNum="
               << static_cast<unsigned>(mDeviceNum) << ", errorCode=" << result << "\n";
    flushLog();
    if (result != KINECT_OK) return result;
    *outDeviceNum = mDeviceNum;
    return KINECT_OK;
}

void KinectSocket::decodeKept(std::size_t deviceIdx, const KinectDecodedFrame& element,
                              float* dst) const {
    point_frame::decodeFrame(dst, mKeptPayloads[deviceIdx].data(), element.vertexNum,
                             element.secondaryVertexNum);
}

std::int32_t KinectSocket::fetchOneDeviceAllocated(
    char* outDeviceSN, std::uint8_t* outDataType, std::uint32_t* outFrameIndex,
    std::uint32_t* outVertexNum, float* outVertices, std::uint32_t* outSecondaryVertexNum,
    std::uint32_t* outTrianglesNum, std::uint8_t* outTriangles, std::int32_t deviceIdx) {
    if (deviceIdx < 0 || deviceIdx >= mDeviceNum) {
        mLogStream << "KinectSocket::fetchOneDeviceAllocated Failed for deviceNum="
                   << static_cast<unsigned>(mDeviceNum) << ", but input deviceIdx=" << deviceIdx
                   << "\n";
        flushLog();
        return KINECT_ERR_NO_DEVICE;
    }
    if (mKinectDataArray == nullptr) {
        mLogStream << "KinectSocket::fetchOneDeviceAllocated Failed for mKinectDataArray is null\n";
        flushLog();
        return KINECT_ERR_NO_DEVICE;
    }
    const KinectDecodedFrame& element = mKinectDataArray[deviceIdx];
    std::memcpy(outDeviceSN, element.deviceSN, wire::kSnLength);
    *outDataType = element.dataType;
    *outFrameIndex = element.frameIndex;
    *outVertexNum = element.vertexNum;
    *outSecondaryVertexNum = element.secondaryVertexNum;
    const std::uint32_t total = element.vertexNum + element.secondaryVertexNum;
    if (total != 0) decodeKept(static_cast<std::size_t>(deviceIdx), element, outVertices);
    *outTrianglesNum = element.trianglesNum;
    if (element.trianglesNum != 0) {
        std::memcpy(outTriangles, element.triangles, 6 * std::size_t{element.trianglesNum});
    }
    mLogStream << "KinectSocket::fetchOneDeviceAllocated done successfully deviceSN="
               << snText(element.deviceSN)
               << ", dataType=" << static_cast<unsigned>(element.dataType)
               << ", frameIndex=" << element.frameIndex << ", vertexNum=" << element.vertexNum
               << ", secondaryVertexNum=" << element.secondaryVertexNum
               << ", totalVertexNum=" << total << ", trianglesNum=" << element.trianglesNum << "\n";
    flushLog();
    return KINECT_OK;
}

}  // namespace quorlane
