// The Winsock half of the platform layer against Windows' own bookkeeping:
// every start-up of the library is ended by exactly one clean-up, handles are
// the SOCKETs themselves, and the clock runs on the performance counter.
// Each case starts Winsock itself only where it says so, so that Winsock's
// state shows the library's start-ups alone.
#include <winsock2.h>
#include <ws2tcpip.h>
// After winsock2.h, so that windows.h does not bring the old winsock.h.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "platform.h"
#include "quorlane.h"

namespace {

using quorlane::platform::outstandingStartups;

static_assert(sizeof(SOCKET) == sizeof(KinectSocketHandle), "SOCKET is a 64-bit handle");
static_assert(static_cast<KinectSocketHandle>(INVALID_SOCKET) == KINECT_INVALID_SOCKET,
              "INVALID_SOCKET is the invalid handle value");

// Winsock counts start-ups per process; socket() fails with
// WSANOTINITIALISED exactly when none is outstanding.
bool winsockStarted() {
    SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (probe != INVALID_SOCKET) {
        ::closesocket(probe);
        return true;
    }
    return ::WSAGetLastError() != WSANOTINITIALISED;
}

std::uint16_t portOf(SOCKET socket) {
    sockaddr_in local{};
    int length = sizeof local;
    if (::getsockname(socket, reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    return ntohs(local.sin_port);
}

SOCKET listenOn(std::uint32_t address) {
    SOCKET socket = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(address);
    if (socket != INVALID_SOCKET &&
        (::bind(socket, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
         ::listen(socket, SOMAXCONN) != 0)) {
        ::closesocket(socket);
        socket = INVALID_SOCKET;
    }
    return socket;
}

// A start-up of the test's own, with a listener that holds a port on all
// addresses (as the library's mediator binds it) and a loopback port on
// which nothing listens.
class OwnWinsock {
public:
    OwnWinsock() {
        WSADATA data;
        mStarted = ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
        mListener = listenOn(INADDR_ANY);
        SOCKET spare = listenOn(INADDR_LOOPBACK);
        mFreePort = portOf(spare);
        if (spare != INVALID_SOCKET) ::closesocket(spare);
    }
    ~OwnWinsock() { release(); }
    OwnWinsock(const OwnWinsock&) = delete;
    OwnWinsock& operator=(const OwnWinsock&) = delete;

    bool ready() const { return mStarted && mListener != INVALID_SOCKET && mFreePort != 0; }
    SOCKET listener() const { return mListener; }
    std::uint16_t heldPort() const { return portOf(mListener); }
    std::uint16_t freePort() const { return mFreePort; }

    // Closes the listener and ends the test's start-up.
    void release() {
        if (mListener != INVALID_SOCKET) ::closesocket(mListener);
        mListener = INVALID_SOCKET;
        if (mStarted) ::WSACleanup();
        mStarted = false;
    }

private:
    bool mStarted = false;
    SOCKET mListener = INVALID_SOCKET;
    std::uint16_t mFreePort = 0;
};

bool receiveExactly(SOCKET socket, char* buffer, int length) {
    for (int received = 0; received < length;) {
        int result = ::recv(socket, buffer + received, length - received, 0);
        if (result <= 0) return false;
        received += result;
    }
    return true;
}

TEST(WinsockStartups, MediatorHoldsOneStartupUntilDisconnect) {
    ASSERT_FALSE(winsockStarted());
    KinectSocketHandle listenSocket = KINECT_INVALID_SOCKET;
    ASSERT_EQ(kinect_init_mediator(&listenSocket, 0), KINECT_OK);
    EXPECT_TRUE(winsockStarted());
    EXPECT_EQ(outstandingStartups(), 1);
    // The handed-out handle is the listening SOCKET itself.
    sockaddr_in local{};
    int length = sizeof local;
    ASSERT_EQ(::getsockname(static_cast<SOCKET>(listenSocket), reinterpret_cast<sockaddr*>(&local),
                            &length),
              0);
    EXPECT_EQ(local.sin_family, AF_INET);
    EXPECT_EQ(local.sin_addr.s_addr, htonl(INADDR_ANY));
    EXPECT_NE(ntohs(local.sin_port), 0);

    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_FALSE(winsockStarted());
    EXPECT_EQ(outstandingStartups(), 0);
}

TEST(WinsockStartups, ClientClosesItsSocketAndEndsItsStartupOnDisconnect) {
    OwnWinsock own;
    ASSERT_TRUE(own.ready());
    ASSERT_EQ(kinect_init_render("127.0.0.1", own.heldPort()), KINECT_OK);
    SOCKET accepted = ::accept(own.listener(), nullptr, nullptr);
    ASSERT_NE(accepted, INVALID_SOCKET);
    char hello[14];
    ASSERT_TRUE(receiveExactly(accepted, hello, sizeof hello));
    EXPECT_EQ(hello[0], KINECT_CLIENT_RENDER);
    EXPECT_EQ(outstandingStartups(), 1);

    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    char byte = 0;
    EXPECT_EQ(::recv(accepted, &byte, 1, 0), 0) << "the client's socket was not closed";
    ::closesocket(accepted);
    own.release();
    EXPECT_FALSE(winsockStarted()) << "the client's start-up was not ended";
    EXPECT_EQ(outstandingStartups(), 0);
}

// An init that fails after Winsock started: the failing step ends the
// start-up before init returns, and kinect_disconnect ends nothing more.
struct FailedInit {
    const char* name;
    std::function<std::int32_t(const OwnWinsock&)> init;
    std::int32_t expected;
};

std::ostream& operator<<(std::ostream& out, const FailedInit& failed) { return out << failed.name; }

class WinsockAfterFailedInit : public testing::TestWithParam<FailedInit> {};

TEST_P(WinsockAfterFailedInit, NoStartupRemains) {
    ASSERT_FALSE(winsockStarted());
    OwnWinsock own;
    ASSERT_TRUE(own.ready());
    EXPECT_EQ(GetParam().init(own), GetParam().expected);
    own.release();
    EXPECT_FALSE(winsockStarted()) << "the failed init left its start-up behind";
    EXPECT_EQ(outstandingStartups(), 0);

    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_FALSE(winsockStarted());
    EXPECT_EQ(outstandingStartups(), 0) << "disconnect cleaned up a second time";
}

const FailedInit kFailedInits[] = {
    {"ConnectRefused",
     [](const OwnWinsock& own) {
         return kinect_init_device("127.0.0.1", own.freePort(), "000000001234", 1);
     },
     KINECT_ERR_CONNECT},
    {"UnknownService", [](const OwnWinsock&) { return kinect_init_render("127.0.0.1", -1); },
     KINECT_ERR_STARTUP},
    {"PortInUse",
     [](const OwnWinsock& own) {
         KinectSocketHandle listenSocket = 0;
         std::int32_t result = kinect_init_mediator(&listenSocket, own.heldPort());
         EXPECT_EQ(listenSocket, KINECT_INVALID_SOCKET);
         return result;
     },
     KINECT_ERR_BIND},
};

INSTANTIATE_TEST_SUITE_P(Cases, WinsockAfterFailedInit, testing::ValuesIn(kFailedInits),
                         [](const auto& info) { return std::string(info.param.name); });

// The library's clock reads the performance counter: its value, scaled to
// nanoseconds exactly, lies between two counter readings taken around it.
TEST(PerformanceCounterClock, LiesBetweenTwoCounterReadings) {
    LARGE_INTEGER frequency;
    LARGE_INTEGER before;
    LARGE_INTEGER after;
    ASSERT_TRUE(::QueryPerformanceFrequency(&frequency));
    auto nanoseconds = [&](const LARGE_INTEGER& counter) {
        return static_cast<std::int64_t>(static_cast<__int128>(counter.QuadPart) * 1000000000 /
                                         frequency.QuadPart);
    };
    for (int reading = 0; reading < 1000; ++reading) {
        ::QueryPerformanceCounter(&before);
        const std::int64_t clock = quorlane::platform::steadyNanoseconds();
        ::QueryPerformanceCounter(&after);
        ASSERT_LE(nanoseconds(before), clock) << "reading " << reading;
        ASSERT_GE(nanoseconds(after), clock) << "reading " << reading;
    }
}

}  // namespace
