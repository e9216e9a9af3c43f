// Frame upload: the device's header and payload as a raw mediator receives
// them, and the mediator's receipt into its record from a raw device.
#include <gtest/gtest.h>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

const std::string kSn = "000000001234";
constexpr std::uint8_t kDataType = 1;

// The two parts and bodyParam can be varied, so a test can match the counts and value it later
// expects in the log, as 3, 2 and 1.25 do in the LZ4 receipt test.
Bytes sampleFrame(std::size_t head = 30, std::size_t body = 20, float bodyParam = 1.25f) {
    return pointFrame(samplePoints(head, 1), samplePoints(body, 2), bodyParam);
}

std::string num(std::uint64_t value) { return std::to_string(value); }

// The dataSize field of a received frame header.
std::uint32_t headerDataSize(const Bytes& header) {
    // The size lies in bytes 3 to 6, lowest byte first. For 2211840 they are 00 C0 21 00: 0xC0 <<
    // 8 is 49152, 0x21 << 16 is 2162688, and their sum is the size. The last byte is cast before
    // its shift because a byte promotes to signed int, where 0x80 << 24 does not fit. The indexing
    // is unchecked, so callers first assert that 12 bytes came.
    return header[3] | header[4] << 8 | header[5] << 16 |
           static_cast<std::uint32_t>(header[6]) << 24;
}

}  // namespace

// ---- Device side: the library uploads, a raw mediator checks the bytes ----

class DeviceUpload : public testing::Test {
protected:
    void SetUp() override {
        // The connection is made here and not in a constructor because a fatal assertion can only
        // be used in a function returning void.
        ASSERT_EQ(mediator.connectDevice(kSn, kDataType), KINECT_OK);
        // The tests compare the whole log text, so the lines written while connecting must go
        // first.
        log.clear();
    }
    // Also runs after restOfStream(), so in those tests the library is asked to disconnect twice.
    void TearDown() override { kinect_disconnect(); }

    std::int32_t upload(const Bytes& frame, std::uint32_t frameIndex, std::uint8_t method) {
        return kinect_send_frame_data(frame.data(), sizeOf(frame), frameIndex, method);
    }
    // Everything the library sent until it disconnects.
    Bytes restOfStream() {
        // The disconnect has to come first: the mediator's read ends only when the connection
        // closes. A test can therefore call this once, after its last upload.
        kinect_disconnect();
        return mediator.peer().receiveUntilClosed();
    }

    RawMediator mediator;
    LogCapture log;
};

// Uploads the same frame under four methods over one connection, so a byte too many or too few in
// one round would shift the header read in the next.
TEST_F(DeviceUpload, EachMethodSendsHeaderAndPayload) {
    struct Case {
        std::uint8_t method;
        bool compressed;
    };
    // Every method but 0 is compressed, and the header carries it unchanged.
    const Case cases[] = {{0, false}, {1, true}, {2, true}, {0x80, true}};
    const Bytes frame = sampleFrame();
    // Incremented before use, so the rounds send 71 to 74 and a header repeated from an earlier
    // round would not match.
    std::uint32_t frameIndex = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        log.clear();
        ++frameIndex;
        ASSERT_EQ(upload(frame, frameIndex, c.method), KINECT_OK);
        // The upload has already returned when this read starts, which works because the sample
        // frame is small enough to wait in the socket buffers. The full-capacity test needs a
        // reading thread instead.
        const Bytes header = mediator.peer().receive(12);
        ASSERT_EQ(header.size(), 12u);
        const std::uint32_t size = headerDataSize(header);
        // The expected header takes its size from the received one, so this line proves the other
        // fields. The size itself is proved below, where exactly that many bytes must give back
        // the frame.
        EXPECT_EQ(header, frameHeader(c.method, size, frameIndex));
        const Bytes payload = mediator.peer().receive(size);
        if (c.compressed) {
            // lz4Decompress returns an optional, so a block that fails to decompress compares
            // unequal to the frame and needs no check of its own.
            EXPECT_EQ(lz4Decompress(payload, KINECT_FRAME_CAPACITY), frame);
        } else {
            EXPECT_EQ(payload, frame);
        }
        const std::string method = num(c.method);
        // totalSentBytes is the payload size without the 12 header bytes, and after compression it
        // is the block's size, while totalDataSize stays that of the frame given. <num> stands for
        // a value that changes from run to run.
        EXPECT_TRUE(logIs(
            log, {"",
                  "KinectSocket::sendKinectFrameData start totalDataSize=" + num(frame.size()) +
                      ", frameIndex=" + num(frameIndex) + ", compressMethod=" + method,
                  "KinectSocket::sendKinectFrameData done totalSentBytes=" + num(size) +
                      ", trialIdx=1, compressMethod=" + method + ", used <num> ms"}));
    }
}

