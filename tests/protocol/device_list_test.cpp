// Device list: the render client's query and the mediator's reply of a
// count and packed 12-byte SNs.
#include <gtest/gtest.h>

#include <cstring>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

// The count travels as one byte, so the longest list a reply can announce is 255 SNs of 12 bytes,
// 3060 bytes.
constexpr std::size_t kListRoom = 12 * 255;
constexpr std::uint8_t kUntouched = 0xCD;

}  // namespace

class DeviceListQuery : public RenderOfRawMediator {
protected:
    // Both outputs are overwritten with marker values before the call, so whatever a test finds
    // afterwards was written by this one query. With 0xEE in count, an expected 0 shows that the
    // call itself cleared it.
    std::int32_t query() {
        std::memset(sns, kUntouched, sizeof sns);
        count = 0xEE;
        return kinect_list_available_devices(&count, sns);
    }

    std::uint8_t count = 0;
    // The 16 bytes behind the largest list catch a write past its end even when all 255 SNs
    // arrive.
    char sns[kListRoom + 16];
};

TEST_F(DeviceListQuery, ReceivesTheCountAndTheSns) {
    // 0 is a reply without SN bytes, 128 the first count that a signed byte would misread, and 255
    // the largest.
    for (unsigned n : {0u, 1u, 128u, 255u}) {
        SCOPED_TRACE(n);
        log.clear();
        // SN bytes travel unchecked, zero bytes included.
        const Bytes listed = noise(12 * n, n);
        // The reply is queued before the query runs. One thread plays both ends, and the query
        // would otherwise wait for an answer nobody is free to send.
        ASSERT_TRUE(mediator.peer().send(concat({Bytes{static_cast<std::uint8_t>(n)}, listed})));
        ASSERT_EQ(query(), KINECT_OK);
        EXPECT_EQ(mediator.peer().receive(1), Bytes{2});
        EXPECT_EQ(count, n);
        EXPECT_TRUE(Bytes(sns, sns + listed.size()) == listed);
        // Bytes behind the announced list must keep the fill: all 3076 of them for a count of 0,
        // the last 16 for 255.
        for (std::size_t i = listed.size(); i < sizeof sns; ++i) {
            ASSERT_EQ(static_cast<std::uint8_t>(sns[i]), kUntouched) << "byte " << i;
        }
        std::vector<std::string> lines = {
            "KinectSocket::queryAvailableDevices start ",
            "KinectSocket::sendKinectMsgType msgType=2. sentBytes=1",
            "KinectSocket::queryAvailableDevices available device num=" + std::to_string(n)};
        // An empty list ends the log at the count; the closing line is expected only when SNs were
        // read.
        if (n != 0) lines.push_back("KinectSocket::queryAvailableDevices done successfully");
        EXPECT_TRUE(logIs(log, lines));
    }
}

