// All-devices broadcast: the mediator's reply from its records, and the
// render client's fetch of a raw mediator's reply into decoded frames.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

std::string num(std::uint64_t value) { return std::to_string(value); }

// The info block as it lies in the record, for comparison with the bytes expected on the wire.
Bytes recordInfo(const KinectDeviceFrame& record) {
    return Bytes(record.frameInfo, record.frameInfo + sizeof record.frameInfo);
}

}  // namespace

// ---- Mediator side: records received from raw devices go to a raw render ----

class AllDevicesReply : public MediatorWithRender {
protected:
    // Uploads frame from a raw device into record, as a mediator program would.
    void upload(DeviceRecord& record, const Bytes& frame, std::uint8_t method,
                std::uint32_t frameIndex) {
        // The device announces itself with the type and serial number the record was made with, so
        // the received frame belongs to that record.
        const KinectDeviceFrame& r = record.record();
        LibraryMediator::Client device =
            mediator.acceptDevice(r.dataType, std::string(r.deviceSN, KINECT_SN_LENGTH));
        // Method 1 sends the frame LZ4-compressed, any other value sends it as it is. The header
        // gives the size of the bytes sent, while the record ends up with the size of the
        // decompressed frame.
        const Bytes payload = method == 1 ? lz4Compress(frame) : frame;
        ASSERT_TRUE(
            device.peer.send(concat({frameHeader(method, sizeOf(payload), frameIndex), payload})));
        ASSERT_EQ(kinect_recv_frame_data(record.get(), device.accepted.handle()), KINECT_OK);
    }
};

// With a count of zero the record pointer is not needed and may be null.
TEST_F(AllDevicesReply, NoRecordsIsTheCountAlone) {
    log.clear();
    EXPECT_EQ(kinect_send_all_devices_data(render.accepted.handle(), 0, nullptr), KINECT_OK);
    EXPECT_TRUE(logIs(log, {"KinectSocket::sendAllDevicesData start deviceNum=0"}));
    // Closing the mediator's end ends the stream, so the read below also proves that nothing
    // follows the count byte.
    render.accepted.close();
    EXPECT_EQ(render.peer.receiveUntilClosed(), Bytes{0});
}

// Mixes a record filled from a compressed upload, one that never received a frame and one filled
// from a raw upload. All go out uncompressed, in array order.
TEST_F(AllDevicesReply, RecordsGoOutAsTheirInfoAndFrameBytes) {
    DeviceRecord compressed(1, "000000000001");
    DeviceRecord empty(2, "000000000002");
    DeviceRecord raw(1, "ABCDEFGHIJKL");
    const Bytes first = pointFrame(samplePoints(3, 1), samplePoints(2, 2), 1.25f);
    const Bytes third = pointFrame(samplePoints(1, 3), {}, -0.5f);
    upload(compressed, first, 1, 5);
    upload(raw, third, 0, 7);
    // The call takes the records as one contiguous array, so they are copied out of their separate
    // owners.
    const KinectDeviceFrame records[3] = {compressed.record(), empty.record(), raw.record()};
    KinectDeviceFrame before[3];
    // Copied with memcpy rather than by assignment, so that any padding is the same too and the
    // memcmp below reports only real writes.
    std::memcpy(before, records, sizeof records);

    log.clear();
    ASSERT_EQ(kinect_send_all_devices_data(render.accepted.handle(), 3, records), KINECT_OK);
    render.accepted.close();
    // An empty record goes out as its all-zero info block, whatever its
    // dataType says.
    EXPECT_TRUE(render.peer.receiveUntilClosed() ==
                concat({Bytes{3}, frameInfo(1, "000000000001", sizeOf(first), 5), first,
                        Bytes(21, 0), frameInfo(1, "ABCDEFGHIJKL", sizeOf(third), 7), third}));
    EXPECT_EQ(std::memcmp(before, records, sizeof records), 0) << "records were written";
    // The size is that of the decompressed frame, although this record was uploaded with LZ4.
    EXPECT_EQ(recordInfo(records[0]), frameInfo(1, "000000000001", sizeOf(first), 5));
    const std::string n1 = num(first.size());
    const std::string n3 = num(third.size());
    // The empty record has an info line but neither a tip nor a data line. Its info line still
    // names dataType 2 and the serial number, though the block on the wire is all zero.
    EXPECT_TRUE(logIs(
        log, {"KinectSocket::sendAllDevicesData start deviceNum=3",
              "KinectSocket::sendAllDevicesData sent No.0 info done dataType=1, dataSize=" + n1 +
                  ", frameIndex=5, deviceSN=000000000001",
              "Tip: KinectSocket::sendAllDevicesData frameIndex=5, outDataSize=" + n1 +
                  ", headNum=3, bodyNum=2, bodyParam=1.25",
              "KinectSocket::sendAllDevicesData sent No.0 data done sentBytes=" + n1,
              "KinectSocket::sendAllDevicesData sent No.1 info done dataType=2, dataSize=0, "
              "frameIndex=0, deviceSN=000000000002",
              "KinectSocket::sendAllDevicesData sent No.2 info done dataType=1, dataSize=" + n3 +
                  ", frameIndex=7, deviceSN=ABCDEFGHIJKL",
              "Tip: KinectSocket::sendAllDevicesData frameIndex=7, outDataSize=" + n3 +
                  ", headNum=1, bodyNum=0, bodyParam=-0.5",
              "KinectSocket::sendAllDevicesData sent No.2 data done sentBytes=" + n3,
              "KinectSocket::sendAllDevicesData done sent data used <num> ms"}));
}