// A null pointer is accepted when the size is 0. The header still carries the method asked for,
// and the log has a start line but no done line.
TEST_F(DeviceUpload, EmptyFrameIsAHeaderAlone) {
    for (std::uint8_t method : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(method));
        log.clear();
        ASSERT_EQ(kinect_send_frame_data(nullptr, 0, 5, method), KINECT_OK);
        EXPECT_TRUE(logIs(log, {"",
                                "KinectSocket::sendKinectFrameData start totalDataSize=0, "
                                "frameIndex=5, compressMethod=" +
                                    num(method)}));
    }
    // Both uploads are checked at once after the disconnect. Reading to the end of the stream is
    // what shows that no payload bytes followed either header.
    EXPECT_EQ(restOfStream(), concat({frameHeader(0, 0, 5), frameHeader(1, 0, 5)}));
}

// When the LZ4 block would exceed the capacity but the frame itself does not, the library falls
// back to method 0, and the header must say 0 although the caller asked for 1.
TEST_F(DeviceUpload, FrameThatLz4CannotFitGoesOutUncompressed) {
    const Bytes frame = noise(KINECT_FRAME_CAPACITY, 3);
    // Guards the premise: were the noise to compress below the capacity, the upload would never
    // reach the fallback.
    ASSERT_GT(lz4Compress(frame).size(), KINECT_FRAME_CAPACITY) << "noise must not compress";
    Bytes received;
    // The frame is over 2 MB, more than the socket buffers can be relied on to hold, so it must be
    // read while the upload is still sending. Read afterwards on this thread, the two sides could
    // wait for each other.
    PeerThread receiver([&] { received = mediator.peer().receive(12 + frame.size()); });
    ASSERT_EQ(upload(frame, 9, 1), KINECT_OK);
    // received is written by the thread, so it may be read only after the join.
    receiver.join();
    EXPECT_TRUE(received == concat({frameHeader(0, KINECT_FRAME_CAPACITY, 9), frame}));
    EXPECT_TRUE(logIs(log, {"",
                            "KinectSocket::sendKinectFrameData start totalDataSize=2211840, "
                            "frameIndex=9, compressMethod=1",
                            "KinectSocket::sendKinectFrameData compressed data does not fit the "
                            "frame capacity, sending uncompressed compressMethod=0",
                            "KinectSocket::sendKinectFrameData done totalSentBytes=2211840, "
                            "trialIdx=<num>, compressMethod=0, used <num> ms"}));
}

// Neither form fits here: the raw frame is 2211840 + 1000 = 2212840 bytes, and noise does not
// shrink under LZ4. The fallback to method 0 is thus closed as well.
TEST_F(DeviceUpload, FrameOverCapacityThatDoesNotCompressIsRefused) {
    const Bytes frame = noise(KINECT_FRAME_CAPACITY + 1000, 4);
    EXPECT_EQ(upload(frame, 9, 1), KINECT_ERR_FRAME_TOO_LARGE);
    EXPECT_TRUE(logIs(log, {"",
                            "KinectSocket::sendKinectFrameData start totalDataSize=2212840, "
                            "frameIndex=9, compressMethod=1",
                            "KinectSocket::sendKinectFrameData Failed for frame larger than the "
                            "frame capacity totalDataSize=2212840"}));
    // Refusal comes before anything is sent. A header without its payload would leave the mediator
    // waiting for bytes that never come.
    EXPECT_TRUE(restOfStream().empty());
}