TEST_F(DeviceListQuery, MediatorClosingEarlyFails) {
    struct Case {
        const char* name;
        Bytes sent;
        std::uint8_t count;
        const char* line;
    };
    const Case cases[] = {
        {"before the count",
         {},
         0,
         "Brackwater::receiveData Failed since recv package connection has closed"},
        {"after the count",
         {5},
         5,
         "Brackwater::receiveData Failed since recv package connection has closed"},
        {"within the SNs", concat({Bytes{5}, Bytes(30, 'S')}), 5,
         "Brackwater::receiveData Failed since recv package meet error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case closes the mediator's end, so the next one needs a connection of its own.
        ASSERT_EQ(kinect_disconnect(), KINECT_OK);
        ASSERT_EQ(mediator.connectRender(), KINECT_OK);
        log.clear();
        ASSERT_TRUE(mediator.peer().send(c.sent));
        mediator.peer().close();
        EXPECT_EQ(query(), KINECT_ERR_RECV);
        // A count that did arrive is still reported although the query fails, so callers must look
        // at the result before they use it.
        EXPECT_EQ(count, c.count);
        EXPECT_TRUE(log.hasLine(c.line));
        EXPECT_FALSE(log.contains("queryAvailableDevices done"));
        // sent[0] is the count byte and the rest are SN bytes. For the last case that is 30 bytes
        // of 'S' followed by 12 * 5 - 30 = 30 zeros. The check also keeps begin() + 1 away from
        // the empty first case.
        if (c.count != 0) {
            // What arrived, then zeros for the rest of the announced SNs.
            const Bytes expected = concat({Bytes(c.sent.begin() + 1, c.sent.end()),
                                           Bytes(12 * c.count - (c.sent.size() - 1), 0)});
            EXPECT_TRUE(Bytes(sns, sns + expected.size()) == expected);
        }
    }
}

TEST_F(DeviceListQuery, QueryToAClosedMediatorFailsToSend) {
    mediator.peer().close();
    // The first queries send their code and find the connection closed; once
    // the reset has come back the code itself cannot be sent.
    std::int32_t result = KINECT_ERR_RECV;
    for (int attempt = 0; attempt < 100 && result == KINECT_ERR_RECV; ++attempt) {
        // Clearing the log on each attempt leaves only the lines of the last query for the exact
        // comparison below.
        log.clear();
        result = query();
    }
    EXPECT_EQ(result, KINECT_ERR_SEND);
    EXPECT_EQ(count, 0);
    EXPECT_TRUE(logIs(log, {"KinectSocket::queryAvailableDevices start ",
                            "KinectSocket::sendKinectMsgType msgType=2. sentBytes=-1",
                            "KinectSocket::sendKinectMsgType send msg meet error",
                            "KinectSocket::queryAvailableDevices Failed for sendKinectMsgType"}));
}

// ---- Mediator side -----------------------------------------------------------

class DeviceListReply : public MediatorWithRender {};

TEST_F(DeviceListReply, SendsTheCountAndThePackedSns) {
    // Collects all three replies, because the stream is read only once, after the loop: 1 + 13 +
    // 3061 bytes.
    Bytes expected;
    for (unsigned n : {0u, 1u, 255u}) {
        SCOPED_TRACE(n);
        log.clear();
        // The extra byte would show up in the stream if the sender ran past the list, and it gives
        // data() something to point at when n is 0.
        const Bytes listed = noise(12 * n + 1, n);  // one byte more than is listed
        ASSERT_EQ(
            kinect_send_available_devices(render.accepted.handle(), static_cast<std::uint8_t>(n),
                                          reinterpret_cast<const char*>(listed.data())),
            KINECT_OK);
        expected.push_back(static_cast<std::uint8_t>(n));
        expected.insert(expected.end(), listed.begin(), listed.end() - 1);
        EXPECT_TRUE(logIs(log, {"KinectSocket::sendAvailableDevices start availableDeviceNum=" +
                                    std::to_string(n),
                                "KinectSocket::sendAvailableDevices done successfully"}));
    }
    // Closing the sending end is what lets receiveUntilClosed finish, and it proves that nothing
    // follows the last SN.
    render.accepted.close();
    EXPECT_TRUE(render.peer.receiveUntilClosed() == expected);
}

TEST_F(DeviceListReply, SendToAClosedRenderFails) {
    render.peer.close();
    const Bytes listed = noise(24, 1);
    std::int32_t result = KINECT_OK;
    // The first sends can still succeed, since the system accepts the bytes before the peer's
    // reset comes back. The loop repeats until one fails, at most 100 times.
    for (int attempt = 0; attempt < 100 && result == KINECT_OK; ++attempt) {
        result = kinect_send_available_devices(render.accepted.handle(), 2,
                                               reinterpret_cast<const char*>(listed.data()));
    }
    EXPECT_EQ(result, KINECT_ERR_SEND);
    // Whether the count or the SN array meets the reset first depends on timing, so either line
    // will do.
    EXPECT_TRUE(
        hasLineLike(log,
                    "KinectSocket::sendAvailableDevices send availableDeviceNum with error: "
                    "<num>") ||
        hasLineLike(log,
                    "KinectSocket::sendAvailableDevices send availableDeviceSNArray with "
                    "error: <num>"));
}

TEST(DeviceListReplyWithPendingError, TheListIsStillSent) {
    RawListener busy;
    KinectSocketHandle listenSocket = 0;
    // The port is already held by busy, so this fails on purpose. The send below must then succeed
    // in spite of the error just met.
    ASSERT_EQ(kinect_init_mediator(&listenSocket, busy.port()), KINECT_ERR_BIND);
    RawPair pair = connectedPair();
    const Bytes listed = noise(24, 2);
    EXPECT_EQ(kinect_send_available_devices(pair.second.handle(), 2,
                                            reinterpret_cast<const char*>(listed.data())),
              KINECT_OK);
    // 25 bytes are the count and two SNs of 12.
    EXPECT_EQ(pair.first.receive(25), concat({Bytes{2}, listed}));
    kinect_disconnect();
}
