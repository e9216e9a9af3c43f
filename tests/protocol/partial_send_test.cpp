// A send with a time-out, as a mediator program may set on its sockets, can
// return having taken only part of its block; the library sends the rest
// after it. POSIX only: on Windows a timed-out send leaves the socket in an
// undefined state.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

constexpr int kSmallBuffer = 16 * 1024;

bool setOption(SocketHandle socket, int name, const void* value, socklen_t size) {
    return setsockopt(static_cast<int>(socket), SOL_SOCKET, name, value, size) == 0;
}

// Small buffers on both ends let a slow reader hold the sender back; the
// time-out then ends a send that has taken part of its block.
bool throttle(SocketHandle sender, SocketHandle receiver) {
    const timeval timeout{0, 150 * 1000};
    return setOption(sender, SO_SNDTIMEO, &timeout, sizeof timeout) &&
           setOption(sender, SO_SNDBUF, &kSmallBuffer, sizeof kSmallBuffer) &&
           setOption(receiver, SO_RCVBUF, &kSmallBuffer, sizeof kSmallBuffer);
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
