// Deadlines that need POSIX to set up: a connect to a listener whose accept
// queue is full, and two forked processes accepting on one listening socket.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "full_listener.h"
#include "protocol_support.h"

using namespace quorlane::test;

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::int32_t kShortMs = 300;
constexpr auto kHangGuard = std::chrono::seconds(5);

class PosixDeadlines : public testing::Test {
protected:
    void TearDown() override {
        kinect_set_timeouts(0, 0);
        kinect_disconnect();
    }
};

// Set before any object: the client created next bounds its connect.
TEST_F(PosixDeadlines, ConnectToAFullAcceptQueueFailsAsRefused) {
    FullListener listener;
    ASSERT_TRUE(listener.full());
    ASSERT_EQ(kinect_set_timeouts(0, kShortMs), KINECT_OK);
    LogCapture log;
    const auto start = Clock::now();
    EXPECT_EQ(kinect_init_render("127.0.0.1", listener.port()), KINECT_ERR_CONNECT);
    EXPECT_LT(Clock::now() - start, kHangGuard);
    EXPECT_TRUE(hasLineLike(log, "KinectSocket::initSocket Failed for connect <num>"));
    EXPECT_TRUE(log.hasLine("KinectSocket::initSocket unable to connect to server"));
}

// Accepts one client and closes its socket; the result code.
std::int32_t acceptOne() {
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    std::uint8_t clientType = 0, dataType = 0;
    char sn[KINECT_SN_LENGTH];
    std::uint64_t key = 0;
    const std::int32_t result =
        kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key);
    if (socket != KINECT_INVALID_SOCKET && socket != 0) ::close(static_cast<int>(socket));
    return result;
}

// Waits for the child at most kHangGuard; a child still running then is
// killed so that it does not outlive the test.
bool childExited(pid_t child, int* status) {
    const auto end = Clock::now() + kHangGuard;
    while (Clock::now() < end) {
        if (::waitpid(child, status, WNOHANG) == child) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, status, 0);
    return false;
}

// Both processes wait in their accept when the one client connects, so both
// are woken for it; the one that loses the race must not block in accept but
// wait out its deadline.
TEST_F(PosixDeadlines, TwoProcessesAcceptOneClientAndNeitherHangs) {
    ASSERT_EQ(kinect_set_timeouts(1500, 0), KINECT_OK);
    LibraryMediator mediator;
    ASSERT_EQ(mediator.initResult(), KINECT_OK);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) ::_exit(acceptOne());
    RawPeer client;
    PeerThread connectLater([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(kShortMs));
        client = RawPeer::connectTo(mediator.port());
        Bytes hello{KINECT_CLIENT_RENDER};
        hello.resize(14, 0);
        EXPECT_TRUE(client.send(hello));
    });
    const auto start = Clock::now();
    const std::int32_t parentResult = acceptOne();
    EXPECT_LT(Clock::now() - start, kHangGuard);
    int status = 0;
    ASSERT_TRUE(childExited(child, &status));
    ASSERT_TRUE(WIFEXITED(status));
    std::vector<std::int32_t> results{parentResult, WEXITSTATUS(status)};
    std::sort(results.begin(), results.end());
    EXPECT_EQ(results, (std::vector<std::int32_t>{KINECT_OK, KINECT_ERR_TIMEOUT}));
}

}  // namespace
