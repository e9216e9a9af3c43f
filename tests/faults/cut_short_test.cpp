// Peers that close the connection after every possible prefix of a message:
// the reading side reports the closed connection (2), its outputs hold what
// the interface promises after such a failure, and the library then serves a
// correct exchange on a new connection.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

const std::string kSn = "000000000042";

Bytes snBytes(const std::string& sn) {
    Bytes bytes;
    appendText(bytes, sn, KINECT_SN_LENGTH);
    return bytes;
}

// The length must not exceed the size of the message; the loops below stay under it.
Bytes prefixOf(const Bytes& message, std::size_t length) {
    return Bytes(message.begin(), message.begin() + static_cast<std::ptrdiff_t>(length));
}

// What arrived of an expected block of bytes, then zeros to its end.
Bytes arrivedThenZeros(const Bytes& whole, std::size_t arrived) {
    // With a whole of 12 bytes and 5 arrived, the result is those 5 bytes and seven zeros.
    Bytes bytes = prefixOf(whole, std::min(arrived, whole.size()));
    bytes.resize(whole.size(), 0);
    return bytes;
}

}  // namespace

// ---- The library as mediator, raw clients cut short --------------------------

class MediatorCutShort : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(mediator.initResult(), KINECT_OK); }
    void TearDown() override { kinect_disconnect(); }

    // A new device connection carries a whole frame into the record.
    void expectServesADevice() {
        LibraryMediator::Client device = mediator.acceptDevice(1, kSn);
        ASSERT_TRUE(device.accepted.valid()) << "the next device was not accepted";
        // Frame index 9 differs from the 77 and 78 of the cut uploads, so finding it in the shared
        // record shows that this frame replaced the failed one. A failed ASSERT here leaves just
        // this helper; the loop that called it goes on.
        ASSERT_TRUE(device.peer.send(concat({frameHeader(0, frame.size(), 9), frame})));
        ASSERT_EQ(kinect_recv_frame_data(record.get(), device.accepted.handle()), KINECT_OK);
        EXPECT_EQ(record.frame(), frame);
        EXPECT_EQ(record.record().frameIndex, 9u);
    }

    // A new render connection carries a whole bind request.
    void expectServesARender() {
        LibraryMediator::Client render = mediator.acceptRender();
        ASSERT_TRUE(render.accepted.valid()) << "the next render client was not accepted";
        // Command and serial number go out in one send, yet are read by two calls: the command
        // parser has to leave the serial number on the connection for kinect_recv_bind_device.
        ASSERT_TRUE(render.peer.send(concat({Bytes{KINECT_CMD_BIND_DEVICE}, snBytes(kSn)})));
        std::uint8_t cmd = 0;
        ASSERT_EQ(kinect_parse_render_cmd(&cmd, render.accepted.handle()), KINECT_OK);
        EXPECT_EQ(cmd, KINECT_CMD_BIND_DEVICE);
        char sn[KINECT_SN_LENGTH];
        ASSERT_EQ(kinect_recv_bind_device(sn, render.accepted.handle()), KINECT_OK);
        EXPECT_EQ(Bytes(sn, sn + sizeof sn), snBytes(kSn));
    }

    // Receives one frame from a device that sent sent and closed.
    std::int32_t receiveCutShort(const Bytes& sent) {
        LibraryMediator::Client device = mediator.acceptDevice(1, kSn);
        // EXPECT rather than ASSERT, because an ASSERT can't be used in a function that returns a
        // value.
        EXPECT_TRUE(device.accepted.valid());
        EXPECT_TRUE(device.peer.send(sent));
        device.peer.close();
        // The record is shared by all rounds, so it is made stale right before the receive.
        // Otherwise zeros from an earlier round could pass for zeros that this receive wrote.
        record.makeStale();
        return kinect_recv_frame_data(record.get(), device.accepted.handle());
    }

    // After a failure the record offers no data, but frameIndex may still be that of the header
    // that arrived, so the caller passes the index it expects.
    void expectNoFrame(std::uint32_t frameIndex) {
        EXPECT_EQ(record.record().dataSize, 0u);
        EXPECT_EQ(record.record().frameIndex, frameIndex);
        EXPECT_TRUE(record.frameInfoIsZero());
        EXPECT_TRUE(record.programBytesKept());
    }

    LogCapture log;
    LibraryMediator mediator;
    DeviceRecord record{1, kSn};
    const Bytes frame = pointFrame(samplePoints(2, 1), samplePoints(1, 2));
};