// The tip line reads its fields out of the frame itself. A headNum of 1000 would put the body
// fields at 8 + 9 * 1000 = 9008, far outside 16 bytes, so they are logged as 0. The frame is still
// sent unchanged.
TEST_F(AllDevicesReply, TipLineShowsFieldsOutsideTheFrameAsZero) {
    DeviceRecord record(1, "000000000001");
    Bytes frame(16, 0);
    frame[0] = 0xE8;  // headNum 1000, far beyond the 16 bytes
    frame[1] = 0x03;
    upload(record, frame, 0, 3);
    log.clear();
    ASSERT_EQ(kinect_send_all_devices_data(render.accepted.handle(), 1, record.get()), KINECT_OK);
    EXPECT_TRUE(
        log.hasLine("Tip: KinectSocket::sendAllDevicesData frameIndex=3, outDataSize=16, "
                    "headNum=1000, bodyNum=0, bodyParam=0"));
    // The connection stays open here, so the exact length is read: the count byte, a 21-byte info
    // block and the 16 bytes of the frame.
    EXPECT_TRUE(render.peer.receive(1 + 21 + 16) ==
                concat({Bytes{1}, frameInfo(1, "000000000001", 16, 3), frame}));
}

TEST_F(AllDevicesReply, SendToAClosedRenderFails) {
    DeviceRecord record(1, "000000000001");
    upload(record, pointFrame(samplePoints(2, 1), {}), 0, 3);
    render.peer.close();
    log.clear();
    std::int32_t result = KINECT_OK;
    // The kernel may take sends until the closed peer's reset has come back, so the reply is
    // repeated until one fails, at most 100 times.
    for (int attempt = 0; attempt < 100 && result == KINECT_OK; ++attempt) {
        result = kinect_send_all_devices_data(render.accepted.handle(), 1, record.get());
    }
    EXPECT_EQ(result, KINECT_ERR_SEND);
    // Timing decides which of the sends in a reply meets the error, so the line of any of the
    // three steps will do.
    EXPECT_TRUE(
        hasLineLike(log,
                    "KinectSocket::sendAllDevicesData send deviceNum data with error: <num>") ||
        log.hasLine("KinectSocket::sendAllDevicesData Failed sending info deviceSN=000000000001") ||
        log.hasLine("KinectSocket::sendAllDevicesData Failed sending data deviceSN=000000000001"));
}

// The port is already held by busy, so starting the library's mediator fails at the bind. A reply
// on a connection made outside the library must go out all the same.
TEST(AllDevicesReplyWithPendingError, TheReplyIsStillSent) {
    RawListener busy;
    KinectSocketHandle listenSocket = 0;
    ASSERT_EQ(kinect_init_mediator(&listenSocket, busy.port()), KINECT_ERR_BIND);
    RawPair pair = connectedPair();
    DeviceRecord record(1, "000000000001");
    EXPECT_EQ(kinect_send_all_devices_data(pair.second.handle(), 1, record.get()), KINECT_OK);
    // 22 bytes: the count and the 21-byte info block, all zero because the record never received a
    // frame, although its dataType is 1.
    EXPECT_EQ(pair.first.receive(22), concat({Bytes{1}, Bytes(21, 0)}));
    kinect_disconnect();
}

// ---- Render side: a raw mediator replies, the library decodes ---------------

