// Fetched frame access: the store the render connection keeps, its three
// states, and copying one device's frame into the caller's buffers.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

// Compared as an integer. Read as a float it would be unequal even to itself, so a float
// comparison could not recognize an untouched slot.
constexpr std::uint32_t kGuardBits = 0x7FC0DEAD;  // a NaN no decoder produces

// What fetchOne handed out, with the caller's buffers around it.
struct Copy {
    std::int32_t result = -1;
    // One byte more than the 12 of an SN. copyDevice fills the array with '#', so a 13th byte
    // written by the call shows.
    char sn[13];
    // The numeric outputs start at values the tests do not expect, so a zero found after the call
    // must have been written by it.
    std::uint8_t dataType = 0xEE;
    std::uint32_t frameIndex = 0xEEEEEEEE;
    std::uint32_t head = 0xEEEEEEEE;
    std::uint32_t body = 0xEEEEEEEE;
    std::uint32_t triangles = 0xEEEEEEEE;
    std::vector<std::uint32_t> vertexBits;  // the caller's vertex buffer
    std::uint8_t triangleBuffer[6] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};

    // Built by length, as an SN carries no terminator and may hold zero bytes, which then stay
    // part of the string.
    std::string snBytes() const { return std::string(sn, 12); }
    // The first n vertices as floats.
    std::vector<float> vertices(std::size_t n) const {
        // Six floats a vertex: n = 5 copies 30 floats from the front. n must not exceed the
        // vertexRoom given to copyDevice, since the length of the copy follows from n alone.
        std::vector<float> floats(6 * n);
        std::memcpy(floats.data(), vertexBits.data(), floats.size() * sizeof(float));
        return floats;
    }
    // True when the buffer is untouched from float `from` on.
    bool guardFrom(std::size_t from) const {
        // from counts floats, so callers pass six times the number of vertices. When it reaches
        // the end of the buffer no slot is left to check and the result is true.
        for (std::size_t i = from; i < vertexBits.size(); ++i) {
            if (vertexBits[i] != kGuardBits) return false;
        }
        return true;
    }
};

// Calls the library with buffers full of marks and returns what it left in them. The call takes no
// buffer size, so vertexRoom must cover the points of the frame; the default of 64 gives 384
// slots.
Copy copyDevice(std::int32_t deviceIdx, std::size_t vertexRoom = 64) {
    Copy copy;
    std::memset(copy.sn, '#', sizeof copy.sn);
    copy.vertexBits.assign(6 * vertexRoom, kGuardBits);
    copy.result = kinect_fetch_one_device_allocated(
        copy.sn, &copy.dataType, &copy.frameIndex, &copy.head,
        reinterpret_cast<float*>(copy.vertexBits.data()), &copy.body, &copy.triangles,
        copy.triangleBuffer, deviceIdx);
    return copy;
}

// Pads with zero bytes to the 12 of an SN. text must not be longer: the unsigned subtraction would
// wrap round to a huge count.
std::string sn12(const std::string& text) { return text + std::string(12 - text.size(), '\0'); }

}  // namespace

// The test plays the mediator and the library is the render client. A fetch fills the library's
// store from a reply, and copyDevice then reads that store one device at a time, so what a test
// sees depends on the kept fetch before it.
class FetchedFrames : public RenderOfRawMediator {
protected:
    std::int32_t fetch(const Bytes& reply) {
        // The reply is sent before the fetch starts, so one thread can play both ends. That needs
        // a reply the socket buffers can hold, since nobody reads while send runs; larger ones go
        // through fetchAnswered.
        EXPECT_TRUE(mediator.peer().send(reply));
        count = 0xEE;
        std::int32_t result = kinect_fetch_all_devices_allocated(&count, false);
        // The client sends one byte of value 1 for a fetch. Taking it off here keeps a later fetch
        // from finding an old one.
        EXPECT_EQ(mediator.peer().receive(1), Bytes{1});
        return result;
    }
    // Answers from a thread of its own, then keeps or closes the connection.
    std::int32_t fetchAnswered(const Bytes& reply, AfterReply after) {
        PeerThread answer = answerFetch(mediator, reply, after);
        count = 0xEE;
        return kinect_fetch_all_devices_allocated(&count, false);
    }
    void expectNoDevice(std::int32_t deviceIdx, const std::string& line) {
        SCOPED_TRACE(deviceIdx);
        log.clear();
        Copy copy = copyDevice(deviceIdx);
        EXPECT_EQ(copy.result, KINECT_ERR_NO_DEVICE);
        EXPECT_TRUE(logIs(log, {line}));
        EXPECT_EQ(copy.snBytes(), std::string(12, '#'));
        EXPECT_TRUE(copy.guardFrom(0));
    }