// The loop ends one byte before the full hello, which would be accepted. A partial hello hands out
// nothing: with 5 bytes, both types and three characters of the serial number have arrived, and
// the outputs are still expected to be zero.
TEST_F(MediatorCutShort, HelloAtEveryLength) {
    const Bytes hello = concat({Bytes{KINECT_CLIENT_DEVICE, 5}, snBytes(kSn)});
    for (std::size_t length = 0; length < hello.size(); ++length) {
        SCOPED_TRACE(testing::Message() << length << " hello bytes");
        RawPeer client = RawPeer::connectTo(mediator.port());
        ASSERT_TRUE(client.send(prefixOf(hello, length)));
        client.close();
        // The handle, the types and the key start with values other than the expected ones, so the
        // checks below show that the failing call wrote them.
        KinectSocketHandle socket = KINECT_INVALID_SOCKET;
        std::uint8_t clientType = 0xEE;
        std::uint8_t dataType = 0xEE;
        char sn[KINECT_SN_LENGTH];
        std::uint64_t key = 1;
        EXPECT_EQ(kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key),
                  KINECT_ERR_RECV);
        RawPeer accepted(socket);  // the mediator program's to close
        // Accepting worked and just the hello failed, so the call hands out a valid socket along
        // with its error, and the caller has to close it.
        EXPECT_TRUE(accepted.valid());
        EXPECT_EQ(clientType, 0);
        EXPECT_EQ(dataType, 0);
        EXPECT_EQ(Bytes(sn, sn + sizeof sn), Bytes(KINECT_SN_LENGTH, 0));
        EXPECT_EQ(key, 0u);
        expectServesADevice();
    }
}

struct UploadCase {
    const char* name;
    std::uint8_t compressMethod;
};

class UploadCutShort : public MediatorCutShort, public testing::WithParamInterface<UploadCase> {};