class FetchAllDevices : public RenderOfRawMediator {
protected:
    // Whatever array points to here is released through the library, so a test must leave either a
    // fetched array or null in it.
    void TearDown() override {
        kinect_free_devices_data(array);
        RenderOfRawMediator::TearDown();
    }

    // Sends reply and fetches it.
    std::int32_t fetch(const Bytes& reply) {
        // The reply is sent before the command is given and waits in the socket buffers, so no
        // second thread is needed. That works only for replies the buffers can hold; a larger one
        // would block here.
        EXPECT_TRUE(mediator.peer().send(reply));
        // A value no reply in these tests uses as its count, so a count that was not written shows
        // up.
        count = 0xEE;
        std::int32_t result = kinect_fetch_all_devices_data(&count, &array, false);
        // Checks the command byte and takes it off the connection, so that the next fetch on it
        // finds its own command first.
        EXPECT_EQ(mediator.peer().receive(1), Bytes{1});
        return result;
    }
    // Answers the command with reply, then closes the connection.
    std::int32_t fetchCutShort(const Bytes& reply) {
        // The answer comes from another thread, since the fetch blocks this one until the reply or
        // the close arrives.
        PeerThread answer = answerFetch(mediator, reply, AfterReply::Close);
        count = 0xEE;
        return kinect_fetch_all_devices_data(&count, &array, false);
    }

    // Element i holds block's info and the decoded points; with no points
    // its payload was not decoded and it has no vertices.
    void expectElement(std::size_t i, const DeviceBlock& block, const std::vector<Point>& head,
                       const std::vector<Point>& body) {
        SCOPED_TRACE(testing::Message() << "element " << i);
        const KinectDecodedFrame& e = array[i];
        // Each element repeats the number of elements in the whole array.
        EXPECT_EQ(e.deviceNum, count);
        EXPECT_EQ(e.dataType, block.dataType);
        Bytes sn;
        appendText(sn, block.sn, KINECT_SN_LENGTH);
        // Compared over the full field, so the bytes behind a shorter or empty serial number count
        // as well.
        EXPECT_EQ(Bytes(e.deviceSN, e.deviceSN + KINECT_SN_LENGTH), sn);
        EXPECT_EQ(e.frameIndex, block.frameIndex);
        EXPECT_EQ(e.vertexNum, head.size());
        EXPECT_EQ(e.secondaryVertexNum, body.size());
        EXPECT_EQ(e.trianglesNum, 0u);
        EXPECT_EQ(e.triangles, nullptr);
        for (std::uint8_t byte : e.zero0) EXPECT_EQ(byte, 0);
        for (std::uint8_t byte : e.zero1) EXPECT_EQ(byte, 0);
        for (std::uint8_t byte : e.zero2) EXPECT_EQ(byte, 0);
        const std::vector<float> expected = expectedVertices(head, body);
        if (head.empty() && body.empty()) {
            // Does not suit a payload that was decoded but held no points: that one gets a
            // non-null array, and its test checks the fields itself.
            EXPECT_EQ(e.vertices, nullptr);
        } else if (e.vertices != nullptr) {
            EXPECT_TRUE(sameBits(e.vertices, expected));
        } else {
            // Reports a missing array as a failure instead of letting the comparison read through
            // null.
            ADD_FAILURE() << "no vertices";
        }
    }

    std::uint8_t count = 0;
    KinectDecodedFrame* array = nullptr;
};

TEST_F(FetchAllDevices, NoDevicesAllocatesNothing) {
    // An address the library did not allocate: if the fetch replaced or cleared the pointer, the
    // comparison below would show it.
    KinectDecodedFrame unrelated{};
    array = &unrelated;
    EXPECT_EQ(fetch({0}), KINECT_OK);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(array, &unrelated) << "the caller's pointer was changed";
    // TearDown must not hand the address of a local variable to the library's release.
    array = nullptr;
    EXPECT_TRUE(logIs(log, {"", "KinectSocket::fetchAllDevices start bDumpFrame=0",
                            "KinectSocket::sendKinectMsgType msgType=1. sentBytes=1",
                            "KinectSocket::fetchAllDevices current device num=0"}));
}

