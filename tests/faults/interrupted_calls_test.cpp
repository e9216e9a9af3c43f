// Receive, send, connect and accept calls that block in the kernel,
// interrupted by a signal whose handler was installed without SA_RESTART:
// the kernel then ends the call early (EINTR, or a partial send), and each
// library call must still complete as though no signal had come.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "full_listener.h"
#include "kinect_socket.h"
#include "operations.h"
#include "protocol_support.h"

using namespace quorlane::test;

namespace {

constexpr int kSignals = 10;
constexpr auto kBetweenSignals = std::chrono::milliseconds(20);

std::atomic<int> gHandled{0};

void countSignal(int) { ++gHandled; }

class InterruptedCalls : public testing::Test {
protected:
    void SetUp() override {
        struct sigaction action {};
        action.sa_handler = countSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;  // no SA_RESTART: blocked calls end with EINTR
        ASSERT_EQ(sigaction(SIGUSR1, &action, &mPrevious), 0);
    }
    void TearDown() override {
        kinect_disconnect();
        sigaction(SIGUSR1, &mPrevious, nullptr);
    }

    // Runs call on a thread of its own and signals that thread while the call
    // blocks, then lets the call go on with release; the call's result.
    static std::int32_t interrupted(const std::function<std::int32_t()>& call,
                                    const std::function<void()>& release) {
        std::atomic<bool> returned{false};
        std::int32_t result = -1;
        std::thread caller([&] {
            result = call();
            returned = true;
        });
        const int handledBefore = gHandled;
        for (int i = 0; i < kSignals; ++i) {
            std::this_thread::sleep_for(kBetweenSignals);
            pthread_kill(caller.native_handle(), SIGUSR1);
        }
        std::this_thread::sleep_for(kBetweenSignals);
        EXPECT_FALSE(returned) << "the call returned while it should block, with " << result;
        release();
        caller.join();
        EXPECT_EQ(gHandled - handledBefore, kSignals);
        return result;
    }

    struct sigaction mPrevious {};
};

TEST_F(InterruptedCalls, ReceiveGetsTheCommand) {
    LibraryMediator mediator;
    ASSERT_EQ(mediator.initResult(), KINECT_OK);
    LibraryMediator::Client render = mediator.acceptRender();
    ASSERT_TRUE(render.accepted.valid());
    std::uint8_t cmd = 0;
    const std::int32_t result = interrupted(
        [&] { return kinect_parse_render_cmd(&cmd, render.accepted.handle()); },
        [&] { EXPECT_TRUE(render.peer.send(Bytes{KINECT_CMD_QUERY_AVAILABLE_DEVICES})); });
    EXPECT_EQ(result, KINECT_OK);
    EXPECT_EQ(cmd, KINECT_CMD_QUERY_AVAILABLE_DEVICES);
}

// The frame is far larger than the small socket buffers hold while the
// mediator does not read, so the send blocks until it does.
TEST_F(InterruptedCalls, SendDeliversTheWholeFrame) {
    RawListener listener;
    quorlane::KinectSocket device("127.0.0.1", listener.port());
    ASSERT_EQ(device.getErrorCode(), KINECT_OK);
    RawPeer mediator = listener.accept();
    ASSERT_TRUE(mediator.valid());
    const int small = 16 * 1024;
    ASSERT_EQ(setsockopt(static_cast<int>(device.getConnectSocket()), SOL_SOCKET, SO_SNDBUF, &small,
                         sizeof small),
              0);
    ASSERT_EQ(setsockopt(static_cast<int>(mediator.handle()), SOL_SOCKET, SO_RCVBUF, &small,
                         sizeof small),
              0);
    // A send that gave up sends no more: the reader stops after a while.
    const timeval stall{2, 0};
    ASSERT_EQ(setsockopt(static_cast<int>(mediator.handle()), SOL_SOCKET, SO_RCVTIMEO, &stall,
                         sizeof stall),
              0);
    const Bytes frame = noise(KINECT_FRAME_CAPACITY, 4);
    Bytes received;
    const std::int32_t result = interrupted(
        [&] {
            return quorlane::protocol::sendKinectFrameData(device, frame.data(), sizeOf(frame), 9,
                                                           0);
        },
        [&] { received = mediator.receive(12 + frame.size()); });
    EXPECT_EQ(result, KINECT_OK);
    EXPECT_TRUE(received == concat({frameHeader(0, sizeOf(frame), 9), frame}))
        << received.size() << " bytes arrived";
}

// Nothing connects until released: the accept blocks.
TEST_F(InterruptedCalls, AcceptTakesTheClient) {
    LibraryMediator mediator;
    ASSERT_EQ(mediator.initResult(), KINECT_OK);
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    std::uint8_t clientType = 0, dataType = 0;
    char sn[KINECT_SN_LENGTH];
    std::uint64_t key = 0;
    RawPeer client;
    const std::int32_t result = interrupted(
        [&] {
            return kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key);
        },
        [&] {
            client = RawPeer::connectTo(mediator.port());
            Bytes hello{KINECT_CLIENT_RENDER};
            hello.resize(14, 0);
            EXPECT_TRUE(client.send(hello));
        });
    const RawPeer accepted(socket);
    EXPECT_EQ(result, KINECT_OK);
    EXPECT_EQ(clientType, KINECT_CLIENT_RENDER);
}

// The listener's queue is full, so the connect waits for the kernel to
// repeat its SYN once the queue has room again (about a second).
TEST_F(InterruptedCalls, ConnectReachesTheMediator) {
    FullListener listener;
    ASSERT_TRUE(listener.full());
    std::atomic<bool> stop{false};
    std::thread acceptor;
    const std::int32_t result =
        interrupted([&] { return kinect_init_render("127.0.0.1", listener.port()); },
                    [&] {
                        acceptor = std::thread([&] {
                            while (!stop) listener.acceptWithin(50);
                        });
                    });
    stop = true;
    acceptor.join();
    EXPECT_EQ(result, KINECT_OK);
}

}  // namespace
