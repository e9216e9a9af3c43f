// The render extension on the client's side, against raw mediators: one that
// speaks only the plain protocol, and one that grants the extension and
// sends frames as the devices uploaded them, hostile replies included.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

constexpr std::uint32_t kBoth = KINECT_RENDER_NEW_FRAMES_ONLY | KINECT_RENDER_AS_SENT;

// One fetched element, its vertices as bits so that equality is exact.
struct Decoded {
    std::string sn;
    std::uint8_t dataType;
    std::uint32_t frameIndex;
    std::uint32_t head;
    std::uint32_t body;
    bool hasVertices;
    std::vector<std::uint32_t> vertexBits;

    bool operator==(const Decoded& other) const {
        return sn == other.sn && dataType == other.dataType && frameIndex == other.frameIndex &&
               head == other.head && body == other.body && hasVertices == other.hasVertices &&
               vertexBits == other.vertexBits;
    }
};

void PrintTo(const Decoded& d, std::ostream* os) {
    *os << d.sn.c_str() << " #" << d.frameIndex << " " << d.head << "+" << d.body;
}

struct Fetch {
    std::int32_t result = -1;
    std::vector<Decoded> frames;
};

// kinect_fetch_all_devices_data, its array read out and released.
Fetch fetchHandedOut() {
    Fetch fetch;
    std::uint8_t count = 0;
    KinectDecodedFrame* array = nullptr;
    fetch.result = kinect_fetch_all_devices_data(&count, &array, false);
    for (unsigned i = 0; array != nullptr && i < count; ++i) {
        const KinectDecodedFrame& e = array[i];
        Decoded d{std::string(e.deviceSN, KINECT_SN_LENGTH),
                  e.dataType,
                  e.frameIndex,
                  e.vertexNum,
                  e.secondaryVertexNum,
                  e.vertices != nullptr,
                  {}};
        const std::size_t floats = 6 * (std::size_t{e.vertexNum} + e.secondaryVertexNum);
        if (e.vertices != nullptr) {
            d.vertexBits.resize(floats);
            std::memcpy(d.vertexBits.data(), e.vertices, floats * sizeof(float));
        }
        fetch.frames.push_back(std::move(d));
    }
    kinect_free_devices_data(array);
    return fetch;
}

// kinect_fetch_all_devices_allocated, each device copied out.
Fetch fetchKept() {
    Fetch fetch;
    std::uint8_t count = 0;
    fetch.result = kinect_fetch_all_devices_allocated(&count, false);
    std::vector<float> vertices(6 * KINECT_MAX_FRAME_POINTS);  // room for any frame
    for (int i = 0; i < count; ++i) {
        Decoded d{std::string(KINECT_SN_LENGTH, '\0'), 0, 0, 0, 0, true, {}};
        std::uint32_t triangles = 0;
        EXPECT_EQ(
            kinect_fetch_one_device_allocated(d.sn.data(), &d.dataType, &d.frameIndex, &d.head,
                                              vertices.data(), &d.body, &triangles, nullptr, i),
            KINECT_OK);
        d.vertexBits.resize(6 * (std::size_t{d.head} + d.body));
        d.hasVertices = !d.vertexBits.empty();
        if (d.hasVertices)
            std::memcpy(d.vertexBits.data(), vertices.data(), d.vertexBits.size() * sizeof(float));
        fetch.frames.push_back(std::move(d));
    }
    return fetch;
}

std::uint32_t granted() {
    std::uint32_t options = 0xEEEEEEEEu;
    EXPECT_EQ(kinect_render_options(&options), KINECT_OK);
    return options;
}

std::string sn12(const std::string& text) { return text + std::string(12 - text.size(), '\0'); }

class RenderExtension : public testing::Test {
protected:
    void TearDown() override { kinect_disconnect(); }

    // Connects a client with options to a fresh raw mediator, which answers
    // the first fetch with reply (sent ahead: a reply that waits in the
    // socket costs the client nothing).
    Fetch fetchFrom(std::uint32_t options, const Bytes& reply, Fetch (*how)()) {
        kinect_disconnect();
        mediator = std::make_unique<RawMediator>();
        EXPECT_EQ(mediator->connectRenderWith(options), KINECT_OK);
        EXPECT_TRUE(mediator->peer().send(reply));
        Fetch fetch = how();
        EXPECT_EQ(mediator->peer().receive(1), Bytes{KINECT_CMD_FETCH_ALL_DEVICES});
        return fetch;
    }