TEST_F(FetchAllDevices, EachElementHoldsItsDeviceFrame) {
    const std::vector<Point> head = samplePoints(3, 1);
    const std::vector<Point> body = samplePoints(2, 2);
    // The second block is a device without a frame: an all-zero info block with no payload behind
    // it. Its element stays empty, and the log shows no parseFrameData line for it.
    const DeviceBlock blocks[] = {{1, "ABCDEFGHIJKL", 7, pointFrame(head, body)}, {0, "", 0, {}}};
    ASSERT_EQ(fetch(allDevicesReply({blocks[0], blocks[1]})), KINECT_OK);
    ASSERT_EQ(count, 2);
    expectElement(0, blocks[0], head, body);
    expectElement(1, blocks[1], {}, {});
    const std::string n = num(blocks[0].payload.size());
    EXPECT_TRUE(
        logIs(log, {"", "KinectSocket::fetchAllDevices start bDumpFrame=0",
                    "KinectSocket::sendKinectMsgType msgType=1. sentBytes=1",
                    "KinectSocket::fetchAllDevices current device num=2",
                    "KinectSocket::parseFrameInfo done dataType=1, deviceSN=ABCDEFGHIJKL, "
                    "oriDataSize=" +
                        n + ", frameIndex=7",
                    "KinectSocket::parseFrameData receivedBytes=" + n + ", oriDataSize=" + n,
                    "KinectSocket::parseFrameData done outVertexNum=3, "
                    "outSecondaryVertexNum=2, outTrianglesNum=0",
                    "",
                    "KinectSocket::parseFrameInfo done dataType=0, deviceSN=, "
                    "oriDataSize=0, frameIndex=0"}));
}

// A well-formed payload with both counts 0 still gets a vertex array, which tells it apart from a
// payload that was not decoded.
TEST_F(FetchAllDevices, PayloadWithoutPointsDecodesToAnEmptyArray) {
    ASSERT_EQ(fetch(allDevicesReply({{1, "000000000001", 4, pointFrame({}, {})}})), KINECT_OK);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(array[0].vertexNum, 0u);
    EXPECT_EQ(array[0].secondaryVertexNum, 0u);
    EXPECT_NE(array[0].vertices, nullptr);
    EXPECT_FALSE(log.contains("not well-formed"));
}

TEST_F(FetchAllDevices, LargeCountsYieldThatManyElements) {
    // Both counts are above 127, where a count held as a signed byte would turn negative; 255 is
    // the most the count byte can announce.
    for (unsigned n : {200u, 255u}) {
        SCOPED_TRACE(n);
        std::vector<DeviceBlock> blocks;
        std::vector<std::vector<Point>> heads;
        for (unsigned i = 0; i < n; ++i) {
            heads.push_back(samplePoints(1, i));
            // The types run 1, 2, 3 and never reach 0, whose payload would be dropped. Each serial
            // number fills its 12 characters: i = 254 gives SN1000000254, type 3 and frame index
            // 1254.
            blocks.push_back({static_cast<std::uint8_t>(1 + i % 3),
                              "SN" + std::to_string(1000000000 + i), 1000 + i,
                              pointFrame(heads.back(), {})});
        }
        // Releases the array of the previous round, since the next fetch overwrites the pointer;
        // in the first round it is null.
        kinect_free_devices_data(array);
        array = nullptr;
        ASSERT_EQ(fetch(allDevicesReply(blocks)), KINECT_OK);
        ASSERT_EQ(count, n);
        for (unsigned i = 0; i < n; ++i) expectElement(i, blocks[i], heads[i], {});
    }
}

TEST_F(FetchAllDevices, PayloadOfTheFrameCapacityIsDecoded) {
    const std::vector<Point> head = samplePoints(KINECT_MAX_FRAME_POINTS, 5);
    Bytes payload = pointFrame(head, {});
    // Surplus bytes behind the last run do not make a payload malformed. They are not zero, so
    // they would show if they were decoded as points.
    payload.resize(KINECT_FRAME_CAPACITY, 0x77);  // two bytes behind the body run
    const DeviceBlock block{1, "000000000001", 3, payload};
    const Bytes reply = allDevicesReply({block});
    // A reply of this size may not fit into the socket buffers. Sent from this thread it could
    // block before the fetch starts to read, so the fetch helper is not used here.
    PeerThread sender([&] { mediator.peer().send(reply); });
    count = 0;
    ASSERT_EQ(kinect_fetch_all_devices_data(&count, &array, false), KINECT_OK);
    sender.join();
    ASSERT_EQ(count, 1);
    expectElement(0, block, head, {});
}