// The capacity limits what is sent, not what the caller passes in: 4423680 equal bytes shrink to a
// small block and go out under method 1.
TEST_F(DeviceUpload, FrameOverCapacityThatCompressesIsSent) {
    const Bytes frame(2 * KINECT_FRAME_CAPACITY, 0x33);
    ASSERT_EQ(upload(frame, 9, 1), KINECT_OK);
    const Bytes header = mediator.peer().receive(12);
    ASSERT_EQ(header.size(), 12u);
    EXPECT_EQ(header[2], 1);
    const Bytes payload = mediator.peer().receive(headerDataSize(header));
    // The limit given is the frame's own size, since the result is twice the capacity. The
    // library's own LZ4 receipt stops at the capacity and would answer such a block with
    // KINECT_ERR_DECOMPRESS.
    EXPECT_EQ(lz4Decompress(payload, frame.size()), frame);
}

// Writing to a connection the peer has reset raises SIGPIPE on POSIX systems, which ends a process
// that does not handle or suppress it. The upload has to report an error code instead.
TEST_F(DeviceUpload, SendToAClosedMediatorFailsWithoutKillingTheProcess) {
    mediator.peer().close();
    const Bytes frame = sampleFrame();
    // The first sends may still be taken by the socket; the reset follows.
    std::int32_t result = KINECT_OK;
    // Stops at the first failure. The bound of 100 lets the test end with a failed expectation if
    // no send ever reports the closed peer.
    for (int attempt = 0; attempt < 100 && result == KINECT_OK; ++attempt) {
        result = upload(frame, 1, 0);
    }
    EXPECT_EQ(result, KINECT_ERR_SEND);
    // The reset may be noticed while sending the header or while sending the data, depending on
    // timing, so either line is accepted.
    EXPECT_TRUE(hasLineLike(log,
                            "KinectSocket::sendKinectFrameData send frame info with error: "
                            "<num>") ||
                hasLineLike(log,
                            "KinectSocket::sendKinectFrameData send frame data with error: "
                            "<num>"));
}

// ---- Mediator side: a raw device uploads, the library fills the record ----

class MediatorReceipt : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(mediator.initResult(), KINECT_OK);
        device = mediator.acceptDevice(kDataType, kSn);
        ASSERT_TRUE(device.accepted.valid());
        // Old content is put into the record so that bytes a receipt should have cleared or
        // overwritten show up in the checks.
        record.makeStale();
        log.clear();
    }
    void TearDown() override {
        // Checked after each test of this fixture, whichever way its receipts ended, so failed
        // receipts are covered too.
        EXPECT_TRUE(record.programBytesKept());
        kinect_disconnect();
    }

    // Runs on the test's thread and waits for data. A test sends small frames beforehand, but
    // frames near the capacity need a sending thread.
    std::int32_t receive() {
        return kinect_recv_frame_data(record.get(), device.accepted.handle());
    }

    // The record holds exactly this frame and its info block.
    void expectFrame(const Bytes& frame, std::uint32_t frameIndex) {
        // This is the size of what ends up in the record: the decompressed size for method 1, the
        // size as sent for the others.
        const auto size = sizeOf(frame);
        EXPECT_EQ(record.record().dataSize, size);
        EXPECT_EQ(record.record().frameIndex, frameIndex);
        EXPECT_TRUE(record.frame() == frame);
        // Tells something only if the record was made stale before the receipt, so tests that loop
        // call makeStale() in each round.
        EXPECT_TRUE(record.zeroFrom(frame.size())) << "stale bytes behind the frame";
        const KinectDeviceFrame& r = record.record();
        EXPECT_EQ(Bytes(r.frameInfo, r.frameInfo + 21),
                  frameInfo(kDataType, kSn, size, frameIndex));
    }
    // The record holds no frame.
    void expectCleared(std::uint32_t frameIndex) {
        EXPECT_EQ(record.record().dataSize, 0u);
        EXPECT_EQ(record.record().frameIndex, frameIndex);
        EXPECT_TRUE(record.frameInfoIsZero());
    }

    // Members are destroyed in reverse order, so the device's connection goes before the mediator
    // it was accepted by.
    LibraryMediator mediator;
    LibraryMediator::Client device;
    DeviceRecord record{kDataType, kSn};
    LogCapture log;
};