    Fetch fetchAgain(const Bytes& reply, Fetch (*how)() = fetchHandedOut) {
        EXPECT_TRUE(mediator->peer().send(reply));
        Fetch fetch = how();
        EXPECT_EQ(mediator->peer().receive(1), Bytes{KINECT_CMD_FETCH_ALL_DEVICES});
        return fetch;
    }

    std::unique_ptr<RawMediator> mediator;
    const std::vector<Point> head = samplePoints(40, 3);
    const std::vector<Point> body = samplePoints(25, 4);
    // Compressible, incompressible, empty, and a dataType 0 device.
    const std::vector<DeviceBlock> devices = {
        {1, "ABCDEFGHIJKL", 7, pointFrame(head, body, 1.5f)},
        {2, sn12("NOISE"), 8, concat({pointFrame(head, {}), noise(300, 9)})},
        {1, sn12("EMPTY"), 9, {}},
        {0, sn12("TYPEZERO"), 10, pointFrame(head, body)}};
};

// ---- A mediator that knows nothing of the extension ----------------------

TEST_F(RenderExtension, PlainMediatorGetsThePlainCommandsAndGrantsNothing) {
    for (Fetch (*how)() : {fetchHandedOut, fetchKept}) {
        const Fetch plain = fetchFrom(0, allDevicesReply(devices), how);
        const Fetch asking = fetchFrom(kBoth, allDevicesReply(devices), how);
        ASSERT_EQ(plain.result, KINECT_OK);
        ASSERT_EQ(asking.result, KINECT_OK);
        EXPECT_EQ(asking.frames, plain.frames);
        EXPECT_EQ(asking.frames.size(), devices.size()) << "device 0 is not taken for a grant";
        EXPECT_EQ(granted(), 0u);
        // Later replies are read as plain ones too.
        EXPECT_EQ(fetchAgain(allDevicesReply(devices), how).frames, plain.frames);
    }
}

TEST_F(RenderExtension, PlainMediatorWithNoDeviceGrantsNothing) {
    const Fetch fetch = fetchFrom(kBoth, Bytes{0}, fetchHandedOut);
    EXPECT_EQ(fetch.result, KINECT_OK);
    EXPECT_TRUE(fetch.frames.empty());
    EXPECT_EQ(granted(), 0u);
    // Known from the first reply on: a grant block later is not one.
    const Fetch later = fetchAgain(concat({Bytes{1}, grantBlock(3)}));
    EXPECT_EQ(later.result, KINECT_ERR_FRAME_TOO_LARGE);
    EXPECT_EQ(granted(), 0u);
}

// ---- A mediator that grants it ---------------------------------------------

// Every payload as an LZ4 block, but the incompressible one, which a device
// sends as it is.
Bytes asSentReply(const std::vector<DeviceBlock>& blocks, std::uint8_t grant, bool withGrant) {
    Bytes reply{static_cast<std::uint8_t>(blocks.size() + (withGrant ? 1 : 0))};
    if (withGrant) reply = concat({reply, grantBlock(grant)});
    for (const DeviceBlock& block : blocks)
        reply = concat({reply, asSentBlock(block, !block.payload.empty() && block.sn[0] != 'N')});
    return reply;
}

TEST_F(RenderExtension, AsSentFramesDecodeBitForBitAsPlainOnes) {
    for (Fetch (*how)() : {fetchHandedOut, fetchKept}) {
        const Fetch plain = fetchFrom(0, allDevicesReply(devices), how);
        const Fetch asSent = fetchFrom(kBoth, asSentReply(devices, kBoth, true), how);
        ASSERT_EQ(asSent.result, KINECT_OK);
        EXPECT_EQ(asSent.frames, plain.frames);
        EXPECT_EQ(granted(), kBoth);
        // No grant block in later replies.
        const Fetch later = fetchAgain(asSentReply(devices, kBoth, false), how);
        ASSERT_EQ(later.result, KINECT_OK);
        EXPECT_EQ(later.frames, plain.frames);
    }
}

TEST_F(RenderExtension, GrantIsWhatWasAskedAndOffered) {
    struct Case {
        std::uint32_t asked;
        std::uint8_t offered;
        std::uint32_t expected;
    };
    for (const Case& c : {Case{KINECT_RENDER_NEW_FRAMES_ONLY, kBoth, KINECT_RENDER_NEW_FRAMES_ONLY},
                          Case{kBoth, KINECT_RENDER_AS_SENT, KINECT_RENDER_AS_SENT},
                          Case{kBoth, 0, 0}, Case{kBoth, 0xFF, kBoth}}) {
        SCOPED_TRACE(c.asked * 256 + c.offered);
        const Fetch fetch =
            fetchFrom(c.asked, concat({Bytes{1}, grantBlock(c.offered)}), fetchHandedOut);
        EXPECT_EQ(fetch.result, KINECT_OK);
        EXPECT_TRUE(fetch.frames.empty()) << "the grant block is no device";
        EXPECT_EQ(granted(), c.expected);
    }
}

