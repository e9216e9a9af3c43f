// A fetch: command 1, the device count, and per device its frame info and
// payload, decoded into a new array or kept as received.
#include <lz4.h>

#include <cstring>

#include "fetched_frames.h"
#include "operations.h"
#include "point_frame.h"
#include "sn.h"
#include "wire.h"

namespace quorlane::protocol {

namespace {

// Runs the render side of a fetch: it sends the request, reads the device count, and for each
// device reads an info block and, if its size is not zero, a payload. fetchFrames drives the loop,
// parseFrameData receives or inflates a payload, and decodeElement checks it and stores the
// counts. The Decoding value passed down decides whether points go into new arrays or payloads
// stay in per-device buffers. The first reply with a nonzero count may begin with a grant in place
// of a device, and the granted options then affect how later sizes are read. Everything is read in
// stream order, so a step that leaves bytes unread has to end the fetch.
std::int32_t parseFrameInfo(KinectSocket& connection, FrameInfo* info) {
    using namespace wire::frame_info;
    std::uint8_t block[kSize] = {};
    std::uint32_t received = 0;
    std::int32_t result =
        connection.receiveData(&received, block, connection.getConnectSocket(), sizeof block);
    if (result != KINECT_OK) return result;
    info->dataType = block[kDataType];
    std::memcpy(info->deviceSN, block + kDeviceSn, wire::kSnLength);
    info->oriDataSize = wire::readU32(block + kDataSize);
    info->frameIndex = wire::readU32(block + kFrameIndex);
    connection.log() << "KinectSocket::parseFrameInfo done dataType="
                     << static_cast<unsigned>(info->dataType)
                     << ", deviceSN=" << snText(info->deviceSN)
                     << ", oriDataSize=" << info->oriDataSize << ", frameIndex=" << info->frameIndex
                     << "\n";
    connection.flushLog();
    return KINECT_OK;
}

bool isGrant(const FrameInfo& info) {
    // Both the size mark and the tag in the SN field must match, so a device block that shares
    // just one of them is still treated as a device.
    return info.oriDataSize == wire::extension::kGrantMark &&
           std::memcmp(info.deviceSN, wire::extension::kTag, wire::kSnLength) == 0;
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
    // Nothing has been written to the outputs yet, so a failure up to the count leaves the
    // caller's values as they were.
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
    FrameInfo first;
    bool firstPending = false;
    // The grant is looked for once per object, and only after options were requested; otherwise
    // the first block belongs to device 0 as usual.
    if (mRequested != 0 && !mGrantRead) {
        result = readGrant(connection, &count, &first, &firstPending);
        if (result != KINECT_OK) return result;
    }
    *outDeviceNum = count;
    // The count may have reached zero by taking off the grant. No array is allocated then, and the
    // caller's array pointer is not written.
    if (count == 0) return KINECT_OK;
    // The parentheses zero every element, so pointers are null and counts are 0 until filled. The
    // array is handed over before the loop, which lets the caller release it even when a later
    // device fails.
    KinectDecodedFrame* frames = new KinectDecodedFrame[count]();
    *outKinectDataArray = frames;
    // A payload that did not inflate fails the fetch once the reply is read.
    std::int32_t inflation = KINECT_OK;
    for (unsigned i = 0; i < count; ++i) {
        KinectDecodedFrame& element = frames[i];
        // Set before anything can fail, because the release functions take the array's length from
        // element 0.
        element.deviceNum = count;
        FrameInfo info = first;
        // When readGrant found no grant, it had already consumed device 0's block. Reading another
        // one here would take payload bytes for an info block.
        result = (i == 0 && firstPending) ? KINECT_OK : parseFrameInfo(connection, &info);
        if (result != KINECT_OK) {
            connection.log() << "KinectSocket::fetchAllDevices Failed for parseFrameInfo deviceIdx="
                             << i << "\n";
            connection.flushLog();
            return result;
        }
        element.dataType = info.dataType;
        std::memcpy(element.deviceSN, info.deviceSN, wire::kSnLength);
        element.frameIndex = info.frameIndex;
        // No payload follows a zero size; the element keeps its SN and frame index with zero
        // counts.
        if (info.oriDataSize == 0) continue;
        result = parseFrameData(connection, element, info.oriDataSize, i, decoding);
        // The compressed block was read to its end, so the stream is in step and the remaining
        // devices can still be read. Stopping here would leave their bytes to be mistaken for the
        // next reply.
        if (result == KINECT_ERR_DECOMPRESS) {
            inflation = result;
            continue;
        }
        // Other errors may leave part of the payload unread, so the following bytes cannot be
        // taken for an info block and the loop ends.
        if (result != KINECT_OK) {
            connection.log() << "KinectSocket::fetchAllDevices Failed for parseFrameData deviceIdx="
                             << i << "\n";
            connection.flushLog();
            return result;
        }
    }
    // The devices that did decode remain in the array, but the fetch as a whole reports the error
    // and no dump is written.
    if (inflation != KINECT_OK) return inflation;
    if (bDumpFrame) dumpFrames(connection, frames, count, decoding);
    return KINECT_OK;
}

std::int32_t FetchedFrames::readGrant(KinectSocket& connection, std::uint8_t* count,
                                      FrameInfo* first, bool* firstPending) {
    // Set before the count is checked or anything is read, so a first reply with no devices, or
    // one that fails here, also uses up the only look for a grant.
    mGrantRead = true;
    if (*count == 0) return KINECT_OK;
    const std::int32_t result = parseFrameInfo(connection, first);
    if (result != KINECT_OK) {
        connection.log() << "KinectSocket::fetchAllDevices Failed for parseFrameInfo deviceIdx=0\n";
        connection.flushLog();
        return result;
    }
    // An ordinary block is kept in *first for fetchFrames to use as device 0, and the count is
    // left alone.
    if (!isGrant(*first)) {
        *firstPending = true;
        return KINECT_OK;
    }
    // The mask drops options that were not asked for: a request of 1 answered with 3 grants 1. The
    // grant took one place in the count, so a count of 3 leaves 2 devices.
    mGranted = first->dataType & mRequested;
    *count = static_cast<std::uint8_t>(*count - 1);
    connection.log() << "KinectSocket::fetchAllDevices granted options=" << mGranted << "\n";
    connection.flushLog();
    return KINECT_OK;
}

std::int32_t FetchedFrames::parseFrameData(KinectSocket& connection, KinectDecodedFrame& element,
                                           std::uint32_t oriDataSize, std::uint32_t deviceIdx,
                                           Decoding decoding) {
    // The flag bit has a meaning only once as-sent delivery was granted; without the grant the
    // whole value is taken as the size.
    const bool lz4Block =
        (mGranted & KINECT_RENDER_AS_SENT) != 0 && (oriDataSize & wire::extension::kLz4Flag) != 0;
    // A 5000-byte LZ4 block arrives as 5000 with the flag bit set, and clearing the bit gives back
    // the 5000 bytes to receive.
    const std::uint32_t size = lz4Block ? oriDataSize & ~wire::extension::kLz4Flag : oriDataSize;
    if (size > wire::kFrameCapacity) {
        // A conforming mediator never forwards more than the capacity, and
        // nothing is allocated for a size a peer chose without a bound.
        connection.log()
            << "KinectSocket::parseFrameData Failed for oriDataSize larger than the frame"
               " capacity oriDataSize="
            << oriDataSize << "\n";
        connection.flushLog();
        return KINECT_ERR_FRAME_TOO_LARGE;
    }
    std::uint8_t* payload = nullptr;
    std::uint32_t payloadSize = size;
    std::int32_t result = KINECT_OK;
    if (lz4Block) {
        result = receiveAsSent(connection, size, deviceIdx, decoding, &payload, &payloadSize);
    } else {
        payload = payloadRoom(deviceIdx, size, decoding);
        std::uint32_t received = 0;
        result = connection.receiveUncleared(&received, payload, connection.getConnectSocket(),
                                             static_cast<std::int32_t>(size));
        if (result == KINECT_OK) {
            connection.log() << "KinectSocket::parseFrameData receivedBytes=" << received
                             << ", oriDataSize=" << oriDataSize << "\n";
            connection.flushLog();
        }
    }
    if (result != KINECT_OK) return result;
    // payloadSize is the inflated size for an LZ4 block and the received size otherwise, so
    // decoding works the same for both.
    decodeElement(connection, element, payload, payloadSize, deviceIdx, decoding);
    return KINECT_OK;
}

std::int32_t FetchedFrames::receiveAsSent(KinectSocket& connection, std::uint32_t size,
                                          std::uint32_t deviceIdx, Decoding decoding,
                                          std::uint8_t** payload, std::uint32_t* payloadSize) {
    // The compressed bytes need a buffer of their own, since they are the source while the payload
    // room is being written. The reply does not give the inflated size, so that room is taken at
    // full capacity.
    std::uint8_t* const block = mAsSentBlock.room(size);
    std::uint32_t received = 0;
    // An empty block has nothing to receive (and inflates to nothing).
    const std::int32_t result =
        size == 0 ? KINECT_OK
                  : connection.receiveUncleared(&received, block, connection.getConnectSocket(),
                                                static_cast<std::int32_t>(size));
    if (result != KINECT_OK) return result;
    *payload = payloadRoom(deviceIdx, wire::kFrameCapacity, decoding);
    // LZ4 returns the number of bytes written, or a negative value when the block is malformed or
    // would exceed the given capacity. A result of 0 is treated as a failure too.
    const int produced =
        LZ4_decompress_safe(reinterpret_cast<const char*>(block), reinterpret_cast<char*>(*payload),
                            static_cast<int>(size), static_cast<int>(wire::kFrameCapacity));
    *payloadSize = produced > 0 ? static_cast<std::uint32_t>(produced) : 0;
    connection.log() << "KinectSocket::parseFrameData receivedBytes=" << received
                     << ", as sent LZ4, inflatedBytes=" << *payloadSize << "\n";
    connection.flushLog();
    if (produced > 0) return KINECT_OK;
    connection.log() << "KinectSocket::parseFrameData Failed for LZ4 block that does not inflate"
                        " into the frame capacity deviceIdx="
                     << deviceIdx << "\n";
    connection.flushLog();
    return KINECT_ERR_DECOMPRESS;
}

void FetchedFrames::decodeElement(KinectSocket& connection, KinectDecodedFrame& element,
                                  const std::uint8_t* payload, std::uint32_t size,
                                  std::uint32_t deviceIdx, Decoding decoding) {
    // A frame of data type 0 has its payload received but not decoded, so its counts stay 0.
    if (element.dataType != 0) {
        std::uint32_t headNum = 0;
        std::uint32_t bodyNum = 0;
        // The payload's own counts are used for allocation and decoding only after measure accepts
        // them against the received size.
        if (point_frame::measure(payload, size, &headNum, &bodyNum)) {
            if (decoding == Decoding::IntoNewArrays) {
                // For 100 head and 400 body vertices this allocates room for 500 vertices in one
                // array. The size_t operand keeps the sum from wrapping at 32 bits.
                element.vertices = new float[wire::point_frame::kFloatsPerVertex *
                                             (std::size_t{headNum} + bodyNum)];
                point_frame::decodeFrame(element.vertices, payload, headNum, bodyNum);
            }
            // With WhenCopiedOut these counts are all that is stored here; decodeKept later uses
            // them to read the kept payload.
            element.vertexNum = headNum;
            element.secondaryVertexNum = bodyNum;
        } else {
            // The payload was read whole, so the reply stays in step; its
            // element keeps zero counts and no vertices.
            connection.log() << "KinectSocket::parseFrameData Failed for payload not well-formed,"
                                " not decoded deviceIdx="
                             << deviceIdx << ", oriDataSize=" << size << "\n";
            connection.flushLog();
        }
    }
    connection.log() << "KinectSocket::parseFrameData done outVertexNum=" << element.vertexNum
                     << ", outSecondaryVertexNum=" << element.secondaryVertexNum
                     << ", outTrianglesNum=" << element.trianglesNum << "\n\n";
    connection.flushLog();
}

std::uint8_t* FetchedFrames::payloadRoom(std::uint32_t deviceIdx, std::uint32_t size,
                                         Decoding decoding) {
    // One buffer serves all devices in this mode, because each payload is decoded before the next
    // one is received.
    if (decoding == Decoding::IntoNewArrays) return mPassingPayload.room(size);
    // The list grows to reach the index, so a device without a payload still gets its slot: with
    // one slot present, index 2 resizes to 3 and slot 1 stays unused.
    if (mKeptPayloads.size() <= deviceIdx) mKeptPayloads.resize(deviceIdx + 1);
    return mKeptPayloads[deviceIdx].room(size);
}

}  // namespace quorlane::protocol