    std::uint8_t count = 0;
    const std::vector<Point> head = samplePoints(3, 1);
    const std::vector<Point> body = samplePoints(2, 2);
    // Must stay declared after head and body, as members are initialized in that order and this
    // one reads both. The first device has 3 + 2 points and the second no payload. The third has a
    // payload but dataType 0, and is expected to come out without points.
    const std::vector<DeviceBlock> three = {{1, "ABCDEFGHIJKL", 7, pointFrame(head, body)},
                                            {1, "000000000002", 8, {}},
                                            {0, "000000000003", 9, pointFrame(head, {})}};
};

TEST_F(FetchedFrames, NothingIsFetchedAtFirst) {
    // Index 0 is not below a count of 0, so the refusal comes from the range check and not from
    // the null array, which takes an index within the count.
    expectNoDevice(0,
                   "KinectSocket::fetchOneDeviceAllocated Failed for deviceNum=0, but input "
                   "deviceIdx=0");
}

TEST_F(FetchedFrames, EachDeviceIsCopiedOut) {
    ASSERT_EQ(fetch(allDevicesReply(three)), KINECT_OK);
    EXPECT_EQ(count, 3);
    EXPECT_TRUE(
        log.hasLine("KinectSocket::fetchAllDevicesAllocated done deviceNum=3, errorCode=0"));

    log.clear();
    Copy first = copyDevice(0);
    ASSERT_EQ(first.result, KINECT_OK);
    EXPECT_EQ(first.snBytes(), "ABCDEFGHIJKL");
    EXPECT_EQ(first.sn[12], '#') << "a 13th SN byte was written";
    EXPECT_EQ(first.dataType, 1);
    EXPECT_EQ(first.frameIndex, 7u);
    EXPECT_EQ(first.head, 3u);
    EXPECT_EQ(first.body, 2u);
    EXPECT_EQ(first.triangles, 0u);
    EXPECT_TRUE(sameBits(first.vertices(5).data(), expectedVertices(head, body)));
    EXPECT_TRUE(first.guardFrom(6 * 5)) << "written behind the vertices";
    EXPECT_EQ(first.triangleBuffer[0], 0xEE);
    EXPECT_TRUE(logIs(log, {"KinectSocket::fetchOneDeviceAllocated done successfully "
                            "deviceSN=ABCDEFGHIJKL, dataType=1, frameIndex=7, vertexNum=3, "
                            "secondaryVertexNum=2, totalVertexNum=5, trianglesNum=0"}));

    // Devices without points leave the caller's buffers alone.
    for (std::int32_t i : {1, 2}) {
        SCOPED_TRACE(i);
        Copy copy = copyDevice(i);
        ASSERT_EQ(copy.result, KINECT_OK);
        EXPECT_EQ(copy.snBytes(), sn12(three[i].sn));
        EXPECT_EQ(copy.dataType, three[i].dataType);
        EXPECT_EQ(copy.frameIndex, three[i].frameIndex);
        EXPECT_EQ(copy.head, 0u);
        EXPECT_EQ(copy.body, 0u);
        EXPECT_EQ(copy.triangles, 0u);
        EXPECT_TRUE(copy.guardFrom(0));
    }
    // ... and may then be null.
    char sn[12];
    std::uint8_t dataType = 0;
    std::uint32_t frameIndex = 0, vertexNum = 1, secondary = 1, triangles = 1;
    EXPECT_EQ(kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &vertexNum, nullptr,
                                                &secondary, &triangles, nullptr, 1),
              KINECT_OK);
    EXPECT_EQ(vertexNum + secondary + triangles, 0u);

    expectNoDevice(3,
                   "KinectSocket::fetchOneDeviceAllocated Failed for deviceNum=3, but input "
                   "deviceIdx=3");
    expectNoDevice(-1,
                   "KinectSocket::fetchOneDeviceAllocated Failed for deviceNum=3, but input "
                   "deviceIdx=-1");
}

