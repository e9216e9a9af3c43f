// Sends to a peer that has gone: once the peer's reset has arrived, every
// sending operation returns 1, and so does the next one, which meets the
// broken pipe that would raise SIGPIPE and end the process if a send let it.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <functional>
#include <string>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

// Closes with a reset rather than a FIN: the peer is gone at once.
void resetConnection(RawPeer& peer) {
    // Linger on with a time of zero makes close send the reset. After a plain FIN the kernel would
    // still take the first send, so the tests could not expect that one to fail.
    linger reset{1, 0};
    ::setsockopt(static_cast<int>(peer.handle()), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    peer.close();
}

// Waits until the reset has reached socket; false if it never did.
bool resetArrived(SocketHandle socket) {
    // No events are requested: poll reports POLLHUP and POLLERR regardless, so it wakes for those
    // and not for readable data. The wait ends after ten seconds.
    pollfd watched{static_cast<int>(socket), 0, 0};
    return ::poll(&watched, 1, 10000) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

// The client socket the library logged when it connected.
SocketHandle loggedClientSocket(const LogCapture& log) {
    // The test knows the library's own socket only through this log line, so the key must match
    // its wording exactly. The first match in the log is taken.
    const std::string key = "KinectSocket::initSocket done successfully mConnectSocket=";
    const std::string text = log.text();
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return quorlane::platform::kInvalidSocket;
    // stoull stops at the first character that is no digit, so the log text behind the number does
    // not matter.
    return std::stoull(text.substr(at + key.size()));
}

const Bytes kFrame = pointFrame(samplePoints(3, 1), samplePoints(2, 2));

}  // namespace

struct ClientSend {
    const char* name;
    bool device;
    std::function<std::int32_t()> send;
};

class ClientSendToGonePeer : public testing::TestWithParam<ClientSend> {
protected:
    // Runs before the members are destroyed, so the library disconnects while the mediator is
    // still there.
    void TearDown() override { kinect_disconnect(); }
    LogCapture log;
    RawMediator mediator;
};

TEST_P(ClientSendToGonePeer, FailsWithOneEachTime) {
    const ClientSend& c = GetParam();
    // The two uploads connect as a device, the other operations as a render client.
    ASSERT_EQ(c.device ? mediator.connectDevice("000000000042", 1) : mediator.connectRender(),
              KINECT_OK);
    const SocketHandle socket = loggedClientSocket(log);
    ASSERT_NE(socket, quorlane::platform::kInvalidSocket);
    resetConnection(mediator.peer());
    // Without this wait the first send could overtake the reset and succeed.
    ASSERT_TRUE(resetArrived(socket));
    EXPECT_EQ(c.send(), KINECT_ERR_SEND);
    EXPECT_EQ(c.send(), KINECT_ERR_SEND);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ClientSendToGonePeer,
    testing::Values(
        ClientSend{"RawUpload", true,
                   [] { return kinect_send_frame_data(kFrame.data(), kFrame.size(), 1, 0); }},
        ClientSend{"Lz4Upload", true,
                   [] { return kinect_send_frame_data(kFrame.data(), kFrame.size(), 2, 1); }},
        ClientSend{"Bind", false, [] { return kinect_bind_device("000000000042"); }},
        ClientSend{"Unbind", false, [] { return kinect_unbind_device(); }},
        ClientSend{"DeviceListQuery", false,
                   [] {
                       std::uint8_t count = 0;
                       // Room for the largest count a byte can hold: 255 serial numbers of 12
                       // characters, 3060 bytes.
                       char sns[12 * 255];
                       return kinect_list_available_devices(&count, sns);
                   }},
        ClientSend{"FetchIntoArray", false,
                   [] {
                       std::uint8_t count = 0;
                       KinectDecodedFrame* array = nullptr;
                       std::int32_t result = kinect_fetch_all_devices_data(&count, &array, false);
                       // The failed fetch leaves array null, which the release accepts; had it
                       // allocated one, this would free it.
                       kinect_free_devices_data(array);
                       return result;
                   }},
        ClientSend{"FetchIntoStore", false,
                   [] {
                       std::uint8_t count = 0;
                       return kinect_fetch_all_devices_allocated(&count, false);
                   }}),
    [](const testing::TestParamInfo<ClientSend>& info) { return std::string(info.param.name); });

struct MediatorSend {
    const char* name;
    // Takes the socket as an argument because it exists only once the test has accepted the render
    // client.
    std::function<std::int32_t(KinectSocketHandle)> send;
};

class MediatorSendToGonePeer : public testing::TestWithParam<MediatorSend> {
protected:
    void TearDown() override { kinect_disconnect(); }
    LogCapture log;
    LibraryMediator mediator;
};

TEST_P(MediatorSendToGonePeer, FailsWithOneEachTime) {
    ASSERT_EQ(mediator.initResult(), KINECT_OK);
    LibraryMediator::Client render = mediator.acceptRender();
    ASSERT_TRUE(render.accepted.valid());
    resetConnection(render.peer);
    // Polls the mediator's end of the connection; the reset was sent from the raw render's end.
    ASSERT_TRUE(resetArrived(render.accepted.handle()));
    EXPECT_EQ(GetParam().send(render.accepted.handle()), KINECT_ERR_SEND);
    EXPECT_EQ(GetParam().send(render.accepted.handle()), KINECT_ERR_SEND);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, MediatorSendToGonePeer,
    testing::Values(MediatorSend{"AllDevicesReply",
                                 [](KinectSocketHandle socket) {
                                     // No frame was received into this record, so the reply is
                                     // small: the count and one info block.
                                     DeviceRecord record(1, "000000000042");
                                     return kinect_send_all_devices_data(socket, 1, record.get());
                                 }},
                    MediatorSend{"DeviceListReply",
                                 [](KinectSocketHandle socket) {
                                     // Two serial numbers of 12 characters each, end to end
                                     // without a separator: 000000000042 and 000000000043.
                                     return kinect_send_available_devices(
                                         socket, 2, "000000000042000000000043");
                                 }}),
    [](const testing::TestParamInfo<MediatorSend>& info) { return std::string(info.param.name); });
