// Init functions whose connect or listen step fails: the code returned, the
// lines logged, what is released, and how every later call treats the
// failed object.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core_helpers.h"
#include "export_calls.h"
#include "failing_calls.h"
#include "log_capture.h"
#include "loopback.h"
#include "quorlane.h"

namespace quorlane::test {
namespace {

using Lines = std::vector<std::string>;

#if defined(_WIN32)
constexpr int kAddressInUse = 10048;  // WSAEADDRINUSE
#else
constexpr int kAddressInUse = EADDRINUSE;
#endif

// The ports a scenario works with: one that a raw listener holds and one on
// which nothing listens.
struct Ports {
    std::uint16_t busy;
    std::uint16_t free;
};

// getaddrinfo error numbers differ between systems, so the number expected in the log is obtained
// by making a failing lookup here. Port -1 becomes the service text "-1".
int clientResolverError(const char* host, std::int32_t port) {
    addrinfo* addresses = nullptr;
    int error = platform::resolveClient(host, std::to_string(port).c_str(), &addresses);
    platform::freeAddresses(addresses);
    return error;
}

int serverResolverError(std::int32_t port) {
    addrinfo* addresses = nullptr;
    int error = platform::resolveServer(nullptr, std::to_string(port).c_str(), &addresses);
    platform::freeAddresses(addresses);
    return error;
}

// One scenario: how to make an init fail and what must be seen afterwards. The functions are plain
// pointers, so the lambdas in the table capture nothing and receive ports, output and handle as
// arguments.
struct InitFailure {
    const char* name;
    std::int32_t code;
    std::int32_t (*init)(const Ports& ports, KinectSocketHandle* outListenSocket);
    // What the mediator's listening-socket output holds; none for clients.
    std::optional<KinectSocketHandle> listenSocket;
    // The log line that names the socket created before the failure, if any.
    const char* handleLinePrefix;
    // Builds the lines after the init has run, because the system chooses the handle number.
    // handle is empty when handleLinePrefix is null.
    Lines (*expectedLog)(const Ports& ports, const std::string& handle);
};

void PrintTo(const InitFailure& failure, std::ostream* os) { *os << failure.name; }

// These prefixes serve twice: to build the expected create line and to find the handle in the
// captured log.
const char* const kClientCreate = "KinectSocket::initSocket create mConnectSocket=";
const char* const kServerCreate =
    "KinectSocket::initServerSocket create socket successfully mSocket=";

// Callers pass literal numbers, which ties the log to the values: 8 for a failed lookup or socket
// creation, 9 for bind, 10 for listen and 11 for connect.
std::string doneLine(std::int32_t code) {
    return "KinectSocket::KinectSocket done mErrorCode = " + std::to_string(code);
}

// Shared by the device and render rows, since these lines name neither the role nor the port.
Lines connectFailureLog(const Ports&, const std::string& handle) {
    return {"KinectSocket::KinectSocket start", kClientCreate + handle,
            "KinectSocket::initSocket Failed for connect " + handle,
            "KinectSocket::initSocket unable to connect to server", doneLine(11)};
}

// A negative port is a service text that the resolver refuses, so name
// resolution fails without asking a name server.
const InitFailure kFailures[] = {
    {"DeviceCannotResolve", KINECT_ERR_STARTUP,
     [](const Ports&, KinectSocketHandle*) {
         return kinect_init_device("127.0.0.1", -1, "000000000001", 1);
     },
     std::nullopt, nullptr,
     [](const Ports&, const std::string&) -> Lines {
         return {"KinectSocket::KinectSocket start",
                 "KinectSocket::initSocket Failed for getaddrinfo errorCode=" +
                     std::to_string(clientResolverError("127.0.0.1", -1)),
                 doneLine(8)};
     }},
    {"MediatorCannotResolve", KINECT_ERR_STARTUP,
     [](const Ports&, KinectSocketHandle* out) { return kinect_init_mediator(out, -1); },
     KinectSocketHandle{0}, nullptr,
     [](const Ports&, const std::string&) -> Lines {
         return {"KinectSocket::KinectSocket start",
                 "KinectSocket::initServerSocket start mServerPort=-1",
                 "KinectSocket::initServerSocket getaddrinfo failed with error: " +
                     std::to_string(serverResolverError(-1)),
                 doneLine(8)};
     }},
    {"MediatorPortInUse", KINECT_ERR_BIND,
     [](const Ports& ports, KinectSocketHandle* out) {
         // The fixture's listener holds this port, so the socket is created and only the bind
         // fails. The row therefore has a handle whose closing can be checked.
         return kinect_init_mediator(out, ports.busy);
     },
     KINECT_INVALID_SOCKET, kServerCreate,
     [](const Ports& ports, const std::string& handle) -> Lines {
         return {"KinectSocket::KinectSocket start",
                 "KinectSocket::initServerSocket start mServerPort=" + std::to_string(ports.busy),
                 kServerCreate + handle,
                 "KinectSocket::initServerSocket bind failed with error: " +
                     std::to_string(kAddressInUse),
                 doneLine(9)};
     }},
    {"RenderFindsNoListener", KINECT_ERR_CONNECT,
     [](const Ports& ports, KinectSocketHandle*) {
         return kinect_init_render("127.0.0.1", ports.free);
     },
     std::nullopt, kClientCreate, connectFailureLog},
    {"RenderWithOptionsFindsNoListener", KINECT_ERR_CONNECT,
     [](const Ports& ports, KinectSocketHandle*) {
         return kinect_init_render_with("127.0.0.1", ports.free, KINECT_RENDER_AS_SENT);
     },
     std::nullopt, kClientCreate, connectFailureLog},
    {"DeviceFindsNoListener", KINECT_ERR_CONNECT,
     [](const Ports& ports, KinectSocketHandle*) {
         return kinect_init_device("127.0.0.1", ports.free, "000000000001", 1);
     },
     std::nullopt, kClientCreate, connectFailureLog},
#if defined(QUORLANE_TEST_FAILING_CALLS)
    {"DeviceCannotCreateSocket", KINECT_ERR_STARTUP,
     [](const Ports& ports, KinectSocketHandle*) {
         // Lives until the lambda returns, so it covers the whole init and nothing after it. The
         // port is the busy one, where a listener waits, so a refused connect cannot be the cause
         // of the failure.
         FailingCall failing("socket", EMFILE);
         return kinect_init_device("127.0.0.1", ports.busy, "000000000001", 1);
     },
     std::nullopt, nullptr,
     [](const Ports&, const std::string&) -> Lines {
         return {"KinectSocket::KinectSocket start",
                 "KinectSocket::initSocket Failed for socket errorCode=" + std::to_string(EMFILE),
                 doneLine(8)};
     }},
    {"MediatorCannotCreateSocket", KINECT_ERR_STARTUP,
     [](const Ports&, KinectSocketHandle* out) {
         FailingCall failing("socket", EMFILE);
         return kinect_init_mediator(out, 0);
     },
     KINECT_INVALID_SOCKET, nullptr,
     [](const Ports&, const std::string&) -> Lines {
         return {
             "KinectSocket::KinectSocket start",
             "KinectSocket::initServerSocket start mServerPort=0",
             "KinectSocket::initServerSocket socket failed with error: " + std::to_string(EMFILE),
             doneLine(8)};
     }},
    {"MediatorCannotListen", KINECT_ERR_LISTEN,
     [](const Ports&, KinectSocketHandle* out) {
         // Only listen is made to fail, so creation and bind succeed first and the log must show
         // both before the error.
         FailingCall failing("listen", EOPNOTSUPP);
         return kinect_init_mediator(out, 0);
     },
     KINECT_INVALID_SOCKET, kServerCreate,
     [](const Ports&, const std::string& handle) -> Lines {
         return {"KinectSocket::KinectSocket start",
                 "KinectSocket::initServerSocket start mServerPort=0",
                 kServerCreate + handle,
                 "KinectSocket::initServerSocket bind socket successfully",
                 "Brackwater::initSocket listen failed with error: " + std::to_string(EOPNOTSUPP),
                 doneLine(10)};
     }},
#endif
};

// Runs the scenario's init in SetUp and keeps what it returned and logged.
class FailedInit : public ::testing::TestWithParam<InitFailure> {
protected:
    // The order matters: ports first, then the startup count and the pattern, then the init, and
    // last the log is set aside.
    void SetUp() override {
        mPorts = {mBusy.port(), unusedPort()};
        ASSERT_NE(mPorts.busy, 0);
        ASSERT_NE(mPorts.free, 0);
        // Taken when mBusy already exists, so that a later difference comes from the init and not
        // from the listener.
        mStartupsBefore = platform::outstandingStartups();
        // A pattern instead of zero, because one scenario expects the init to write 0 and an
        // untouched output must not pass for that.
        std::memset(&mListenSocket, 0xAB, sizeof mListenSocket);
        mResult = GetParam().init(mPorts, &mListenSocket);
        mInitLog = mLog.lines();
        // The test bodies then see only the lines of their own calls.
        mLog.clear();
    }