// The header takes 12 bytes. A cut at 11 leaves frame index 0; from 12 on the index is 77, while
// the data size stays 0 however much of the payload has arrived.
TEST_P(UploadCutShort, HeaderAndPayloadAtEveryLength) {
    const std::uint8_t method = GetParam().compressMethod;
    const Bytes payload = method == 1 ? lz4Compress(frame) : frame;
    // The header announces the size of the payload as sent, which for lz4 is the compressed size
    // and not that of the frame.
    const Bytes upload = concat({frameHeader(method, payload.size(), 77), payload});
    for (std::size_t length = 0; length < upload.size(); ++length) {
        SCOPED_TRACE(testing::Message() << length << " upload bytes");
        EXPECT_EQ(receiveCutShort(prefixOf(upload, length)), KINECT_ERR_RECV);
        // The frame index is the header's once the header has arrived.
        expectNoFrame(length >= 12 ? 77u : 0u);
        expectServesADevice();
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, UploadCutShort,
                         testing::Values(UploadCase{"raw", 0}, UploadCase{"lz4", 1}),
                         [](const testing::TestParamInfo<UploadCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(MediatorCutShort, FrameAnnouncedAsFourGibibytes) {
    // Refused as over the capacity, its bytes are read and dropped until the
    // device goes away.
    const Bytes upload = concat({frameHeader(0, 0xFFFFFFFF, 78), noise(300000, 3)});
    // The error is that of the closed connection and not one about the size, because the close
    // comes long before the announced 4294967295 bytes are through. The upload is sent before the
    // receive starts, on the same thread, so its 300,000 bytes have to fit into the connection's
    // buffers.
    EXPECT_EQ(receiveCutShort(upload), KINECT_ERR_RECV);
    expectNoFrame(78);
    expectServesADevice();
}

// The first byte is the command, so a cut at 0 fails in the parser, and a later cut fails in the
// bind call with length - 1 bytes of the serial number. A cut at 5 leaves four characters and then
// zeros, unlike the hello, whose partial serial number is wiped.
TEST_F(MediatorCutShort, CommandAndBindRequestAtEveryLength) {
    const Bytes bind = concat({Bytes{KINECT_CMD_BIND_DEVICE}, snBytes(kSn)});
    for (std::size_t length = 0; length < bind.size(); ++length) {
        SCOPED_TRACE(testing::Message() << length << " bind request bytes");
        LibraryMediator::Client render = mediator.acceptRender();
        ASSERT_TRUE(render.accepted.valid());
        ASSERT_TRUE(render.peer.send(prefixOf(bind, length)));
        render.peer.close();
        std::uint8_t cmd = 0xEE;
        const std::int32_t parsed = kinect_parse_render_cmd(&cmd, render.accepted.handle());
        if (length == 0) {
            EXPECT_EQ(parsed, KINECT_ERR_RECV);
            EXPECT_EQ(cmd, 0);
        } else {
            EXPECT_EQ(parsed, KINECT_OK);
            EXPECT_EQ(cmd, KINECT_CMD_BIND_DEVICE);
            char sn[KINECT_SN_LENGTH];
            // A filler other than zero, so that the zeros behind the arrived characters must come
            // from the call.
            std::memset(sn, 0xCD, sizeof sn);
            EXPECT_EQ(kinect_recv_bind_device(sn, render.accepted.handle()), KINECT_ERR_RECV);
            EXPECT_EQ(Bytes(sn, sn + sizeof sn), arrivedThenZeros(snBytes(kSn), length - 1));
        }
        expectServesARender();
    }
}

// ---- The library as render client, a raw mediator cut short ------------------

class RenderCutShort : public testing::Test {
protected:
    // The array is null if no fetch allocated one, and is passed to the free call all the same.
    void TearDown() override {
        kinect_free_devices_data(array);
        kinect_disconnect();
    }

    // Starts a new render object against a raw mediator that reads the
    // command, answers it with reply and closes; returns what call returned.
    template <typename Call>
    std::int32_t answeredWith(const Bytes& reply, std::uint8_t command, Call call) {
        // The array of the round before is freed and set to null, so that the next fetch starts
        // without one and TearDown can't free it twice. The old render object is disconnected
        // before its mediator is replaced.
        kinect_free_devices_data(array);
        array = nullptr;
        kinect_disconnect();
        mediator = std::make_unique<RawMediator>();
        EXPECT_EQ(mediator->connectRender(), KINECT_OK);
        // The peer reads the command before it closes. Closing a TCP socket with unread input can
        // reset the connection, and the client could then lose reply bytes that were already sent.
        PeerThread peer([&] {
            EXPECT_EQ(mediator->peer().receive(1), Bytes{command});
            mediator->peer().send(reply);
            mediator->peer().close();
        });
        return call();
    }

    // Count and serial numbers get fillers before the call, so that a value left over from the
    // last round can't pass for a result.
    std::int32_t list() {
        count = 0xEE;
        std::memset(sns, 0xCD, sizeof sns);
        return kinect_list_available_devices(&count, sns);
    }
    std::int32_t fetchIntoArray() {
        count = 0xEE;
        return kinect_fetch_all_devices_data(&count, &array, false);
    }
    std::int32_t fetchIntoStore() {
        count = 0xEE;
        return kinect_fetch_all_devices_allocated(&count, false);
    }

    // The three devices of the all-devices reply: a frame, none yet, a frame.
    struct Device {
        // The block is what the mediator sends; head and body are the points that the decoded
        // device must then show.
        DeviceBlock block;
        std::vector<Point> head;
        std::vector<Point> body;
    };
    std::vector<Device> devices() const {
        // One device has head points alone and one has body points alone, so both vertex counts
        // are checked with zero and nonzero values. The empty device between them shows that
        // reading goes on after a block without payload.
        const std::vector<Point> head = samplePoints(2, 4);
        const std::vector<Point> body = samplePoints(3, 5);
        return {{{1, "000000000001", 11, pointFrame(head, {})}, head, {}},
                {{0, "", 0, {}}, {}, {}},
                {{1, "000000000003", 13, pointFrame({}, body)}, {}, body}};
    }
    Bytes replyOf(const std::vector<Device>& all) const {
        std::vector<DeviceBlock> blocks;
        for (const Device& device : all) blocks.push_back(device.block);
        return allDevicesReply(blocks);
    }
    // Where each device's block ends in the reply.
    std::vector<std::size_t> blockEnds(const std::vector<Device>& all) const {
        std::vector<std::size_t> ends;
        // The reply starts with one count byte, and a block is 21 bytes plus its payload. The
        // device without payload thus ends 21 bytes after the first one, and the last end equals
        // the size of the reply.
        std::size_t at = 1;
        for (const Device& device : all) {
            at += 21 + device.block.payload.size();
            ends.push_back(at);
        }
        return ends;
    }

    void expectDevice(const Device& device, const char* sn, std::uint8_t dataType,
                      std::uint32_t frameIndex, std::uint32_t vertexNum,
                      std::uint32_t secondaryVertexNum, const float* vertices) {
        EXPECT_EQ(dataType, device.block.dataType);
        EXPECT_EQ(Bytes(sn, sn + KINECT_SN_LENGTH), snBytes(device.block.sn));
        EXPECT_EQ(frameIndex, device.block.frameIndex);
        EXPECT_EQ(vertexNum, device.head.size());
        EXPECT_EQ(secondaryVertexNum, device.body.size());
        const std::vector<float> expected = expectedVertices(device.head, device.body);
        // Without points there is nothing to compare, and the vertices may be null.
        if (expected.empty()) return;
        ASSERT_NE(vertices, nullptr);
        EXPECT_TRUE(sameBits(vertices, expected));
    }
    void expectElement(std::size_t i, const Device& device) {
        SCOPED_TRACE(testing::Message() << "element " << i);
        const KinectDecodedFrame& e = array[i];
        // Each element carries the number of devices in the whole reply, not a number of its own.
        EXPECT_EQ(e.deviceNum, 3);
        expectDevice(device, e.deviceSN, e.dataType, e.frameIndex, e.vertexNum,
                     e.secondaryVertexNum, e.vertices);
        if (device.head.empty() && device.body.empty()) {
            EXPECT_EQ(e.vertices, nullptr);
        }
    }
    // Copies device i out of the store and checks it against device.
    void expectStored(std::int32_t i, const Device& device) {
        // Goes through the call that copies into the caller's buffers, so a success shows that the
        // store still holds the device after the fetch has returned, even after one that failed.
        SCOPED_TRACE(testing::Message() << "stored device " << i);
        char sn[KINECT_SN_LENGTH];
        std::uint8_t dataType = 0;
        std::uint32_t frameIndex = 0, vertexNum = 0, secondaryVertexNum = 0, trianglesNum = 0;
        std::vector<float> vertices(6 * 8);
        ASSERT_EQ(kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &vertexNum,
                                                    vertices.data(), &secondaryVertexNum,
                                                    &trianglesNum, nullptr, i),
                  KINECT_OK);
        expectDevice(device, sn, dataType, frameIndex, vertexNum, secondaryVertexNum,
                     vertices.data());
        EXPECT_EQ(trianglesNum, 0u);
    }

    LogCapture log;
    std::unique_ptr<RawMediator> mediator;
    std::uint8_t count = 0;
    // Room for 255 serial numbers, the most that a one-byte count can announce.
    char sns[12 * 255];
    KinectDecodedFrame* array = nullptr;
};

TEST_F(RenderCutShort, DeviceListAtEveryLength) {
    const Bytes listed =
        concat({snBytes("000000000001"), snBytes("000000000002"), snBytes("A1B2C3D4E5F6")});
    const Bytes reply = concat({Bytes{3}, listed});
    for (std::size_t length = 0; length < reply.size(); ++length) {
        SCOPED_TRACE(testing::Message() << length << " reply bytes");
        EXPECT_EQ(answeredWith(prefixOf(reply, length), 2, [&] { return list(); }),
                  KINECT_ERR_RECV);
        // The count is handed out as soon as its byte has arrived, even if no serial number
        // follows. With 14 reply bytes it is 3, and the list holds the first serial number, one
        // character of the second and zeros.
        if (length == 0) {
            EXPECT_EQ(count, 0);
        } else {
            EXPECT_EQ(count, 3);
            EXPECT_EQ(Bytes(sns, sns + listed.size()), arrivedThenZeros(listed, length - 1));
        }
        // The same object reports the closed connection again.
        EXPECT_EQ(list(), KINECT_ERR_RECV);
        // Each round ends with the full reply on a new connection, which shows that the failure
        // left nothing behind that spoils the next list.
        ASSERT_EQ(answeredWith(reply, 2, [&] { return list(); }), KINECT_OK);
        EXPECT_EQ(count, 3);
        EXPECT_EQ(Bytes(sns, sns + listed.size()), listed);
    }
}

TEST_F(RenderCutShort, AllDevicesIntoTheCallersArrayAtEveryLength) {
    const std::vector<Device> all = devices();
    const Bytes reply = replyOf(all);
    const std::vector<std::size_t> ends = blockEnds(all);
    for (std::size_t length = 0; length < reply.size(); ++length) {
        SCOPED_TRACE(testing::Message() << length << " reply bytes");
        EXPECT_EQ(answeredWith(prefixOf(reply, length), 1, [&] { return fetchIntoArray(); }),
                  KINECT_ERR_RECV);
        // Before the count byte arrives this call leaves the count untouched and allocates no
        // array, whereas the list call and the fetch into the store set the count to 0.
        if (length == 0) {
            EXPECT_EQ(count, 0xEE);
            EXPECT_EQ(array, nullptr);
        } else {
            ASSERT_EQ(count, 3);
            ASSERT_NE(array, nullptr);
            std::size_t i = 0;
            // Stops at the device that was cut. It can't run past the end, because length is below
            // the size of the reply and that is the last entry of ends. With length 1 it stops at
            // element 0, with length ends[0] at element 1.
            for (; ends[i] <= length; ++i) expectElement(i, all[i]);
            // The device being read when the connection closed has no
            // points; the ones after it were never reached.
            EXPECT_EQ(array[i].deviceNum, 3);
            EXPECT_EQ(array[i].vertexNum + array[i].secondaryVertexNum, 0u);
            EXPECT_EQ(array[i].vertices, nullptr);
            const KinectDecodedFrame empty{};
            // Elements that were not reached are compared as raw bytes with an empty one, so even
            // deviceNum, which the cut element already has, must still be zero in them.
            for (++i; i < all.size(); ++i) {
                EXPECT_EQ(std::memcmp(&array[i], &empty, sizeof empty), 0) << "element " << i;
            }
        }
        // Called again on the closed connection while array may still hold the partial result;
        // answeredWith frees what is left before the next fetch.
        EXPECT_EQ(fetchIntoArray(), KINECT_ERR_RECV);
        ASSERT_EQ(answeredWith(reply, 1, [&] { return fetchIntoArray(); }), KINECT_OK);
        ASSERT_EQ(count, 3);
        for (std::size_t j = 0; j < all.size(); ++j) expectElement(j, all[j]);
    }
}

TEST_F(RenderCutShort, AllDevicesIntoTheStoreAtEveryLength) {
    const std::vector<Device> all = devices();
    const Bytes reply = replyOf(all);
    const std::vector<std::size_t> ends = blockEnds(all);
    for (std::size_t length = 0; length < reply.size(); ++length) {
        SCOPED_TRACE(testing::Message() << length << " reply bytes");
        EXPECT_EQ(answeredWith(prefixOf(reply, length), 1, [&] { return fetchIntoStore(); }),
                  KINECT_ERR_RECV);
        // The count is 0 after any cut, also when some devices arrived whole, so it does not tell
        // how many can be copied out.
        EXPECT_EQ(count, 0);
        // Devices that arrived whole can still be copied out.
        for (std::int32_t i = 0; ends[i] <= length; ++i) expectStored(i, all[i]);
        // Without even the count byte the store has no device, and index 0 is refused.
        if (length == 0) {
            std::uint8_t dataType = 0;
            std::uint32_t frameIndex = 0, vertexNum = 0, secondaryVertexNum = 0, trianglesNum = 0;
            char sn[KINECT_SN_LENGTH];
            EXPECT_EQ(
                kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &vertexNum, nullptr,
                                                  &secondaryVertexNum, &trianglesNum, nullptr, 0),
                KINECT_ERR_NO_DEVICE);
        }
        ASSERT_EQ(answeredWith(reply, 1, [&] { return fetchIntoStore(); }), KINECT_OK);
        ASSERT_EQ(count, 3);
        // After the full reply all three are stored, the empty one included: it can be copied out
        // with zero points.
        for (std::int32_t i = 0; i < 3; ++i) expectStored(i, all[i]);
    }
}
