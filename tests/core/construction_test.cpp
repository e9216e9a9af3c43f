// Constructing and destroying the connection object in both roles: sockets,
// their options, the lines logged and what destruction releases.
#include <gtest/gtest.h>

#include <memory>

#include "core_helpers.h"
#include "export_calls.h"
#include "kinect_socket.h"
#include "log_capture.h"
#include "loopback.h"
#include "quorlane.h"
#include "socket_options.h"

namespace quorlane::test {
namespace {

using Lines = std::vector<std::string>;

// Compared with the whole captured text, so a destructor that logs anything more fails the tests
// too.
const std::string kDestructorLines =
    "KinectSocket::~KinectSocket start mErrorCode=0\n"
    "KinectSocket::~KinectSocket done\n";

// port is the number the caller asked for, not the one bound: with port 0 the log says
// mServerPort=0 although the system picked another.
Lines listeningLog(std::int32_t port, const std::string& handle) {
    return {"KinectSocket::KinectSocket start",
            "KinectSocket::initServerSocket start mServerPort=" + std::to_string(port),
            "KinectSocket::initServerSocket create socket successfully mSocket=" + handle,
            "KinectSocket::initServerSocket bind socket successfully",
            "Brackwater::initServerSocket done successfully",
            "KinectSocket::KinectSocket done mErrorCode = 0"};
}

// The constructor connects before the listener accepts, which works because the system completes
// the connection into the listener's queue.
TEST(ClientConstruction, ConnectsWithKeepAliveAndNoDelay) {
    RawListener mediator;
    // The count is compared with its value before the test and not with a fixed number, as other
    // users of sockets in the process may have added to it.
    const int startupsBefore = platform::outstandingStartups();
    LogCapture log;
    KinectSocket client("127.0.0.1", mediator.port());
    ASSERT_EQ(client.getErrorCode(), KINECT_OK);
    const SocketHandle socket = client.getConnectSocket();
    EXPECT_TRUE(keepAliveEnabled(socket));
    EXPECT_TRUE(nagleDisabled(socket));
    EXPECT_EQ(log.lines(), connectedClientLog(std::to_string(socket)));
    // Each connection object holds one startup for as long as it lives; the next test checks that
    // destruction gives it back.
    EXPECT_EQ(platform::outstandingStartups(), startupsBefore + 1);
    RawPeer accepted = mediator.accept();
    EXPECT_TRUE(accepted.valid());
}

TEST(ClientConstruction, DestructionLogsClosesAndEndsSocketUse) {
    RawListener mediator;
    const int startupsBefore = platform::outstandingStartups();
    LogCapture log;
    // Held by pointer so that reset() below destroys it at a chosen moment, with the log already
    // cleared and the peer still there to see the connection end.
    auto client = std::make_unique<KinectSocket>("127.0.0.1", mediator.port());
    ASSERT_EQ(client->getErrorCode(), KINECT_OK);
    const SocketHandle socket = client->getConnectSocket();
    RawPeer accepted = mediator.accept();
    log.clear();
    client.reset();
    EXPECT_EQ(log.text(), kDestructorLines);
    EXPECT_FALSE(socketIsOpen(socket));
    EXPECT_EQ(platform::outstandingStartups(), startupsBefore);
    // The mediator side sees the connection end with nothing sent on it.
    if (!socketIsOpen(socket)) {
        // Read only if the socket really was closed. The EXPECT above does not end the test, and
        // on a connection still open this read would keep waiting.
        EXPECT_TRUE(accepted.receiveUntilClosed().empty());
    }
}

// The counterpart of the client test: a listening socket gets neither keep-alive nor no-delay,
// both of which a connecting client turns on.
TEST(MediatorConstruction, ListensOnEveryIPv4AddressWithDefaultOptions) {
    const int startupsBefore = platform::outstandingStartups();
    LogCapture log;
    // A start value that is neither the invalid socket nor a likely handle, so an output left
    // unwritten shows up in the checks below.
    KinectSocketHandle listenSocket = KINECT_INVALID_SOCKET - 1;
    ASSERT_EQ(kinect_init_mediator(&listenSocket, 0), KINECT_OK);
    EXPECT_EQ(log.lines(), listeningLog(0, std::to_string(listenSocket)));
    EXPECT_TRUE(socketIsOpen(listenSocket));
    EXPECT_NE(platform::localPort(listenSocket), 0);
    EXPECT_EQ(localAddressOf(listenSocket), "0.0.0.0");
    EXPECT_FALSE(keepAliveEnabled(listenSocket));
    EXPECT_FALSE(nagleDisabled(listenSocket));
    EXPECT_EQ(platform::outstandingStartups(), startupsBefore + 1);
    RawPeer client = RawPeer::connectTo(platform::localPort(listenSocket));
    EXPECT_TRUE(client.valid());
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
}

TEST(MediatorConstruction, ListensOnTheGivenPort) {
    // A released port can be taken by a parallel test's connection before
    // the mediator binds it: a few fresh ports are tried.
    std::uint16_t port = 0;
    // Starts as KINECT_ERR_BIND so that the loop runs at least once. Any other result, success or
    // not, ends it.
    std::int32_t result = KINECT_ERR_BIND;
    KinectSocketHandle listenSocket = 0;
    LogCapture log;
    for (int attempt = 0; attempt < 5 && result == KINECT_ERR_BIND; ++attempt) {
        // Removes the object that a failed attempt left behind before the next one. In the first
        // round there is none yet, and the result is of no interest.
        kinect_disconnect();
        // Keeps only the last attempt's lines, which are compared as a whole after the loop.
        log.clear();
        port = unusedPort();
        ASSERT_NE(port, 0);
        result = kinect_init_mediator(&listenSocket, port);
    }
    ASSERT_EQ(result, KINECT_OK);
    EXPECT_EQ(platform::localPort(listenSocket), port);
    EXPECT_EQ(log.lines(), listeningLog(port, std::to_string(listenSocket)));
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
}

// Handing out an accepted socket also hands over its ownership: ending the mediator closes its
// listening socket, while the connection to the device carries on.
TEST(MediatorDestruction, ClosesTheListeningSocketButNotAcceptedClients) {
    LogCapture log;
    KinectSocketHandle listenSocket = 0;
    ASSERT_EQ(kinect_init_mediator(&listenSocket, 0), KINECT_OK);
    const std::uint16_t port = platform::localPort(listenSocket);
    RawPeer device = RawPeer::connectTo(port);
    ASSERT_TRUE(device.valid());
    // Taken while the mediator exists, so the disconnect must leave exactly one fewer.
    const int startupsWhileListening = platform::outstandingStartups();
    // Sent before the accept call, which reads the whole hello and would otherwise wait for it on
    // this same thread.
    ASSERT_TRUE(device.send(helloBytes(KINECT_CLIENT_DEVICE, 1, "000000000042")));
    Outputs client{};
    ASSERT_EQ(acceptClientInfo(client), KINECT_OK);
    const KinectSocketHandle clientSocket = client.socket;
    RawPeer accepted(clientSocket);
    // Accepted sockets keep the platform's defaults too.
    EXPECT_FALSE(keepAliveEnabled(clientSocket));
    EXPECT_FALSE(nagleDisabled(clientSocket));

    log.clear();
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_EQ(log.text(), kDestructorLines);
    EXPECT_FALSE(socketIsOpen(listenSocket));
    // A new connection to the old port has to fail, which shows from outside that nothing listens
    // there any more.
    EXPECT_FALSE(RawPeer::connectTo(port).valid());
    EXPECT_EQ(platform::outstandingStartups(), startupsWhileListening - 1);

    ASSERT_TRUE(socketIsOpen(clientSocket));
    // Data is sent both ways after the disconnect, since an open handle alone would not prove that
    // the connection still works.
    ASSERT_TRUE(device.send(Bytes{'p', 'i', 'n', 'g'}));
    EXPECT_EQ(accepted.receive(4), (Bytes{'p', 'i', 'n', 'g'}));
    ASSERT_TRUE(accepted.send(Bytes{'p', 'o', 'n', 'g'}));
    EXPECT_EQ(device.receive(4), (Bytes{'p', 'o', 'n', 'g'}));
}

// kinect_init_mediator_at: no listen address, or an empty one, listens as
// kinect_init_mediator does; an address of this machine, only there.
struct ListenAddressCase {
    const char* name;
    const char* address;
    const char* bound;  // the listening socket's address
};

void PrintTo(const ListenAddressCase& c, std::ostream* os) { *os << c.name; }

class MediatorAt : public ::testing::TestWithParam<ListenAddressCase> {};

// The log is the same for each address, as the lines name only the port; where the socket listens
// is seen from its local address.
TEST_P(MediatorAt, ListensOnTheAddressWithTheLinesOfKinectInitMediator) {
    LogCapture log;
    KinectSocketHandle listenSocket = KINECT_INVALID_SOCKET;
    ASSERT_EQ(kinect_init_mediator_at(GetParam().address, &listenSocket, 0), KINECT_OK);
    EXPECT_EQ(log.lines(), listeningLog(0, std::to_string(listenSocket)));
    EXPECT_EQ(localAddressOf(listenSocket), GetParam().bound);
    RawPeer client = RawPeer::connectTo(platform::localPort(listenSocket));
    EXPECT_TRUE(client.valid());
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
}

// Null and the empty text both mean every address. The name "localhost" shows that names are
// resolved as well, and to IPv4.
INSTANTIATE_TEST_SUITE_P(Addresses, MediatorAt,
                         ::testing::Values(ListenAddressCase{"Null", nullptr, "0.0.0.0"},
                                           ListenAddressCase{"Empty", "", "0.0.0.0"},
                                           ListenAddressCase{"Loopback", "127.0.0.1", "127.0.0.1"},
                                           ListenAddressCase{"LocalhostName", "localhost",
                                                             "127.0.0.1"}),
                         [](const ::testing::TestParamInfo<ListenAddressCase>& info) {
                             return std::string(info.param.name);
                         });

struct FailedListenCase {
    const char* name;
    const char* address;
    std::int32_t result;
    // Tells the failed step apart: a failed bind gives the invalid socket, a failed address lookup
    // leaves 0.
    KinectSocketHandle listenSocket;  // what *outListenSocket receives
    const char* failedLine;           // up to the platform's error number
};

void PrintTo(const FailedListenCase& c, std::ostream* os) { *os << c.name; }

class MediatorAtFails : public ::testing::TestWithParam<FailedListenCase> {};

TEST_P(MediatorAtFails, ReturnsTheCodeOfTheFailedStep) {
    const FailedListenCase& c = GetParam();
    const int startupsBefore = platform::outstandingStartups();
    LogCapture log;
    // Differs from both expected values, so each of them must have been written by the call.
    KinectSocketHandle listenSocket = 12345;
    EXPECT_EQ(kinect_init_mediator_at(c.address, &listenSocket, 0), c.result);
    EXPECT_EQ(listenSocket, c.listenSocket);
    EXPECT_TRUE(log.contains(c.failedLine)) << log.text();
    EXPECT_TRUE(
        log.hasLine("KinectSocket::KinectSocket done mErrorCode = " + std::to_string(c.result)));
    // A failed construction gives its startup back at once, without waiting for the disconnect.
    EXPECT_EQ(platform::outstandingStartups(), startupsBefore);
    std::uint8_t count = 0;
    // The object stays after the failure and keeps its error code, which this later call returns
    // instead of doing its work. The disconnect below removes the object and itself reports
    // KINECT_OK.
    EXPECT_EQ(kinect_fetch_all_devices_allocated(&count, false), c.result);
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
}

// Neither case sends a packet: binding a foreign address fails locally, and
// a numeric IPv6 address is refused for IPv4 without asking a name server.
INSTANTIATE_TEST_SUITE_P(
    Addresses, MediatorAtFails,
    ::testing::Values(FailedListenCase{"NotAnAddressOfThisMachine", "192.0.2.1", KINECT_ERR_BIND,
                                       KINECT_INVALID_SOCKET,
                                       "KinectSocket::initServerSocket bind failed with error: "},
                      FailedListenCase{
                          "NoIPv4Address", "::1", KINECT_ERR_STARTUP, 0,
                          "KinectSocket::initServerSocket getaddrinfo failed with error: "}),
    [](const ::testing::TestParamInfo<FailedListenCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace quorlane::test
