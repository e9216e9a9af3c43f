// A send with a time-out, as a mediator program may set on its sockets, or
// a send bounded by the library's send deadline, can return having taken
// only part of its block; the library sends the rest after it. POSIX only:
// on Windows a timed-out send leaves the socket in an undefined state.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <regex>

#include "kinect_socket.h"
#include "operations.h"
#include "protocol_support.h"

using namespace quorlane::test;

namespace {

constexpr int kSmallBuffer = 16 * 1024;

bool setOption(SocketHandle socket, int name, const void* value, socklen_t size) {
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, name, value, size) == 0;
}

// Small buffers on both ends let a slow reader hold the sender back.
bool shrinkBuffers(SocketHandle sender, SocketHandle receiver) {
    return setOption(sender, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer) &&
           setOption(receiver, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
}

// With small buffers and a slow reader, the time-out ends a send that has
// taken part of its block.
bool throttle(SocketHandle sender, SocketHandle receiver) {
    const timeval timeout{0, 150 * 1000};
    return setOption(sender, SO_SNDTIMEO, &timeout, sizeof timeout) &&
           shrinkBuffers(sender, receiver);
}

// Reads everything until the peer closes, a small piece at a time.
Bytes readSlowly(RawPeer& peer) {
    Bytes received;
    for (;;) {
        const Bytes piece = peer.receive(kSmallBuffer);
        received.insert(received.end(), piece.begin(), piece.end());
        if (piece.size() < kSmallBuffer) return received;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

TEST(PartialSends, AllDevicesReplyArrivesWhole) {
    LibraryMediator mediator;
    ASSERT_EQ(mediator.initResult(), KINECT_OK);
    LibraryMediator::Client render = mediator.acceptRender();
    LibraryMediator::Client device = mediator.acceptDevice(1, "000000000001");
    ASSERT_TRUE(render.accepted.valid() && device.accepted.valid());
    DeviceRecord record(1, "000000000001");
    const Bytes frame = noise(KINECT_FRAME_CAPACITY, 8);
    PeerThread upload([&] { device.peer.send(concat({frameHeader(0, sizeOf(frame), 6), frame})); });
    ASSERT_EQ(kinect_recv_frame_data(record.get(), device.accepted.handle()), KINECT_OK);
    upload.join();

    ASSERT_TRUE(throttle(render.accepted.handle(), render.peer.handle()));
    Bytes received;
    PeerThread reader([&] { received = readSlowly(render.peer); });
    LogCapture log;
    EXPECT_EQ(kinect_send_all_devices_data(render.accepted.handle(), 1, record.get()), KINECT_OK);
    render.accepted.close();
    reader.join();
    EXPECT_TRUE(received ==
                concat({Bytes{1}, frameInfo(1, "000000000001", sizeOf(frame), 6), frame}));
    EXPECT_TRUE(
        log.hasLine("KinectSocket::sendAllDevicesData sent No.0 data done sentBytes=2211840"));
    kinect_disconnect();
}

// How an upload's sends are made to take part of the frame at a time.
struct PieceSource {
    const char* name;
    bool socketTimeout;   // SO_SNDTIMEO on a blocking send
    std::int32_t sendMs;  // the library's send deadline: sends take what fits
};

void PrintTo(const PieceSource& source, std::ostream* out) { *out << source.name; }

class UploadInPieces : public testing::TestWithParam<PieceSource> {
protected:
    void TearDown() override { kinect_set_timeouts(0, 0); }
};

TEST_P(UploadInPieces, AFrameOfTheFullCapacityArrivesWhole) {
    const PieceSource& source = GetParam();
    RawListener listener;
    quorlane::KinectSocket device("127.0.0.1", listener.port());
    ASSERT_EQ(device.getErrorCode(), KINECT_OK);
    RawPeer mediator = listener.accept();
    ASSERT_TRUE(mediator.valid());
    const SocketHandle sender = device.getConnectSocket();
    ASSERT_TRUE(source.socketTimeout ? throttle(sender, mediator.handle())
                                     : shrinkBuffers(sender, mediator.handle()));
    kinect_set_timeouts(0, source.sendMs);

    const Bytes frame = noise(KINECT_FRAME_CAPACITY, 11);
    Bytes received;
    PeerThread reader([&] { received = readSlowly(mediator); });
    LogCapture log;
    EXPECT_EQ(quorlane::protocol::sendKinectFrameData(device, frame.data(), sizeOf(frame), 5, 0),
              KINECT_OK);
    kinect_set_timeouts(0, 0);
    // Ends the stream, so that the reader sees everything that was sent.
    ::shutdown(static_cast<int>(sender), SHUT_WR);
    reader.join();
    EXPECT_TRUE(received == concat({frameHeader(0, sizeOf(frame), 5), frame}))
        << received.size() << " bytes arrived";

    // The done line shows that the frame left in more than one send.
    std::smatch match;
    const std::string text = log.text();
    const std::regex done(
        "sendKinectFrameData done totalSentBytes=2211840, trialIdx=([0-9]+), compressMethod=0");
    ASSERT_TRUE(std::regex_search(text, match, done)) << text;
    EXPECT_GT(std::stoul(match[1]), 1u);
}

INSTANTIATE_TEST_SUITE_P(Sends, UploadInPieces,
                         testing::Values(PieceSource{"SocketTimeout", true, 0},
                                         PieceSource{"SendDeadline", false, 20000}),
                         [](const testing::TestParamInfo<PieceSource>& info) {
                             return std::string(info.param.name);
                         });