// The header line logs the block's size, while outDataSize, the record and the info block carry
// the decompressed size. The counts 3 and 2 in the log come from the frame's own contents.
TEST_F(MediatorReceipt, Lz4FrameIsDecompressedIntoTheRecord) {
    const Bytes frame = sampleFrame(3, 2, 1.25f);
    const Bytes block = lz4Compress(frame);
    ASSERT_TRUE(device.peer.send(concat({frameHeader(1, sizeOf(block), 42), block})));
    ASSERT_EQ(receive(), KINECT_OK);
    expectFrame(frame, 42);
    const std::string c = num(block.size());
    const std::string n = num(frame.size());
    EXPECT_TRUE(logIs(log, {"KinectSocket::recvKinectFrameData start",
                            "KinectSocket::recvKinectFrameData compressMethod=1, dataSize=" + c +
                                ", frameIndex=42",
                            "NelgraveKinectSocket::decompressData compressedDataSize=" + c +
                                ", decompressedDataSize=" + n + ", used <num>, ms",
                            "KinectSocket::recvKinectFrameData frameIndex=42, outDataSize=" + n +
                                ", headNum=3, bodyNum=2, bodyParam=1.25",
                            "KinectSocket::recvKinectFrameData done frameIndex=42, outDataSize=" +
                                n + ", used <num> ms",
                            ""}));
}

TEST_F(MediatorReceipt, EveryOtherMethodIsCopiedAsItCame) {
    struct Case {
        std::uint8_t method;
        const char* logged;  // as a signed 8-bit number
    };
    // Only method 1 is decompressed on receipt, though the device side also compresses under 2 and
    // 0x80, so such an upload reaches the record as an LZ4 block. The log shows the byte as
    // signed: 0x80 is 128 - 256 = -128 and 0xFF is 255 - 256 = -1.
    const Case cases[] = {{0, "0"}, {2, "2"}, {0x80, "-128"}, {0xFF, "-1"}};
    // An LZ4 block under another method stays compressed: dataSize is its size.
    const Bytes payload = lz4Compress(sampleFrame());
    std::uint32_t frameIndex = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        // The payload is the same in each round, so without this a receipt that wrote nothing
        // would still find the right bytes from the round before.
        record.makeStale();
        log.clear();
        ++frameIndex;
        ASSERT_TRUE(device.peer.send(
            concat({frameHeader(c.method, sizeOf(payload), frameIndex), payload})));
        ASSERT_EQ(receive(), KINECT_OK);
        expectFrame(payload, frameIndex);
        EXPECT_TRUE(log.hasLine(std::string("KinectSocket::recvKinectFrameData compressMethod=") +
                                c.logged + ", dataSize=" + num(payload.size()) +
                                ", frameIndex=" + num(frameIndex)));
        EXPECT_FALSE(log.contains("decompressData"));
    }
}

// An empty frame counts as success, even under method 1, where no decompression is tried. The
// index is still taken from the header, and the log ends after the header line.
TEST_F(MediatorReceipt, EmptyFrameLeavesTheRecordCleared) {
    ASSERT_TRUE(device.peer.send(frameHeader(1, 0, 8)));
    ASSERT_EQ(receive(), KINECT_OK);
    expectCleared(8);
    EXPECT_TRUE(record.zeroFrom(0));
    EXPECT_TRUE(logIs(log, {"KinectSocket::recvKinectFrameData start",
                            "KinectSocket::recvKinectFrameData compressMethod=1, dataSize=0, "
                            "frameIndex=8"}));
}

