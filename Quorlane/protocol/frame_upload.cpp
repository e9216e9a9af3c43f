// Frame upload: device to mediator, behind a 12-byte header, LZ4 on request.
#include <lz4.h>
#include <cstring>

#include "deadline.h"
#include "operations.h"
#include "point_frame.h"
#include "send_block.h"
#include "wire.h"

namespace quorlane::protocol {
namespace {

namespace layout = wire::frame_header;
using wire::kCompressLz4;
using wire::kCompressNone;

// Moves frames from a device to the mediator as a fixed header followed by an optional payload.
// sendKinectFrameData compresses if asked and falls back to the plain frame when the result does
// not fit. The mediator receives in one of two ways: recvKinectFrameData leaves an inflated frame
// in the record, while recvKinectFrameDataAsSent stores the payload exactly as it came. Both
// receivers share the header reading, the dropping of oversized payloads and the info block that a
// fetch later forwards. They clear the record's sizes first and write the info block last, so a
// failed receipt leaves that block zeroed.
std::int32_t compressData(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t size) {
    return LZ4_compress_default(reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
                                static_cast<int>(size), static_cast<int>(wire::kFrameCapacity));
}

std::int32_t decompressData(KinectSocket& connection, std::uint8_t* dst, std::uint32_t* outSize,
                            const std::uint8_t* src, std::uint32_t compressedDataSize) {
    const std::int64_t start = platform::steadyNanoseconds();
    // The capacity bounds what LZ4 may write to dst. Malformed input or output beyond the capacity
    // gives a negative result, which becomes size 0 and KINECT_ERR_DECOMPRESS.
    int produced = LZ4_decompress_safe(
        reinterpret_cast<const char*>(src), reinterpret_cast<char*>(dst),
        static_cast<int>(compressedDataSize), static_cast<int>(wire::kFrameCapacity));
    *outSize = produced > 0 ? static_cast<std::uint32_t>(produced) : 0;
    connection.log() << "NelgraveKinectSocket::decompressData compressedDataSize="
                     << compressedDataSize << ", decompressedDataSize=" << *outSize << ", used "
                     << elapsedMilliseconds(start) << ", ms\n";
    connection.flushLog();
    return produced > 0 ? KINECT_OK : KINECT_ERR_DECOMPRESS;
}

// The block that a fetch forwards in front of the record's payload.
void writeFrameInfo(KinectDeviceFrame* frame, std::uint32_t infoDataSize) {
    using namespace wire::frame_info;
    frame->frameInfo[kDataType] = frame->dataType;
    std::memcpy(frame->frameInfo + kDeviceSn, frame->deviceSN, wire::kSnLength);
    // The size is a separate argument because the as-sent path adds a flag bit to it that must not
    // appear in the record's dataSize.
    wire::writeU32(frame->frameInfo + kDataSize, infoDataSize);
    wire::writeU32(frame->frameInfo + kFrameIndex, frame->frameIndex);
}

void clearRecord(KinectDeviceFrame* frame) {
    // A dataSize of 0 marks the record as holding no payload. The frame buffer itself is not
    // touched here; a receiver that needs it zeroed does so itself.
    frame->dataSize = 0;
    frame->frameIndex = 0;
    std::memset(frame->frameInfo, 0, sizeof frame->frameInfo);
}

// An error already pending on the connection is returned without reading the socket.
std::int32_t failedForPendingError(KinectSocket& connection) {
    connection.log() << "\nKinectSocket::recvKinectFrameData Failed since mErrorCode="
                     << connection.getErrorCode() << "\n";
    connection.flushLog();
    return connection.getErrorCode();
}

// Reads a frame header: the payload's size and method, the frame index into
// the record. Logs only a failure of the sync bytes.
std::int32_t receiveHeader(KinectSocket& connection, SocketHandle clientSocket,
                           KinectDeviceFrame* frame, std::uint8_t* compressMethod,
                           std::uint32_t* payloadSize) {
    std::uint8_t header[layout::kSize];
    std::uint32_t received = 0;
    const std::int32_t result =
        connection.receiveData(&received, header, clientSocket, sizeof header);
    if (result != KINECT_OK) return result;
    // Without both sync bytes the position in the stream is unknown, so the size field is not used
    // and nothing more is read.
    if (header[layout::kSync0] != layout::kSync || header[layout::kSync1] != layout::kSync) {
        connection.log() << "KinectSocket::recvKinectFrameData Failed for head info not match\n";
        connection.flushLog();
        return KINECT_ERR_SYNC;
    }
    *compressMethod = header[layout::kCompressMethod];
    *payloadSize = wire::readU32(header + layout::kDataSize);
    // The index goes into the record before the payload is checked, so the messages about an
    // oversized or undecodable frame can name it.
    frame->frameIndex = wire::readU32(header + layout::kFrameIndex);
    return KINECT_OK;
}

// Drops a payload larger than the capacity, so that the next header is read
// in step.
std::int32_t dropOversized(KinectSocket& connection, SocketHandle clientSocket,
                           const KinectDeviceFrame* frame, std::uint32_t payloadSize) {
    connection.log() << "KinectSocket::recvKinectFrameData Failed for frame larger than the frame"
                        " capacity dataSize="
                     << payloadSize << ", frameIndex=" << frame->frameIndex << "\n";
    connection.flushLog();
    const std::int32_t result = connection.discardData(clientSocket, payloadSize);
    // A failed discard takes precedence, because the stream is then no longer at the start of a
    // header. After a full discard the caller learns only that this one frame was lost.
    return result != KINECT_OK ? result : KINECT_ERR_FRAME_TOO_LARGE;
}

}  // namespace

std::int32_t sendKinectFrameData(KinectSocket& connection, const std::uint8_t* data,
                                 std::uint32_t totalDataSize, std::uint32_t frameIndex,
                                 std::uint8_t compressMethod) {
    const std::int64_t start = platform::steadyNanoseconds();
    connection.log() << "\nKinectSocket::sendKinectFrameData start totalDataSize=" << totalDataSize
                     << ", frameIndex=" << frameIndex
                     << ", compressMethod=" << static_cast<int>(compressMethod) << "\n";
    connection.flushLog();
    const std::uint8_t* toSend = data;
    std::uint32_t sendSize = totalDataSize;
    // An empty frame skips compression and goes out as a header with size 0.
    if (compressMethod != kCompressNone && totalDataSize != 0) {
        std::int32_t compressed = compressData(connection.getSendBuffer(), data, totalDataSize);
        // LZ4_compress_default returns 0 when its output does not fit the capacity. On success the
        // header must carry the compressed size: a frame of 600000 bytes packed into 200000 is
        // announced as 200000.
        if (compressed > 0) {
            toSend = connection.getSendBuffer();
            sendSize = static_cast<std::uint32_t>(compressed);
        } else if (totalDataSize <= wire::kFrameCapacity) {
            // LZ4 could not fit the frame into the capacity: the frame itself
            // fits, so it goes out as it is rather than being lost.
            compressMethod = kCompressNone;
            connection.log()
                << "KinectSocket::sendKinectFrameData compressed data does not fit the frame"
                   " capacity, sending uncompressed compressMethod=0\n";
            connection.flushLog();
        } else {
            connection.log()
                << "KinectSocket::sendKinectFrameData Failed for frame larger than the frame"
                   " capacity totalDataSize="
                << totalDataSize << "\n";
            connection.flushLog();
            return KINECT_ERR_FRAME_TOO_LARGE;
        }
    }
    std::uint8_t header[layout::kSize];
    // Filling the whole header with the sync value sets the sync bytes, and any byte that the
    // fields below do not overwrite keeps that value as well.
    std::memset(header, layout::kSync, sizeof header);
    // Written after the compression attempt, since the fallback above may have changed the method
    // to none; the receiver picks its decoding by this byte.
    header[layout::kCompressMethod] = compressMethod;
    wire::writeU32(header + layout::kDataSize, sendSize);
    wire::writeU32(header + layout::kFrameIndex, frameIndex);
    std::int32_t result = sendBlock(
        connection, connection.getConnectSocket(), header, sizeof header,
        {"KinectSocket::sendKinectFrameData send frame info",
         textAndResultLine("KinectSocket::sendKinectFrameData send frame info with error: ")});
    // For an empty frame the header is the whole message; the receivers likewise stop after a zero
    // size.
    if (result != KINECT_OK || totalDataSize == 0) return result;
    std::uint32_t trialIdx = 0;
    result = sendBlock(
        connection, connection.getConnectSocket(), toSend, sendSize,
        {"KinectSocket::sendKinectFrameData send frame data",
         textAndResultLine("KinectSocket::sendKinectFrameData send frame data with error: ")},
        &trialIdx);
    if (result != KINECT_OK) return result;
    connection.log() << "KinectSocket::sendKinectFrameData done totalSentBytes=" << sendSize
                     << ", trialIdx=" << trialIdx
                     << ", compressMethod=" << static_cast<int>(compressMethod) << ", used "
                     << elapsedMilliseconds(start) << " ms\n";
    connection.flushLog();
    return KINECT_OK;
}

std::int32_t recvKinectFrameData(KinectSocket& connection, KinectDeviceFrame* frame,
                                 SocketHandle clientSocket) {
    clearRecord(frame);
    // Clearing the full capacity keeps bytes of a longer earlier frame from remaining behind a
    // shorter one.
    std::memset(frame->frameBuffer, 0, wire::kFrameCapacity);
    if (connection.getErrorCode() != KINECT_OK) return failedForPendingError(connection);
    const std::int64_t start = platform::steadyNanoseconds();
    connection.log() << "KinectSocket::recvKinectFrameData start\n";
    connection.flushLog();
    std::uint8_t method = 0;
    std::uint32_t payloadSize = 0;
    std::int32_t result = receiveHeader(connection, clientSocket, frame, &method, &payloadSize);
    if (result != KINECT_OK) return result;
    // The signed copy is for the log line alone, where a method byte of 200 shows as -56; the
    // choice of decoding below uses the unsigned byte.
    const auto compressMethod = static_cast<std::int8_t>(method);
    connection.log() << "KinectSocket::recvKinectFrameData compressMethod=" << int{compressMethod}
                     << ", dataSize=" << payloadSize << ", frameIndex=" << frame->frameIndex
                     << "\n";
    connection.flushLog();
    // An empty frame counts as received: the record keeps the header's frame index, with dataSize
    // 0 and a zeroed info block.
    if (payloadSize == 0) return KINECT_OK;
    // No conforming device sends more than the capacity.
    if (payloadSize > wire::kFrameCapacity)
        return dropOversized(connection, clientSocket, frame, payloadSize);
    std::uint32_t received = 0;
    // The payload lands in the connection's buffer first, because LZ4 needs a source apart from
    // the frame buffer it inflates into.
    std::uint8_t* const payload = connection.receiveBuffer().room(payloadSize);
    result = connection.receiveUncleared(&received, payload, clientSocket,
                                         static_cast<std::int32_t>(payloadSize));
    if (result != KINECT_OK) return result;
    if (method == kCompressLz4) {
        // The payload has been read whole by now, so a failure loses this frame but leaves the
        // next header in step. dataSize is 0 in that case.
        if (decompressData(connection, frame->frameBuffer, &frame->dataSize, payload,
                           payloadSize) != KINECT_OK) {
            connection.log()
                << "KinectSocket::recvKinectFrameData Error when decompress data from kinect"
                   " device frameIndex="
                << frame->frameIndex << "\n";
            connection.flushLog();
            return KINECT_ERR_DECOMPRESS;
        }
    } else {
        // Methods other than LZ4 are taken as uncompressed, and the received size is the frame's
        // size.
        frame->dataSize = payloadSize;
        std::memcpy(frame->frameBuffer, payload, payloadSize);
    }
    // The summary serves the log line below and does not influence the result or the record.
    const point_frame::Summary summary =
        point_frame::readSummary(frame->frameBuffer, frame->dataSize);
    connection.log() << "KinectSocket::recvKinectFrameData frameIndex=" << frame->frameIndex
                     << ", outDataSize=" << frame->dataSize << ", headNum=" << summary.headNum
                     << ", bodyNum=" << summary.bodyNum << ", bodyParam=" << summary.bodyParam
                     << "\n";
    connection.flushLog();
    // The inflated size goes into the info block, so the fetch side sees a plain payload whatever
    // method the device used.
    writeFrameInfo(frame, frame->dataSize);
    connection.log() << "KinectSocket::recvKinectFrameData done frameIndex=" << frame->frameIndex
                     << ", outDataSize=" << frame->dataSize << ", used "
                     << elapsedMilliseconds(start) << " ms\n\n";
    connection.flushLog();
    return KINECT_OK;
}

// The payload goes straight into the record, as it came; nothing is logged
// unless the receipt fails.
std::int32_t recvKinectFrameDataAsSent(KinectSocket& connection, KinectDeviceFrame* frame,
                                       SocketHandle clientSocket, std::uint8_t* outCompressMethod) {
    *outCompressMethod = 0;
    // Unlike recvKinectFrameData, this path does not zero the frame buffer, so bytes past dataSize
    // may belong to an earlier frame and readers must go by dataSize.
    clearRecord(frame);
    if (connection.getErrorCode() != KINECT_OK) return failedForPendingError(connection);
    std::uint8_t method = 0;
    std::uint32_t payloadSize = 0;
    std::int32_t result = receiveHeader(connection, clientSocket, frame, &method, &payloadSize);
    // With an empty payload the reported method stays 0, whatever the header named.
    if (result != KINECT_OK || payloadSize == 0) return result;
    if (payloadSize > wire::kFrameCapacity)
        return dropOversized(connection, clientSocket, frame, payloadSize);
    std::uint32_t received = 0;
    result = connection.receiveUncleared(&received, frame->frameBuffer, clientSocket,
                                         static_cast<std::int32_t>(payloadSize));
    if (result != KINECT_OK) return result;
    // This is the size as received, so for LZ4 it counts compressed bytes and not the frame's
    // inflated length.
    frame->dataSize = payloadSize;
    *outCompressMethod = method;
    // The flag travels only in the info block: a 5000-byte LZ4 payload is announced as 5000 with
    // the flag bit set while dataSize stays 5000. The render side clears the bit to learn how much
    // to receive.
    writeFrameInfo(frame,
                   method == kCompressLz4 ? payloadSize | wire::extension::kLz4Flag : payloadSize);
    return KINECT_OK;
}

}  // namespace quorlane::protocol