// ---- Hostile replies ---------------------------------------------------------

struct HostileCase {
    const char* name;
    std::uint32_t asked;
    Bytes blocks;  // behind the count and the grant of every option
    std::int32_t result;
    bool inStep;  // the reply was read whole: the next fetch works
};

void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

Bytes flagged(const Bytes& block, std::uint32_t claimedSize) {
    return concat({frameInfo(1, sn12("BAD"), claimedSize | KINECT_AS_SENT_LZ4, 1), block});
}

const Bytes kFrame = pointFrame(samplePoints(20, 5), samplePoints(3, 6));

std::vector<HostileCase> hostileCases() {
    const Bytes inflatesPast = lz4Compress(Bytes(KINECT_FRAME_CAPACITY + 1, 0));
    const Bytes garbage = noise(64, 77);
    const Bytes cut = lz4Compress(kFrame);
    const Bytes truncated(cut.begin(), cut.begin() + static_cast<std::ptrdiff_t>(cut.size() / 2));
    return {
        {"InflatesPastTheCapacity", kBoth, flagged(inflatesPast, sizeOf(inflatesPast)),
         KINECT_ERR_DECOMPRESS, true},
        {"GarbageBlock", kBoth, flagged(garbage, sizeOf(garbage)), KINECT_ERR_DECOMPRESS, true},
        {"TruncatedBlock", kBoth, flagged(truncated, sizeOf(truncated)), KINECT_ERR_DECOMPRESS,
         true},
        {"EmptyFlaggedBlock", kBoth, flagged({}, 0), KINECT_ERR_DECOMPRESS, true},
        {"BlockLargerThanTheCapacity", kBoth, flagged({}, KINECT_FRAME_CAPACITY + 1),
         KINECT_ERR_FRAME_TOO_LARGE, false},
        {"LengthPastTheData", kBoth, flagged(garbage, 1000), KINECT_ERR_RECV, false},
        {"FlagWithoutAsSentGranted", KINECT_RENDER_NEW_FRAMES_ONLY, flagged(cut, sizeOf(cut)),
         KINECT_ERR_FRAME_TOO_LARGE, false},
    };
}

class HostileReply : public RenderExtension, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileReply, GivesAnErrorResult) {
    const HostileCase& c = GetParam();
    // The bad block between two good ones.
    const DeviceBlock good{1, sn12("GOOD"), 3, kFrame};
    const Bytes reply = concat({Bytes{4}, grantBlock(static_cast<std::uint8_t>(c.asked)),
                                asSentBlock(good, (c.asked & KINECT_RENDER_AS_SENT) != 0), c.blocks,
                                asSentBlock(good, false)});
    Fetch fetch;
    {
        mediator = std::make_unique<RawMediator>();
        ASSERT_EQ(mediator->connectRenderWith(c.asked), KINECT_OK);
        PeerThread answer([&] {
            EXPECT_EQ(mediator->peer().receive(1), Bytes{KINECT_CMD_FETCH_ALL_DEVICES});
            (void)mediator->peer().send(reply);
            if (!c.inStep) mediator->peer().close();
        });
        fetch = fetchHandedOut();
    }
    EXPECT_EQ(fetch.result, c.result);
    if (!c.inStep) return;
    ASSERT_EQ(fetch.frames.size(), 3u);
    EXPECT_EQ(fetch.frames[0].head, 20u);
    EXPECT_FALSE(fetch.frames[1].hasVertices);
    EXPECT_EQ(fetch.frames[1].head, 0u);
    EXPECT_EQ(fetch.frames[2].head, 20u) << "the block behind the bad one is read";
    const Fetch next = fetchAgain(concat({Bytes{1}, asSentBlock(good, true)}));
    EXPECT_EQ(next.result, KINECT_OK);
    ASSERT_EQ(next.frames.size(), 1u);
    EXPECT_EQ(next.frames[0].body, 3u);
}

INSTANTIATE_TEST_SUITE_P(Blocks, HostileReply, testing::ValuesIn(hostileCases()),
                         [](const testing::TestParamInfo<HostileCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