TEST_F(MediatorReceipt, FramesOfExactlyTheCapacityFit) {
    struct Case {
        const char* name;
        std::uint8_t method;
        Bytes frame;
    };
    // The raw case fills the record with the bytes as sent; in the LZ4 case a small block has to
    // grow to exactly 2211840 bytes.
    const Case cases[] = {{"raw", 0, noise(KINECT_FRAME_CAPACITY, 5)},
                          {"lz4", 1, Bytes(KINECT_FRAME_CAPACITY, 7)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record.makeStale();
        const Bytes payload = c.method == 1 ? lz4Compress(c.frame) : c.frame;
        // The raw payload is too large to count on the socket buffers, so it is sent while
        // receive() reads.
        PeerThread sender([&] {
            device.peer.send(concat({frameHeader(c.method, sizeOf(payload), 3), payload}));
        });
        // Not an ASSERT, which would return from the test before the join below.
        EXPECT_EQ(receive(), KINECT_OK);
        sender.join();
        expectFrame(c.frame, 3);
    }
}

TEST_F(MediatorReceipt, BadSyncBytesConsumeTheHeaderOnly) {
    const std::pair<std::uint8_t, std::uint8_t> syncs[] = {{0x7F, 0x7E}, {0x7E, 0x7F}, {0, 0}};
    const Bytes frame = sampleFrame();
    for (const auto& [first, second] : syncs) {
        SCOPED_TRACE(testing::Message() << int{first} << " " << int{second});
        record.makeStale();
        log.clear();
        // The bad header announces a payload; none follows it.
        Bytes bad = frameHeader(0, 25, 77);
        bad[0] = first;
        bad[1] = second;
        // Only bytes 0 and 1 are checked: a wrong filler byte passes.
        Bytes good = frameHeader(0, sizeOf(frame), 78);
        good[11] = 0;
        ASSERT_TRUE(device.peer.send(concat({bad, good, frame})));
        EXPECT_EQ(receive(), KINECT_ERR_SYNC);
        // The index is 0, not the header's 77: nothing is taken from a header whose sync bytes are
        // wrong.
        expectCleared(0);
        EXPECT_TRUE(
            logIs(log, {"KinectSocket::recvKinectFrameData start",
                        "KinectSocket::recvKinectFrameData Failed for head info not match"}));
        // Succeeds only if the failed receipt consumed exactly the 12 bytes of the bad header.
        ASSERT_EQ(receive(), KINECT_OK);
        expectFrame(frame, 78);
    }
}

TEST_F(MediatorReceipt, Lz4PayloadThatDoesNotDecompressFails) {
    struct Case {
        const char* name;
        Bytes payload;
    };
    // 0xF0 announces at least 15 literals, but the block ends right there. The last block is valid
    // LZ4, yet gives 2211841 bytes, one more than the record can take.
    const Case cases[] = {
        {"literal run past the end", {0xF0}},
        {"noise", noise(64, 6)},
        {"more than the capacity once decompressed", lz4Compress(Bytes(KINECT_FRAME_CAPACITY + 1))},
    };
    const Bytes frame = sampleFrame();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Confirms with the test's own decoder that the payload is bad at this limit, so the
        // expected error does not rest on the library alone.
        ASSERT_FALSE(lz4Decompress(c.payload, KINECT_FRAME_CAPACITY).has_value());
        record.makeStale();
        log.clear();
        const std::string size = num(c.payload.size());
        ASSERT_TRUE(device.peer.send(concat({frameHeader(1, sizeOf(c.payload), 90), c.payload,
                                             frameHeader(0, sizeOf(frame), 91), frame})));
        EXPECT_EQ(receive(), KINECT_ERR_DECOMPRESS);
        // The header was valid, so the index 90 stays although the frame is dropped.
        expectCleared(90);
        EXPECT_TRUE(logIs(log, {"KinectSocket::recvKinectFrameData start",
                                "KinectSocket::recvKinectFrameData compressMethod=1, dataSize=" +
                                    size + ", frameIndex=90",
                                "NelgraveKinectSocket::decompressData compressedDataSize=" + size +
                                    ", decompressedDataSize=0, used <num>, ms",
                                "KinectSocket::recvKinectFrameData Error when decompress data "
                                "from kinect device frameIndex=90"}));
        // The payload was read whole: the next frame is received in step.
        ASSERT_EQ(receive(), KINECT_OK);
        expectFrame(frame, 91);
    }
}