TEST_F(FetchedFrames, FailureAtTheSecondOfThreeKeepsTheFirst) {
    const DeviceBlock second{1, "000000000002", 8, pointFrame(head, {})};
    Bytes reply = allDevicesReply({three[0], second});
    reply.resize(reply.size() - 5);  // the second payload cut short
    // Byte 0 is the number of devices. It announces three while blocks for two follow, so the
    // fetch fails at the second and does not get to the third.
    reply[0] = 3;
    // Without the close the fetch would go on waiting for the missing five bytes.
    EXPECT_EQ(fetchAnswered(reply, AfterReply::Close), KINECT_ERR_RECV);
    // The caller gets 0, yet the store keeps the announced count of 3, as the log line shows. That
    // is why indices 1 and 2 can still be copied below.
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(
        log.hasLine("KinectSocket::fetchAllDevicesAllocated done deviceNum=3, errorCode=2"));

    Copy first = copyDevice(0);
    ASSERT_EQ(first.result, KINECT_OK);
    EXPECT_EQ(first.snBytes(), "ABCDEFGHIJKL");
    EXPECT_EQ(first.head, 3u);
    EXPECT_EQ(first.body, 2u);
    EXPECT_TRUE(sameBits(first.vertices(5).data(), expectedVertices(head, body)));

    // The SN and frame index come ahead of the payload, so they are kept for the device whose
    // payload failed, without points.
    Copy failed = copyDevice(1);
    ASSERT_EQ(failed.result, KINECT_OK);
    EXPECT_EQ(failed.snBytes(), "000000000002");
    EXPECT_EQ(failed.frameIndex, 8u);
    EXPECT_EQ(failed.head + failed.body, 0u);
    EXPECT_TRUE(failed.guardFrom(0));

    // A slot the fetch did not reach reads as zeros, SN included, and still returns KINECT_OK.
    Copy unreached = copyDevice(2);
    ASSERT_EQ(unreached.result, KINECT_OK);
    EXPECT_EQ(unreached.snBytes(), std::string(12, '\0'));
    EXPECT_EQ(unreached.dataType, 0);
    EXPECT_EQ(unreached.frameIndex, 0u);
    EXPECT_EQ(unreached.head + unreached.body + unreached.triangles, 0u);
    EXPECT_TRUE(unreached.guardFrom(0));
}

TEST_F(FetchedFrames, FetchFailingBeforeTheCountReleasesTheStore) {
    ASSERT_EQ(fetch(allDevicesReply(three)), KINECT_OK);
    // The fetch now meets the end of the stream in place of the count byte. The array is released
    // but deviceNum stays 3 from the fetch before: indices 0 and 2 are refused for the null array,
    // index 3 by the range check, which comes first.
    mediator.peer().close();
    log.clear();
    count = 0xEE;
    EXPECT_EQ(kinect_fetch_all_devices_allocated(&count, false), KINECT_ERR_RECV);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(
        log.hasLine("KinectSocket::fetchAllDevicesAllocated done deviceNum=3, errorCode=2"));
    expectNoDevice(0, "KinectSocket::fetchOneDeviceAllocated Failed for mKinectDataArray is null");
    expectNoDevice(2, "KinectSocket::fetchOneDeviceAllocated Failed for mKinectDataArray is null");
    expectNoDevice(3,
                   "KinectSocket::fetchOneDeviceAllocated Failed for deviceNum=3, but input "
                   "deviceIdx=3");
}

TEST_F(FetchedFrames, EachFetchReplacesTheStore) {
    ASSERT_EQ(fetch(allDevicesReply(three)), KINECT_OK);
    const std::vector<Point> other = samplePoints(4, 9);
    ASSERT_EQ(fetch(allDevicesReply({{1, "000000000009", 99, pointFrame({}, other)}})), KINECT_OK);
    EXPECT_EQ(count, 1);
    Copy copy = copyDevice(0);
    ASSERT_EQ(copy.result, KINECT_OK);
    EXPECT_EQ(copy.snBytes(), "000000000009");
    EXPECT_EQ(copy.frameIndex, 99u);
    EXPECT_EQ(copy.head, 0u);
    EXPECT_EQ(copy.body, 4u);
    EXPECT_TRUE(sameBits(copy.vertices(4).data(), expectedVertices({}, other)));
    expectNoDevice(1,
                   "KinectSocket::fetchOneDeviceAllocated Failed for deviceNum=1, but input "
                   "deviceIdx=1");

    // A fetch of no devices leaves the store empty.
    ASSERT_EQ(fetch(Bytes{0}), KINECT_OK);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(
        log.hasLine("KinectSocket::fetchAllDevicesAllocated done deviceNum=0, errorCode=0"));
    expectNoDevice(0,
                   "KinectSocket::fetchOneDeviceAllocated Failed for deviceNum=0, but input "
                   "deviceIdx=0");
}

