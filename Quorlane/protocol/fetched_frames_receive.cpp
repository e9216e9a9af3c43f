// A fetch: command 1, the device count, and per device its frame info and
// payload, decoded into a new array or kept as received.
#include <cstring>

#include "fetched_frames.h"
#include "operations.h"
#include "point_frame.h"
#include "sn.h"
#include "wire.h"

namespace quorlane::protocol {

namespace {

std::int32_t parseFrameInfo(KinectSocket& connection, std::uint32_t* oriDataSize,
                            std::uint8_t* dataType, char* deviceSN, std::uint32_t* frameIndex) {
    using namespace wire::frame_info;
    std::uint8_t block[kSize] = {};
    std::uint32_t received = 0;
    std::int32_t result =
        connection.receiveData(&received, block, connection.getConnectSocket(), sizeof block);
    if (result != KINECT_OK) return result;
    *dataType = block[kDataType];
    std::memcpy(deviceSN, block + kDeviceSn, wire::kSnLength);
    *oriDataSize = wire::readU32(block + kDataSize);
    *frameIndex = wire::readU32(block + kFrameIndex);
    connection.log() << "KinectSocket::parseFrameInfo done dataType="
                     << static_cast<unsigned>(*dataType) << ", deviceSN=" << snText(deviceSN)
                     << ", oriDataSize=" << *oriDataSize << ", frameIndex=" << *frameIndex << "\n";
    connection.flushLog();
    return KINECT_OK;
}

}  // namespace

std::int32_t FetchedFrames::fetchAllDevices(KinectSocket& connection, std::uint8_t* outDeviceNum,
                                            KinectDecodedFrame** outKinectDataArray,
                                            bool bDumpFrame) {
    return fetchFrames(connection, outDeviceNum, outKinectDataArray, bDumpFrame,
                       Decoding::IntoNewArrays);
}

std::int32_t FetchedFrames::fetchFrames(KinectSocket& connection, std::uint8_t* outDeviceNum,
                                        KinectDecodedFrame** outKinectDataArray, bool bDumpFrame,
                                        Decoding decoding) {
    connection.log() << "\nKinectSocket::fetchAllDevices start bDumpFrame=" << bDumpFrame << "\n";
    connection.flushLog();
    std::int32_t result = sendKinectMsgType(
        connection, static_cast<std::uint8_t>(wire::KinectMsgType::FetchAllDevices));
    if (result != KINECT_OK) return result;
    std::uint8_t count = 0;
    std::uint32_t received = 0;
    result = connection.receiveData(&received, &count, connection.getConnectSocket(), 1);
    if (result != KINECT_OK) return result;
    connection.log() << "KinectSocket::fetchAllDevices current device num="
                     << static_cast<unsigned>(count) << "\n";
    connection.flushLog();
    *outDeviceNum = count;
    if (count == 0) return KINECT_OK;
    KinectDecodedFrame* frames = new KinectDecodedFrame[count]();
    *outKinectDataArray = frames;
    for (unsigned i = 0; i < count; ++i) {
        KinectDecodedFrame& element = frames[i];
        element.deviceNum = count;
        std::uint32_t oriDataSize = 0;
        result = parseFrameInfo(connection, &oriDataSize, &element.dataType, element.deviceSN,
                                &element.frameIndex);
        if (result != KINECT_OK) {
            connection.log() << "KinectSocket::fetchAllDevices Failed for parseFrameInfo deviceIdx="
                             << i << "\n";
            connection.flushLog();
            return result;
        }
        if (oriDataSize == 0) continue;
        result = parseFrameData(connection, element, oriDataSize, i, decoding);
        if (result != KINECT_OK) {
            connection.log() << "KinectSocket::fetchAllDevices Failed for parseFrameData deviceIdx="
                             << i << "\n";
            connection.flushLog();
            return result;
        }
    }
    if (bDumpFrame) dumpFrames(connection, frames, count, decoding);
    return KINECT_OK;
}

std::int32_t FetchedFrames::parseFrameData(KinectSocket& connection, KinectDecodedFrame& element,
                                           std::uint32_t oriDataSize, std::uint32_t deviceIdx,
                                           Decoding decoding) {
    if (oriDataSize > wire::kFrameCapacity) {
        // A conforming mediator never forwards more than the capacity, and
        // nothing is allocated for a size a peer chose without a bound.
        connection.log()
            << "KinectSocket::parseFrameData Failed for oriDataSize larger than the frame"
               " capacity oriDataSize="
            << oriDataSize << "\n";
        connection.flushLog();
        return KINECT_ERR_FRAME_TOO_LARGE;
    }
    std::uint8_t* payload = payloadRoom(deviceIdx, oriDataSize, decoding);
    std::uint32_t received = 0;
    std::int32_t result = connection.receiveUncleared(
        &received, payload, connection.getConnectSocket(), static_cast<std::int32_t>(oriDataSize));
    if (result != KINECT_OK) return result;
    connection.log() << "KinectSocket::parseFrameData receivedBytes=" << received
                     << ", oriDataSize=" << oriDataSize << "\n";
    connection.flushLog();
    if (element.dataType != 0) {
        std::uint32_t headNum = 0;
        std::uint32_t bodyNum = 0;
        if (point_frame::measure(payload, oriDataSize, &headNum, &bodyNum)) {
            if (decoding == Decoding::IntoNewArrays) {
                element.vertices = new float[wire::point_frame::kFloatsPerVertex *
                                             (std::size_t{headNum} + bodyNum)];
                point_frame::decodeFrame(element.vertices, payload, headNum, bodyNum);
            }
            element.vertexNum = headNum;
            element.secondaryVertexNum = bodyNum;
        } else {
            // The payload was read whole, so the reply stays in step; its
            // element keeps zero counts and no vertices.
            connection.log() << "KinectSocket::parseFrameData Failed for payload not well-formed,"
                                " not decoded deviceIdx="
                             << deviceIdx << ", oriDataSize=" << oriDataSize << "\n";
            connection.flushLog();
        }
    }
    connection.log() << "KinectSocket::parseFrameData done outVertexNum=" << element.vertexNum
                     << ", outSecondaryVertexNum=" << element.secondaryVertexNum
                     << ", outTrianglesNum=" << element.trianglesNum << "\n\n";
    connection.flushLog();
    return KINECT_OK;
}

std::uint8_t* FetchedFrames::payloadRoom(std::uint32_t deviceIdx, std::uint32_t size,
                                         Decoding decoding) {
    if (decoding == Decoding::IntoNewArrays) return mPassingPayload.room(size);
    if (mKeptPayloads.size() <= deviceIdx) mKeptPayloads.resize(deviceIdx + 1);
    return mKeptPayloads[deviceIdx].room(size);
}

}  // namespace quorlane::protocol