TEST_F(MediatorReceipt, PayloadOverCapacityIsDroppedAndTheStreamStaysInStep) {
    const Bytes oversized = noise(KINECT_FRAME_CAPACITY + 1, 7);
    const Bytes frame = sampleFrame();
    // Both methods give the same result because the announced size is checked before any
    // decompression.
    for (std::uint8_t method : {0, 1}) {
        SCOPED_TRACE(static_cast<int>(method));
        record.makeStale();
        log.clear();
        PeerThread sender([&] {
            device.peer.send(concat({frameHeader(method, KINECT_FRAME_CAPACITY + 1, 12), oversized,
                                     frameHeader(0, sizeOf(frame), 13), frame}));
        });
        // The payload is read off the connection and thrown away, none of it reaching the record.
        // Left unread, its bytes would be taken for the next header and the receipt of frame 13
        // would fail.
        EXPECT_EQ(receive(), KINECT_ERR_FRAME_TOO_LARGE);
        expectCleared(12);
        EXPECT_TRUE(record.zeroFrom(0));
        EXPECT_TRUE(logIs(log, {"KinectSocket::recvKinectFrameData start",
                                "KinectSocket::recvKinectFrameData compressMethod=" + num(method) +
                                    ", dataSize=2211841, frameIndex=12",
                                "KinectSocket::recvKinectFrameData Failed for frame larger than "
                                "the frame capacity dataSize=2211841, frameIndex=12"}));
        EXPECT_EQ(receive(), KINECT_OK);
        sender.join();
        expectFrame(frame, 13);
    }
}