// The store keeps each device's frame until the next kept fetch, also when a
// fetch whose frames are handed out comes in between.
TEST_F(FetchedFrames, AFetchHandedOutInBetweenLeavesTheStoreAlone) {
    ASSERT_EQ(fetch(allDevicesReply(three)), KINECT_OK);
    const std::vector<Point> other = samplePoints(5, 12);
    EXPECT_TRUE(
        mediator.peer().send(allDevicesReply({{1, "000000000009", 99, pointFrame(other, {})}})));
    std::uint8_t handedOut = 0;
    KinectDecodedFrame* array = nullptr;
    ASSERT_EQ(kinect_fetch_all_devices_data(&handedOut, &array, false), KINECT_OK);
    EXPECT_EQ(mediator.peer().receive(1), Bytes{1});
    ASSERT_EQ(handedOut, 1);
    EXPECT_TRUE(sameBits(array[0].vertices, expectedVertices(other)));
    // The array belongs to the caller. Freeing it before the store is read also shows that the
    // store does not lean on its memory.
    kinect_free_devices_data(array);

    Copy first = copyDevice(0);
    ASSERT_EQ(first.result, KINECT_OK);
    EXPECT_EQ(first.frameIndex, 7u);
    ASSERT_EQ(first.head + first.body, 5u);
    EXPECT_TRUE(sameBits(first.vertices(5).data(), expectedVertices(head, body)));
}

// The store's payload buffers are reused by the next fetch: a frame of the
// most points after small ones, then small ones again, must each come out
// whole, with nothing of an earlier frame behind them.
TEST_F(FetchedFrames, LaterFetchesReuseArraysForFramesOfAnySize) {
    struct Frame {
        DeviceBlock block;
        std::vector<float> vertices;
    };
    auto frame = [](const char* sn, std::uint32_t index, const std::vector<Point>& head,
                    const std::vector<Point>& body) {
        return Frame{{1, sn, index, pointFrame(head, body)}, expectedVertices(head, body)};
    };
    const std::vector<Point> small = samplePoints(2, 3);
    const std::vector<Point> largeHead = samplePoints(5, 4);
    const std::vector<Point> largeBody = samplePoints(KINECT_MAX_FRAME_POINTS - 5, 5);
    // The number of devices goes 2, 3, 1 and the points in slot 0 go 2, KINECT_MAX_FRAME_POINTS,
    // 2, so both the slots and their buffers grow and shrink again.
    const std::vector<std::vector<Frame>> fetches = {
        {frame("000000000001", 1, small, {}), frame("000000000002", 2, {}, small)},
        {frame("000000000001", 3, largeHead, largeBody), frame("000000000002", 4, small, small),
         frame("000000000003", 5, largeHead, largeBody)},
        {frame("000000000003", 6, small, {})},
    };
    for (std::size_t f = 0; f < fetches.size(); ++f) {
        std::vector<DeviceBlock> blocks;
        for (const Frame& each : fetches[f]) blocks.push_back(each.block);
        // The large replies need a thread of their own, and the connection stays open because the
        // next round uses it again.
        ASSERT_EQ(fetchAnswered(allDevicesReply(blocks), AfterReply::KeepOpen), KINECT_OK)
            << "fetch " << f;
        ASSERT_EQ(count, blocks.size());
        for (std::size_t d = 0; d < blocks.size(); ++d) {
            SCOPED_TRACE(testing::Message() << "fetch " << f << ", device " << d);
            const std::vector<float>& expected = fetches[f][d].vertices;
            const std::size_t points = expected.size() / 6;
            // Room for the largest frame. A full frame leaves no guard behind it, while after 2
            // points everything from float 12 on must be untouched.
            Copy copy = copyDevice(static_cast<std::int32_t>(d), KINECT_MAX_FRAME_POINTS);
            ASSERT_EQ(copy.result, KINECT_OK);
            EXPECT_EQ(copy.frameIndex, blocks[d].frameIndex);
            ASSERT_EQ(std::size_t{copy.head} + copy.body, points);
            EXPECT_TRUE(sameBits(copy.vertices(points).data(), expected));
            EXPECT_TRUE(copy.guardFrom(6 * points));
        }
    }
}