    // A failed init leaves its object in place, and the next test would inherit it. After a test
    // that has already disconnected, this call finds no object and does nothing.
    void TearDown() override { kinect_disconnect(); }

    RawListener mBusy;
    LogCapture mLog;
    Ports mPorts{};
    int mStartupsBefore = 0;
    KinectSocketHandle mListenSocket = 0;
    std::int32_t mResult = -1;
    Lines mInitLog;
};

TEST_P(FailedInit, ReturnsTheCodeAndLogsTheFailedStep) {
    const InitFailure& failure = GetParam();
    EXPECT_EQ(mResult, failure.code);
    std::string handle;
    // With the line "create mConnectSocket=7" in the log, handle becomes "7" and the expected
    // connect line ends in 7. If the create line is absent, handle stays empty and the comparison
    // below fails, because the expected lines still include it.
    if (failure.handleLinePrefix != nullptr)
        handle = valueAfter(mInitLog, failure.handleLinePrefix);
    EXPECT_EQ(mInitLog, failure.expectedLog(mPorts, handle));
    if (!handle.empty()) {
        // Tells something only as long as no new socket has been opened since the init, because
        // the system may give the same number out again.
        EXPECT_FALSE(socketIsOpen(std::stoull(handle))) << "socket left open";
    }
    if (failure.listenSocket) {
        // 0 when the lookup failed, KINECT_INVALID_SOCKET when creating, binding or listening
        // failed.
        EXPECT_EQ(mListenSocket, *failure.listenSocket);
    }
    // The failure path has already ended its use of the socket library.
    EXPECT_EQ(platform::outstandingStartups(), mStartupsBefore);
}

// Unlike calls without any object, these log nothing. The log is not cleared between passes, so a
// line from any call would also fail the later ones.
TEST_P(FailedInit, CheckedCallsReturnTheCodeAndDoNothing) {
    for (const ExportCall& call : checkedCalls()) {
        SCOPED_TRACE(call.name);
        Outputs outputs;
        fillWithPattern(outputs);
        EXPECT_EQ(call.call(outputs), GetParam().code);
        EXPECT_EQ(mLog.text(), "");
        EXPECT_TRUE(holdsPattern(outputs));
    }
}

// This function is not among the checked calls: it clears its outputs and logs the failure, so the
// pattern must be gone from the fields compared here.
TEST_P(FailedInit, AcceptReportsTheCodeWithEveryOutputZeroed) {
    Outputs outputs;
    fillWithPattern(outputs);
    EXPECT_EQ(acceptClientInfo(outputs), GetParam().code);
    EXPECT_EQ(outputs.socket, 0u);
    EXPECT_EQ(outputs.clientType, 0);
    EXPECT_EQ(outputs.dataType, 0);
    // The explicit length is needed because the expected text consists of zero bytes. Only one SN
    // is compared; the buffer has room for 255.
    EXPECT_EQ(std::string(outputs.sn, KINECT_SN_LENGTH), std::string(KINECT_SN_LENGTH, '\0'));
    EXPECT_EQ(outputs.snKey, 0u);
    EXPECT_EQ(mLog.text(), "\nKinectSocket::acceptAndReceiveClientInfo Failed since mErrorCode=" +
                               std::to_string(GetParam().code) + "\n");
}

// These functions work on the socket argument, so the stored init failure does not stop them. The
// peer sends one command byte and a 12-byte SN, and the two calls must take them in that order.
TEST_P(FailedInit, UncheckedCallsStillServeTheSocketPassedIn) {
    RawListener listener;
    RawPeer render = RawPeer::connectTo(listener.port());
    RawPeer served = listener.accept();
    ASSERT_TRUE(render.valid());
    ASSERT_TRUE(served.valid());
    Bytes bind{KINECT_CMD_BIND_DEVICE};
    appendText(bind, "000000000042", KINECT_SN_LENGTH);
    ASSERT_TRUE(render.send(bind));

    std::uint8_t cmd = 0;
    EXPECT_EQ(kinect_parse_render_cmd(&cmd, served.handle()), KINECT_OK);
    EXPECT_EQ(cmd, KINECT_CMD_BIND_DEVICE);
    char sn[KINECT_SN_LENGTH] = {};
    EXPECT_EQ(kinect_recv_bind_device(sn, served.handle()), KINECT_OK);
    // The 12 characters fill sn completely with no terminating zero, so the length has to be
    // given.
    EXPECT_EQ(std::string(sn, KINECT_SN_LENGTH), "000000000042");
}

TEST_P(FailedInit, DisconnectLogsAndReleasesNothingAgain) {
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_EQ(mLog.text(),
              "KinectSocket::~KinectSocket start mErrorCode=" + std::to_string(GetParam().code) +
                  "\nKinectSocket::~KinectSocket done\n");
    // An unchanged count shows that disconnecting did not end the socket library's use a second
    // time, after the failed init had already done so.
    EXPECT_EQ(platform::outstandingStartups(), mStartupsBefore);
}

INSTANTIATE_TEST_SUITE_P(Construction, FailedInit, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<InitFailure>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
}  // namespace quorlane::test