TEST_F(MediatorReceipt, ReceiveFailuresLeaveNoFrame) {
    const Bytes frame = sampleFrame();
    const Bytes whole = concat({frameHeader(0, sizeOf(frame), 55), frame});
    struct Case {
        const char* name;
        Bytes sent;  // before the device closes
        std::uint32_t frameIndex;
        const char* line;
    };
    // The index shows how far the receipt came: 0 while the 12 header bytes were incomplete, the
    // header's own index afterwards. The last case announces 4294967295 bytes and sends 100, so
    // the connection ends while the payload is being dropped, and the result is KINECT_ERR_RECV
    // rather than the size error.
    const Case cases[] = {
        {"nothing",
         {},
         0,
         "Brackwater::receiveData Failed since recv package connection has closed"},
        {"part of the header", Bytes(whole.begin(), whole.begin() + 5), 0,
         "Brackwater::receiveData Failed since recv package meet error"},
        {"part of the payload", Bytes(whole.begin(), whole.end() - 10), 55,
         "Brackwater::receiveData Failed since recv package meet error"},
        {"part of a payload over the capacity",
         concat({frameHeader(0, 0xFFFFFFFF, 56), Bytes(100, 1)}), 56,
         "Brackwater::receiveData Failed since recv package meet error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each round closes its device, so the next one needs a new connection.
        device = mediator.acceptDevice(kDataType, kSn);
        ASSERT_TRUE(device.accepted.valid());
        record.makeStale();
        log.clear();
        ASSERT_TRUE(device.peer.send(c.sent));
        // Bytes sent before the close are still delivered, so the library reads them first and
        // then meets the end of the stream.
        device.peer.close();
        EXPECT_EQ(receive(), KINECT_ERR_RECV);
        expectCleared(c.frameIndex);
        EXPECT_TRUE(log.hasLine(c.line));
    }
}

TEST_F(MediatorReceipt, SummaryLineShowsFieldsOutsideTheDataAsZero) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* fields;
    };
    // headNum is stored lowest byte first: 0xE8 + 0x03 * 256 = 232 + 768 = 1000. That many points
    // cannot lie in 16 bytes, so the fields behind them count as 0.
    Bytes headBeyondData(16, 0);
    headBeyondData[0] = 0xE8;  // headNum 1000
    headBeyondData[1] = 0x03;
    // The summary only informs: each of these frames is received with KINECT_OK. With headNum
    // 4294967295, a position computed in 32 bits would overflow. Two bytes are too few for headNum
    // itself, so it shows as 0 and not 5. 1.2345678 is printed with six significant digits, as
    // 1.23457.
    const Case cases[] = {
        {"headNum beyond the data", headBeyondData, "headNum=1000, bodyNum=0, bodyParam=0"},
        {"largest headNum",
         {0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "headNum=4294967295, bodyNum=0, bodyParam=0"},
        {"shorter than headNum", {5, 0}, "headNum=0, bodyNum=0, bodyParam=0"},
        {"well-formed", pointFrame(samplePoints(2, 3), samplePoints(1, 4), 1.2345678f),
         "headNum=2, bodyNum=1, bodyParam=1.23457"},
    };
    std::uint32_t frameIndex = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        ++frameIndex;
        ASSERT_TRUE(
            device.peer.send(concat({frameHeader(0, sizeOf(c.frame), frameIndex), c.frame})));
        ASSERT_EQ(receive(), KINECT_OK);
        EXPECT_TRUE(log.hasLine("KinectSocket::recvKinectFrameData frameIndex=" + num(frameIndex) +
                                ", outDataSize=" + num(c.frame.size()) + ", " + c.fields));
    }
}

TEST_F(MediatorReceipt, FrameArrivingInPiecesIsReassembled) {
    const Bytes frame = sampleFrame(8, 3);
    const Bytes block = lz4Compress(frame);
    // A read on a stream socket may return fewer bytes than asked for, so the library has to keep
    // reading until the header and then the block are complete.
    PeerThread sender([&] {
        sendInPieces(device.peer, concat({frameHeader(1, sizeOf(block), 4), block}), 5);
    });
    EXPECT_EQ(receive(), KINECT_OK);
    sender.join();
    expectFrame(frame, 4);
}

TEST(MediatorReceiptWithPendingError, ClearsTheRecordAndReadsNothing) {
    // Holds the port, which makes the library's own bind fail and leaves that error pending for
    // the receipt below.
    RawListener busy;
    KinectSocketHandle listenSocket = 0;
    ASSERT_EQ(kinect_init_mediator(&listenSocket, busy.port()), KINECT_ERR_BIND);
    RawPair pair = connectedPair();
    // A valid header of an empty frame, which would be received with KINECT_OK if the pending
    // error did not stop the call first.
    const Bytes header = frameHeader(0, 0, 6);
    ASSERT_TRUE(pair.first.send(header));
    DeviceRecord record(kDataType, kSn);
    record.makeStale();
    LogCapture log;
    EXPECT_EQ(kinect_recv_frame_data(record.get(), pair.second.handle()), KINECT_ERR_BIND);
    EXPECT_EQ(record.record().dataSize, 0u);
    EXPECT_EQ(record.record().frameIndex, 0u);
    EXPECT_TRUE(record.frameInfoIsZero());
    EXPECT_TRUE(record.zeroFrom(0));
    EXPECT_TRUE(record.programBytesKept());
    EXPECT_TRUE(logIs(log, {"", "KinectSocket::recvKinectFrameData Failed since mErrorCode=9"}));
    // Reading the header back from the same socket shows that the refused call took nothing from
    // the stream.
    EXPECT_EQ(pair.second.receive(header.size()), header) << "bytes were consumed";
    kinect_disconnect();
}

