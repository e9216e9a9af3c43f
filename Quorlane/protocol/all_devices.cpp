// All-devices broadcast: the mediator's reply to command 1 and the render
// side's fetch, which decodes every payload into floats, at once or, for the
// store, when the frame is copied out.
#include <cstring>

#include "kinect_socket.h"
#include "point_frame.h"
#include "wire.h"

namespace quorlane {

// The reply has no overall length: a count byte, then per record its frameInfo block and its frame
// bytes, and the client finds each boundary from the size inside the block. record.dataSize sets
// how many bytes go out, so it must agree with the size in frameInfo, or every later record is
// misread. For two devices with frames of 0 and 34 bytes, 1 + 21 + 21 + 34 = 77 bytes are sent.
std::int32_t KinectSocket::sendAllDevicesData(SocketHandle clientSocket, std::uint8_t deviceNum,
                                              const KinectDeviceFrame* deviceFrames) {
    mLogStream << "KinectSocket::sendAllDevicesData start deviceNum="
               << static_cast<unsigned>(deviceNum) << "\n";
    flushLog();
    const std::int64_t start = platform::steadyNanoseconds();
    std::int64_t sent = sendWhole(clientSocket, &deviceNum, 1);
    // The deadline is tested before the general failure test, which keeps a time-out (15) apart
    // from a failed send (1). The two sends in the loop follow the same order.
    if (sendTimedOut(sent, "KinectSocket::sendAllDevicesData send deviceNum")) {
        return KINECT_ERR_TIMEOUT;
    }
    if (sent < 0) {
        mLogStream << "KinectSocket::sendAllDevicesData send deviceNum data with error: " << sent
                   << "\n";
        flushLog();
        return KINECT_ERR_SEND;
    }
    // A zero count is already the whole reply, and deviceFrames is not read.
    if (deviceNum == 0) return KINECT_OK;
    for (unsigned i = 0; i < deviceNum; ++i) {
        const KinectDeviceFrame& record = deviceFrames[i];
        sent = sendWhole(clientSocket, record.frameInfo, sizeof record.frameInfo);
        if (sendTimedOut(sent, "KinectSocket::sendAllDevicesData sending info")) {
            return KINECT_ERR_TIMEOUT;
        }
        if (sent < 0) {
            mLogStream << "KinectSocket::sendAllDevicesData Failed sending info deviceSN="
                       << snText(record.deviceSN) << "\n";
            flushLog();
            return KINECT_ERR_SEND;
        }
        mLogStream << "KinectSocket::sendAllDevicesData sent No." << i
                   << " info done dataType=" << static_cast<unsigned>(record.dataType)
                   << ", dataSize=" << record.dataSize << ", frameIndex=" << record.frameIndex
                   << ", deviceSN=" << snText(record.deviceSN) << "\n";
        flushLog();
        // A record that holds no frame is answered by its info block alone. fetchFrames skips the
        // payload on the same condition, which keeps both ends in step.
        if (record.dataSize == 0) continue;
        // The summary serves the log line only. The frame bytes go out unchanged, whatever the
        // counts in them say.
        const point_frame::Summary summary =
            point_frame::readSummary(record.frameBuffer, record.dataSize);
        mLogStream << "Tip: KinectSocket::sendAllDevicesData frameIndex=" << record.frameIndex
                   << ", outDataSize=" << record.dataSize << ", headNum=" << summary.headNum
                   << ", bodyNum=" << summary.bodyNum << ", bodyParam=" << summary.bodyParam
                   << "\n";
        flushLog();
        sent = sendWhole(clientSocket, record.frameBuffer, record.dataSize);
        if (sendTimedOut(sent, "KinectSocket::sendAllDevicesData sending data")) {
            return KINECT_ERR_TIMEOUT;
        }
        if (sent < 0) {
            mLogStream << "KinectSocket::sendAllDevicesData Failed sending data deviceSN="
                       << snText(record.deviceSN) << "\n";
            flushLog();
            return KINECT_ERR_SEND;
        }
        // Goes out with the next flushed line.
        mLogStream << "KinectSocket::sendAllDevicesData sent No." << i
                   << " data done sentBytes=" << sent << "\n";
    }
    mLogStream << "KinectSocket::sendAllDevicesData done sent data used "
               << elapsedMilliseconds(start) << " ms\n";
    flushLog();
    return KINECT_OK;
}

std::int32_t KinectSocket::fetchAllDevices(std::uint8_t* outDeviceNum,
                                           KinectDecodedFrame** outKinectDataArray,
                                           bool bDumpFrame) {
    return fetchFrames(outDeviceNum, outKinectDataArray, bDumpFrame, Decoding::IntoNewArrays);
}

// Runs the whole exchange for both ways of fetching; decoding decides whether the points become
// floats now or the raw payloads are kept. If the request or the count fails, neither output is
// written. A failure inside the loop can leave reply bytes unread, so the connection is then out
// of step.
std::int32_t KinectSocket::fetchFrames(std::uint8_t* outDeviceNum,
                                       KinectDecodedFrame** outKinectDataArray, bool bDumpFrame,
                                       Decoding decoding) {
    mLogStream << "\nKinectSocket::fetchAllDevices start bDumpFrame=" << bDumpFrame << "\n";
    flushLog();
    std::int32_t result =
        sendKinectMsgType(static_cast<std::uint8_t>(wire::KinectMsgType::FetchAllDevices));
    if (result != KINECT_OK) return result;
    std::uint8_t count = 0;
    std::uint32_t received = 0;
    result = receiveData(&received, &count, mConnectSocket, 1);
    if (result != KINECT_OK) return result;
    mLogStream << "KinectSocket::fetchAllDevices current device num="
               << static_cast<unsigned>(count) << "\n";
    flushLog();
    *outDeviceNum = count;
    if (count == 0) return KINECT_OK;
    // The trailing () zeroes every element, so those that a failed fetch never reaches have null
    // pointers and zero counts. The array is handed to the caller before the loop, which lets the
    // caller release it after a failure too.
    KinectDecodedFrame* frames = new KinectDecodedFrame[count]();
    *outKinectDataArray = frames;
    for (unsigned i = 0; i < count; ++i) {
        KinectDecodedFrame& element = frames[i];
        element.deviceNum = count;
        std::uint32_t oriDataSize = 0;
        result =
            parseFrameInfo(&oriDataSize, &element.dataType, element.deviceSN, &element.frameIndex);
        if (result != KINECT_OK) {
            mLogStream << "KinectSocket::fetchAllDevices Failed for parseFrameInfo deviceIdx=" << i
                       << "\n";
            flushLog();
            return result;
        }
        // The element keeps its SN, data type and frame index, with zero counts and null vertices.
        if (oriDataSize == 0) continue;
        result = parseFrameData(element, oriDataSize, i, decoding);
        if (result != KINECT_OK) {
            mLogStream << "KinectSocket::fetchAllDevices Failed for parseFrameData deviceIdx=" << i
                       << "\n";
            flushLog();
            return result;
        }
    }
    // Reached only when every device was received. The mode is passed along because kept frames
    // have counts but null vertices at this point.
    if (bDumpFrame) dumpFrames(frames, count, decoding);
    return KINECT_OK;
}

std::int32_t KinectSocket::parseFrameInfo(std::uint32_t* oriDataSize, std::uint8_t* dataType,
                                          char* deviceSN, std::uint32_t* frameIndex) {
    using namespace wire::frame_info;
    std::uint8_t block[kSize] = {};
    std::uint32_t received = 0;
    // The block is read whole into a local buffer before any field is taken from it, so a failed
    // receive leaves the caller's outputs as they were.
    std::int32_t result = receiveData(&received, block, mConnectSocket, sizeof block);
    if (result != KINECT_OK) return result;
    *dataType = block[kDataType];
    // No terminator is copied. In a KinectDecodedFrame the two zero bytes behind deviceSN end the
    // text.
    std::memcpy(deviceSN, block + kDeviceSn, wire::kSnLength);
    *oriDataSize = wire::readU32(block + kDataSize);
    *frameIndex = wire::readU32(block + kFrameIndex);
    mLogStream << "KinectSocket::parseFrameInfo done dataType=" << static_cast<unsigned>(*dataType)
               << ", deviceSN=" << snText(deviceSN) << ", oriDataSize=" << *oriDataSize
               << ", frameIndex=" << *frameIndex << "\n";
    flushLog();
    return KINECT_OK;
}

// Expects a zeroed element and a size other than 0. A payload that is received but not decoded
// still counts as success, so one bad frame does not end the fetch of the remaining devices.
std::int32_t KinectSocket::parseFrameData(KinectDecodedFrame& element, std::uint32_t oriDataSize,
                                          std::uint32_t deviceIdx, Decoding decoding) {
    if (oriDataSize > wire::kFrameCapacity) {
        // A conforming mediator never forwards more than the capacity, and
        // nothing is allocated for a size a peer chose without a bound.
        mLogStream << "KinectSocket::parseFrameData Failed for oriDataSize larger than the frame"
                      " capacity oriDataSize="
                   << oriDataSize << "\n";
        flushLog();
        return KINECT_ERR_FRAME_TOO_LARGE;
    }
    std::uint8_t* payload = payloadRoom(deviceIdx, oriDataSize, decoding);
    std::uint32_t received = 0;
    // The capacity check above keeps the size far below the int32_t limit, so the cast loses
    // nothing.
    std::int32_t result = receiveUncleared(&received, payload, mConnectSocket,
                                           static_cast<std::int32_t>(oriDataSize));
    if (result != KINECT_OK) return result;
    mLogStream << "KinectSocket::parseFrameData receivedBytes=" << received
               << ", oriDataSize=" << oriDataSize << "\n";
    flushLog();
    if (element.dataType != 0) {
        std::uint32_t headNum = 0;
        std::uint32_t bodyNum = 0;
        // The counts come from the peer and are held against the received size before they set an
        // allocation. With headNum 2 and bodyNum 1 a frame needs 16 + 9 * 3 = 43 bytes; at 42 it
        // is not decoded, at 43 it yields 18 floats.
        if (point_frame::measure(payload, oriDataSize, &headNum, &bodyNum)) {
            if (decoding == Decoding::IntoNewArrays) {
                // Widening headNum first makes the sum and the product 64-bit. A well-formed frame
                // without points still gets a non-null, zero-length array that has to be released.
                element.vertices = new float[wire::point_frame::kFloatsPerVertex *
                                             (std::size_t{headNum} + bodyNum)];
                point_frame::decodeFrame(element.vertices, payload, headNum, bodyNum);
            }
            // The counts are set in both modes, so a kept frame reports its points while vertices
            // is still null.
            element.vertexNum = headNum;
            element.secondaryVertexNum = bodyNum;
        } else {
            // The payload was read whole, so the reply stays in step; its
            // element keeps zero counts and no vertices.
            mLogStream << "KinectSocket::parseFrameData Failed for payload not well-formed,"
                          " not decoded deviceIdx="
                       << deviceIdx << ", oriDataSize=" << oriDataSize << "\n";
            flushLog();
        }
    }
    mLogStream << "KinectSocket::parseFrameData done outVertexNum=" << element.vertexNum
               << ", outSecondaryVertexNum=" << element.secondaryVertexNum
               << ", outTrianglesNum=" << element.trianglesNum << "\n\n";
    flushLog();
    return KINECT_OK;
}

// When decoding at once, one buffer serves all devices in turn, since each payload is decoded
// before the next arrives. Kept payloads need a buffer per device, because they must outlast the
// fetch.
std::uint8_t* KinectSocket::payloadRoom(std::uint32_t deviceIdx, std::uint32_t size,
                                        Decoding decoding) {
    if (decoding == Decoding::IntoNewArrays) return mPassingPayload.room(size);
    // This grows the list but does not shrink it: a fetch of one device after a fetch of three
    // leaves entries 1 and 2 in place, so the list's size is not the device count.
    if (mKeptPayloads.size() <= deviceIdx) mKeptPayloads.resize(deviceIdx + 1);
    return mKeptPayloads[deviceIdx].room(size);
}

}  // namespace quorlane