TEST_F(FetchAllDevices, FailureAtTheSecondOfThreeKeepsWhatArrived) {
    const std::vector<Point> head = samplePoints(2, 1);
    const DeviceBlock first{1, "000000000001", 11, pointFrame(head, {})};
    const DeviceBlock second{1, "000000000002", 12, pointFrame(samplePoints(4, 2), {})};
    const Bytes whole = allDevicesReply({first, second});
    // Offset of the second device's info block: behind the count byte, the first 21-byte info
    // block and the first payload.
    const std::size_t secondAt = 1 + 21 + first.payload.size();
    struct Case {
        const char* name;
        std::size_t cutAt;
        bool secondInfoArrived;
        const char* line;
    };
    // The first cut leaves 10 of the 21 bytes of the second info block. The second cut leaves that
    // block whole and drops the last 5 bytes of its payload.
    const Case cases[] = {
        {"within the info", secondAt + 10, false,
         "KinectSocket::fetchAllDevices Failed for parseFrameInfo deviceIdx=1"},
        {"within the payload", whole.size() - 5, true,
         "KinectSocket::fetchAllDevices Failed for parseFrameData deviceIdx=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kinect_free_devices_data(array);
        array = nullptr;
        // The previous case ended with the peer closing, so each case needs a fresh connection.
        kinect_disconnect();
        ASSERT_EQ(mediator.connectRender(), KINECT_OK);
        log.clear();
        Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.cutAt));
        // Raises the announced count from 2 to 3, so there is also an element that the fetch never
        // gets to.
        cut[0] = 3;
        EXPECT_EQ(fetchCutShort(cut), KINECT_ERR_RECV);
        ASSERT_EQ(count, 3);
        ASSERT_NE(array, nullptr);
        expectElement(0, first, head, {});
        const KinectDecodedFrame& failed = array[1];
        EXPECT_EQ(failed.deviceNum, 3);
        // The info is stored once its block is complete, even if the payload then fails: 12 in the
        // second case, 0 in the first.
        EXPECT_EQ(failed.frameIndex, c.secondInfoArrived ? 12u : 0u);
        EXPECT_EQ(failed.vertexNum, 0u);
        EXPECT_EQ(failed.secondaryVertexNum, 0u);
        EXPECT_EQ(failed.vertices, nullptr);
        // Element 2 stays zero throughout, including deviceNum, which is already set in the
        // element that failed.
        const KinectDecodedFrame untouched{};
        EXPECT_EQ(std::memcmp(&array[2], &untouched, sizeof untouched), 0) << "element 2 not empty";
        EXPECT_TRUE(log.hasLine(c.line));
    }
}

TEST_F(FetchAllDevices, SizeOverTheCapacityFailsBeforeAllocating) {
    const std::vector<Point> head = samplePoints(2, 1);
    const DeviceBlock first{1, "000000000001", 11, pointFrame(head, {})};
    // The smallest size that is too large and the largest a 32-bit field can hold.
    for (std::uint32_t size : {KINECT_FRAME_CAPACITY + 1, 0xFFFFFFFFu}) {
        SCOPED_TRACE(size);
        kinect_free_devices_data(array);
        array = nullptr;
        log.clear();
        // The second device announces size bytes; none follow.
        const Bytes announced = concat({Bytes{2}, frameInfo(1, first.sn, sizeOf(first.payload), 11),
                                        first.payload, frameInfo(1, "000000000002", size, 12)});
        // The connection stays open and no payload follows, so a fetch that did not refuse the
        // size at once would wait for those bytes instead of returning.
        EXPECT_EQ(fetch(announced), KINECT_ERR_FRAME_TOO_LARGE);
        ASSERT_EQ(count, 2);
        expectElement(0, first, head, {});
        // The info block was complete, so its values are kept although the payload was refused.
        EXPECT_EQ(array[1].frameIndex, 12u);
        EXPECT_EQ(array[1].vertexNum, 0u);
        EXPECT_EQ(array[1].vertices, nullptr);
        EXPECT_TRUE(
            log.hasLine("KinectSocket::parseFrameData Failed for oriDataSize larger than "
                        "the frame capacity oriDataSize=" +
                        num(size)));
        EXPECT_TRUE(
            log.hasLine("KinectSocket::fetchAllDevices Failed for parseFrameData deviceIdx=1"));
    }
}