// ---- Mediator side, as sent: the upload kept as it came -------------------

class MediatorReceiptAsSent : public MediatorReceipt {
protected:
    std::int32_t receiveAsSent() {
        // A marker that no test here sends, so a method the call failed to write is noticed.
        method = 0xEE;
        return kinect_recv_frame_data_as_sent(record.get(), device.accepted.handle(), &method);
    }
    std::uint8_t method = 0;
};

TEST_F(MediatorReceiptAsSent, KeepsTheUploadAndFlagsAnLz4BlockInTheInfo) {
    const Bytes frame = sampleFrame();
    const Bytes block = lz4Compress(frame);
    struct Case {
        std::uint8_t method;
        // A reference, so block and frame must outlive the cases built from them.
        const Bytes& payload;
        std::uint32_t infoSize;
    };
    // The flag goes only into the info block's size, and only for method 1. The same block under
    // method 2 gets none, and the record's dataSize stays the plain size throughout.
    const Case cases[] = {{1, block, sizeOf(block) | KINECT_AS_SENT_LZ4},
                          {0, frame, sizeOf(frame)},
                          {2, block, sizeOf(block)}};
    std::uint32_t frameIndex = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.method));
        record.makeStale();
        log.clear();
        ++frameIndex;
        ASSERT_TRUE(device.peer.send(
            concat({frameHeader(c.method, sizeOf(c.payload), frameIndex), c.payload})));
        ASSERT_EQ(receiveAsSent(), KINECT_OK);
        EXPECT_EQ(method, c.method);
        EXPECT_EQ(record.record().dataSize, sizeOf(c.payload));
        EXPECT_EQ(record.record().frameIndex, frameIndex);
        // Holds for method 1 too: the block is kept compressed, where receive() would have
        // unpacked it.
        EXPECT_TRUE(record.frame() == c.payload);
        const KinectDeviceFrame& r = record.record();
        EXPECT_EQ(Bytes(r.frameInfo, r.frameInfo + 21),
                  frameInfo(kDataType, kSn, c.infoSize, frameIndex));
        EXPECT_EQ(log.text(), "") << "a receipt that works logs nothing";
    }
}

TEST_F(MediatorReceiptAsSent, FailuresLeaveNoFrameAndOversizeKeepsTheStreamInStep) {
    const Bytes frame = sampleFrame();
    const Bytes oversized = noise(KINECT_FRAME_CAPACITY + 1, 7);
    // One stream carries three uploads: one a byte over the capacity, then a header of 2 + 10 = 12
    // bytes with wrong sync bytes, then a good frame. Each receipt must leave the stream exactly
    // at the start of the next.
    PeerThread sender([&] {
        device.peer.send(
            concat({frameHeader(1, KINECT_FRAME_CAPACITY + 1, 12), oversized, Bytes{0x7F, 0x00},
                    Bytes(10, 0x7F), frameHeader(0, sizeOf(frame), 13), frame}));
    });
    EXPECT_EQ(receiveAsSent(), KINECT_ERR_FRAME_TOO_LARGE);
    expectCleared(12);
    // On failure the method is set to 0, even though the header said 1.
    EXPECT_EQ(method, 0);
    EXPECT_TRUE(
        log.hasLine("KinectSocket::recvKinectFrameData Failed for frame larger than the "
                    "frame capacity dataSize=2211841, frameIndex=12"));
    EXPECT_EQ(receiveAsSent(), KINECT_ERR_SYNC);
    expectCleared(0);
    EXPECT_EQ(receiveAsSent(), KINECT_OK);
    sender.join();
    EXPECT_TRUE(record.frame() == frame);
    // Closed only after the join, since the sending thread uses the same peer.
    device.peer.close();
    EXPECT_EQ(receiveAsSent(), KINECT_ERR_RECV);
    expectCleared(0);
    EXPECT_EQ(method, 0);
}