TEST_F(FetchAllDevices, MalformedPayloadIsReadButNotDecoded) {
    const std::vector<Point> head = samplePoints(2, 1);
    const std::vector<Point> body = samplePoints(3, 2);
    Bytes headPastEnd = pointFrame(head, body);
    // Claims 3 head points where 2 were written. The body count is then looked for at 8 + 9 * 3 =
    // 35 instead of 26, where no count was written.
    headPastEnd[0] = 3;
    Bytes bodyPastEnd = pointFrame(head, body);
    // The body count starts behind 8 bytes and two head points of 9 bytes each, at offset 26. It
    // goes from 3 to 4, one point more than the payload holds.
    bodyPastEnd[8 + 9 * 2] = 4;
    struct Case {
        const char* name;
        Bytes payload;
    };
    const Case cases[] = {
        {"shorter than 16 bytes", Bytes(10, 0)},
        {"head count past the end", headPastEnd},
        {"body count past the end", bodyPastEnd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kinect_free_devices_data(array);
        array = nullptr;
        log.clear();
        // The bad payload stands between two good ones. It must be read to its full announced
        // size, or the third block would start at the wrong byte and its element would not match.
        const DeviceBlock blocks[] = {{1, "000000000001", 1, pointFrame(head, {})},
                                      {1, "000000000002", 2, c.payload},
                                      {1, "000000000003", 3, pointFrame(head, body)}};
        // A malformed payload does not fail the fetch; only its own element stays without points,
        // and the log says why.
        ASSERT_EQ(fetch(allDevicesReply({blocks[0], blocks[1], blocks[2]})), KINECT_OK);
        ASSERT_EQ(count, 3);
        expectElement(0, blocks[0], head, {});
        expectElement(1, blocks[1], {}, {});
        expectElement(2, blocks[2], head, body);
        EXPECT_TRUE(
            log.hasLine("KinectSocket::parseFrameData Failed for payload not well-formed, "
                        "not decoded deviceIdx=1, oriDataSize=" +
                        num(c.payload.size())));
    }
}

// The payload of the first block is well-formed, but its type 0 keeps it from being decoded. It is
// still read off the connection, as the second block decodes correctly behind it.
TEST_F(FetchAllDevices, PayloadOfDataTypeZeroIsDropped) {
    const std::vector<Point> head = samplePoints(2, 1);
    const DeviceBlock blocks[] = {{0, "000000000001", 1, pointFrame(head, {})},
                                  {1, "000000000002", 2, pointFrame(head, {})}};
    ASSERT_EQ(fetch(allDevicesReply({blocks[0], blocks[1]})), KINECT_OK);
    ASSERT_EQ(count, 2);
    expectElement(0, blocks[0], {}, {});
    expectElement(1, blocks[1], head, {});
    EXPECT_TRUE(
        log.hasLine("KinectSocket::parseFrameData done outVertexNum=0, "
                    "outSecondaryVertexNum=0, outTrianglesNum=0"));
    // Dropping by type is not reported as a malformed payload.
    EXPECT_FALSE(log.contains("not well-formed"));
}

TEST_F(FetchAllDevices, CommandThatCannotBeSentTouchesNoOutput) {
    mediator.peer().close();
    // The first fetches send their command and find the connection closed;
    // once the reset has come back the command itself cannot be sent.
    std::int32_t result = KINECT_ERR_RECV;
    // Goes on while the command is sent but no reply comes, and stops at the first other result,
    // at most 100 times.
    for (int attempt = 0; attempt < 100 && result == KINECT_ERR_RECV; ++attempt) {
        // Set anew for each attempt, so the check below judges only the last one, whose command
        // could not be sent.
        count = 0xEE;
        result = kinect_fetch_all_devices_data(&count, &array, false);
    }
    EXPECT_EQ(result, KINECT_ERR_SEND);
    EXPECT_EQ(count, 0xEE);
    // array is not reset between the attempts, so an array left by an earlier failed fetch would
    // show here too.
    EXPECT_EQ(array, nullptr);
}

TEST_F(FetchAllDevices, FetchedArraysAreReleasedThroughTheLibrary) {
    // One element with vertices and two without: a payload shorter than the 16 bytes a frame
    // needs, and no payload at all.
    const DeviceBlock blocks[] = {{1, "000000000001", 1, pointFrame(samplePoints(2, 1), {})},
                                  {1, "000000000002", 2, Bytes(10, 0)},
                                  {1, "000000000003", 3, {}}};
    ASSERT_EQ(fetch(allDevicesReply({blocks[0], blocks[1], blocks[2]})), KINECT_OK);
    // Elements with and without vertices; a memory checker sees any fault.
    EXPECT_EQ(kinect_free_devices_data(array), KINECT_OK);
    // Keeps TearDown from releasing the same array a second time.
    array = nullptr;
    EXPECT_EQ(kinect_free_devices_data(nullptr), KINECT_OK);
}
