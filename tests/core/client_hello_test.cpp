// The client hello in both directions: the bytes a device or render client
// sends from its init function, and what the mediator reads from raw peers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "core_helpers.h"
#include "export_calls.h"
#include "failing_calls.h"
#include "kinect_socket.h"
#include "log_capture.h"
#include "loopback.h"
#include "operations.h"
#include "quorlane.h"

namespace quorlane::test {
namespace {

using Lines = std::vector<std::string>;

// Takes first by value, so the caller's list stays as it was while second is added behind the
// copy.
Lines concat(Lines first, const Lines& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

// ---- Sending -------------------------------------------------------------

// lines are a client's connection log, then hello.
void expectConnectedThen(const Lines& lines, const Lines& hello) {
    // The socket number differs from run to run, so it is read out of the log itself and put into
    // the expected lines. The comparison covers the whole log: an extra, missing or reordered line
    // fails it.
    const std::string handle = valueAfter(lines, "KinectSocket::initSocket create mConnectSocket=");
    EXPECT_EQ(lines, concat(connectedClientLog(handle), hello));
}

struct DeviceHelloCase {
    const char* name;
    const char* sn;
    std::uint8_t dataType;
    // A std::string and not a char pointer like sn, because the wire form can hold zero bytes that
    // a C string would end at.
    std::string wireSn;  // the 12 SN bytes on the wire
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const DeviceHelloCase& c, std::ostream* os) { *os << c.name; }

class DeviceHello : public ::testing::TestWithParam<DeviceHelloCase> {};

// The init call returns before the listener accepts: the connection waits in the listener's queue
// and the 14 bytes in the socket's buffer, so one thread can play both sides.
TEST_P(DeviceHello, SendsTypeDataTypeAndTwelveSnBytes) {
    const DeviceHelloCase& c = GetParam();
    RawListener mediator;
    LogCapture log;
    ASSERT_EQ(kinect_init_device("127.0.0.1", mediator.port(), c.sn, c.dataType), KINECT_OK);
    RawPeer device = mediator.accept();
    expectConnectedThen(log.lines(),
                        {"KinectSocket::sendClientInfo start bKinectDevice=1",
                         "kinect dataType=" + std::to_string(c.dataType) + ", KinectSN=" + c.sn,
                         "KinectSocket::initSocket sent head info msg. sentBytes=14",
                         "KinectSocket::sendClientInfo done successfully"});
    // The disconnect has to come before the read below, which goes on until the connection ends
    // and would otherwise keep waiting.
    ASSERT_EQ(kinect_disconnect(), KINECT_OK);
    // One type byte, one data type byte and 12 SN bytes make up the 14 that the log reports as
    // sent.
    Bytes expected{KINECT_CLIENT_DEVICE, c.dataType};
    expected.insert(expected.end(), c.wireSn.begin(), c.wireSn.end());
    EXPECT_EQ(device.receiveUntilClosed(), expected);
}

// The SN on the wire always takes 12 bytes. "SN42" goes out as 4 characters and 8 zeros, and its
// expected value needs the explicit length 12 because the literal would otherwise end at its first
// zero. Of the 20 characters of "0123456789ABCDEFGHIJ" only "0123456789AB" is sent, while the log
// line still shows all 20. The data types include 0 and 255, the ends of the byte's range.
INSTANTIATE_TEST_SUITE_P(
    Sns, DeviceHello,
    ::testing::Values(
        DeviceHelloCase{"TwelveCharacters", "ABCDEFGHIJKL", 7, "ABCDEFGHIJKL"},
        DeviceHelloCase{"ShorterIsZeroPadded", "SN42", 0, std::string("SN42\0\0\0\0\0\0\0\0", 12)},
        DeviceHelloCase{"LongerSendsTheFirstTwelve", "0123456789ABCDEFGHIJ", 255, "0123456789AB"},
        DeviceHelloCase{"EmptyIsAllZeros", "", 200, std::string(12, '\0')}),
    [](const ::testing::TestParamInfo<DeviceHelloCase>& info) {
        return std::string(info.param.name);
    });

// A render client has neither data type nor SN to give, but its hello is as long as a device's:
// the type byte and 13 zeros. The log also lacks the line with dataType and KinectSN that a device
// writes.
TEST(RenderHello, SendsTypeTwoAndThirteenZeros) {
    RawListener mediator;
    LogCapture log;
    ASSERT_EQ(kinect_init_render("127.0.0.1", mediator.port()), KINECT_OK);
    RawPeer render = mediator.accept();
    expectConnectedThen(log.lines(), {"KinectSocket::sendClientInfo start bKinectDevice=0",
                                      "KinectSocket::initSocket sent head info msg. sentBytes=14",
                                      "KinectSocket::sendClientInfo done successfully"});
    ASSERT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_EQ(render.receiveUntilClosed(), helloBytes(KINECT_CLIENT_RENDER, 0, ""));
}

// kinect_init_render_with: the options travel in the dataType byte behind the
// tag; no option known is the plain hello, and the log never changes.
struct RenderOptionsHelloCase {
    const char* name;
    // As the program passes them, with bits that may mean nothing to the library; wire holds what
    // is left of them.
    std::uint32_t options;
    Bytes wire;
};

void PrintTo(const RenderOptionsHelloCase& c, std::ostream* os) { *os << c.name; }

class RenderOptionsHello : public ::testing::TestWithParam<RenderOptionsHelloCase> {};

// Besides the hello itself, this checks that asking for options does not count as having them: the
// listener here never replies, so the granted options must still read as 0.
TEST_P(RenderOptionsHello, SendsTheRequestInBytesAPlainMediatorIgnores) {
    const RenderOptionsHelloCase& c = GetParam();
    RawListener mediator;
    LogCapture log;
    ASSERT_EQ(kinect_init_render_with("127.0.0.1", mediator.port(), c.options), KINECT_OK);
    RawPeer render = mediator.accept();
    expectConnectedThen(log.lines(), {"KinectSocket::sendClientInfo start bKinectDevice=0",
                                      "KinectSocket::initSocket sent head info msg. sentBytes=14",
                                      "KinectSocket::sendClientInfo done successfully"});
    // Starts with every bit set, so that the 0 expected below can only come from the call having
    // written it.
    std::uint32_t granted = 0xFFFFFFFFu;
    EXPECT_EQ(kinect_render_options(&granted), KINECT_OK);
    EXPECT_EQ(granted, 0u) << "nothing is granted before a reply said so";
    ASSERT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_EQ(render.receiveUntilClosed(), c.wire);
}

// Only the two low bits are known options. 0xFFFFFFFC has both clear, so nothing remains and the
// hello carries no tag, just as for 0. In the last case 0xF0 is dropped and the two options
// together give the data type byte 3, sent with the tag in the place of the SN.
INSTANTIATE_TEST_SUITE_P(
    Options, RenderOptionsHello,
    ::testing::Values(
        RenderOptionsHelloCase{"NoneIsThePlainHello", 0, helloBytes(KINECT_CLIENT_RENDER, 0, "")},
        RenderOptionsHelloCase{"UnknownBitsAreDropped", 0xFFFFFFFCu,
                               helloBytes(KINECT_CLIENT_RENDER, 0, "")},
        RenderOptionsHelloCase{"NewFramesOnly", KINECT_RENDER_NEW_FRAMES_ONLY,
                               helloBytes(KINECT_CLIENT_RENDER, KINECT_RENDER_NEW_FRAMES_ONLY,
                                          KINECT_RENDER_EXTENSION_TAG)},
        RenderOptionsHelloCase{"BothWithUnknownBits",
                               0xF0u | KINECT_RENDER_NEW_FRAMES_ONLY | KINECT_RENDER_AS_SENT,
                               helloBytes(KINECT_CLIENT_RENDER, 3, KINECT_RENDER_EXTENSION_TAG)}),
    [](const ::testing::TestParamInfo<RenderOptionsHelloCase>& info) {
        return std::string(info.param.name);
    });

// With a null address the object takes the listening role, as its log lines show, yet the render
// hello is still tried. A listening socket has no peer to send to, so the send returns -1 and the
// init call reports KINECT_ERR_SEND.
TEST(HelloSendFailure, RenderWithoutAddressListensAndCannotSend) {
    if (runningUnderWine()) GTEST_SKIP() << "Wine's send on a listening socket blocks";
    LogCapture log;
    EXPECT_EQ(kinect_init_render(nullptr, 0), KINECT_ERR_SEND);
    const Lines lines = log.lines();
    const std::string create = "KinectSocket::initServerSocket create socket successfully mSocket=";
    EXPECT_EQ(lines, (Lines{"KinectSocket::KinectSocket start",
                            "KinectSocket::initServerSocket start mServerPort=0",
                            create + valueAfter(lines, create),
                            "KinectSocket::initServerSocket bind socket successfully",
                            "Brackwater::initServerSocket done successfully",
                            "KinectSocket::KinectSocket done mErrorCode = 0",
                            "KinectSocket::sendClientInfo start bKinectDevice=0",
                            "KinectSocket::initSocket sent head info msg. sentBytes=-1"}));
    // The object stays, with no pending error: checked calls go on to their
    // operation, which fails on its own.
    EXPECT_EQ(kinect_unbind_device(), KINECT_ERR_SEND);
    // Drops the lines of the failed calls, so that the text compared below is the destructor's
    // alone.
    log.clear();
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);
    EXPECT_EQ(log.text(),
              "KinectSocket::~KinectSocket start mErrorCode=0\nKinectSocket::~KinectSocket done\n");
}

TEST(HelloSendFailure, VanishedMediatorFailsTheSendWithoutKillingTheProcess) {
    RawListener mediator;
    LogCapture log;
    KinectSocket client("127.0.0.1", mediator.port());
    ASSERT_EQ(client.getErrorCode(), KINECT_OK);
    // The accepted peer is a temporary that is closed at once, which leaves the client connected
    // to nobody while its own socket is still open.
    mediator.accept().close();
    // The first sends may still be taken before the reset comes back.
    std::int32_t result = KINECT_OK;
    // Stops at the first failed send. The bound of 1000 turns a connection that never reports the
    // break into a failed check below instead of an endless loop.
    for (int attempt = 0; attempt < 1000 && result == KINECT_OK; ++attempt) {
        result = protocol::sendClientInfo(client, false, 0, nullptr);
    }
    EXPECT_EQ(result, KINECT_ERR_SEND);
    // A send on the broken connection would raise SIGPIPE without protection.
    log.clear();
    // Sends once more on a connection already known to be broken: it must fail the same way, and
    // the log must hold the start line and sentBytes=-1 but no line of success.
    EXPECT_EQ(protocol::sendClientInfo(client, false, 0, nullptr), KINECT_ERR_SEND);
    EXPECT_EQ(log.text(),
              "KinectSocket::sendClientInfo start bKinectDevice=0\n"
              "KinectSocket::initSocket sent head info msg. sentBytes=-1\n");
    // A failed send is told only through the return value. The object's own error code stays
    // KINECT_OK, so later checked calls are not refused because of it.
    EXPECT_EQ(client.getErrorCode(), KINECT_OK);
}

// ---- Receiving -------------------------------------------------------------

// A mediator on a port the system chose, and a raw client connected to it.
class MediatorHelloTest : public ::testing::Test {
protected:
    // Port 0 lets the system choose, so tests running in parallel do not collide; the port is then
    // read back from the listening socket. The client connects before anything accepts it and
    // waits in the queue until a test calls accept().
    void SetUp() override {
        ASSERT_EQ(kinect_init_mediator(&mListenSocket, 0), KINECT_OK);
        mClient = RawPeer::connectTo(platform::localPort(mListenSocket));
        ASSERT_TRUE(mClient.valid());
        // The client's own port is the one the mediator logs for its peer. It is kept here because
        // the tests move mClient away before they build the expected line.
        mClientPort = platform::localPort(mClient.handle());
        // Fills the outputs with something other than zeros, so that a zero found after the call
        // was written by it.
        fillWithPattern(mOut);
        mLog.clear();
    }

    // Runs after a failed ASSERT as well, so the library's connection object does not stay behind
    // for the next test.
    void TearDown() override { kinect_disconnect(); }

    std::int32_t accept() { return acceptClientInfo(mOut); }

    // Valid only after accept(), which fills in the mOut.socket named at the end of the line.
    std::string acceptLine() const {
        return "KinectSocket::acceptAndReceiveClientInfo accept ip=127.0.0.1, port=" +
               std::to_string(mClientPort) + ", clientSocket=" + std::to_string(mOut.socket);
    }

    // Created with the fixture, so it also records what kinect_init_mediator logs in SetUp; SetUp
    // clears that at its end.
    LogCapture mLog;
    KinectSocketHandle mListenSocket = 0;
    RawPeer mClient;
    std::uint16_t mClientPort = 0;
    Outputs mOut;
};

// One hello as raw bytes, and what the mediator must make of it in its outputs and in its log.
struct ReceivedHelloCase {
    const char* name;
    Bytes hello;
    std::vector<std::size_t> cuts;  // the hello goes out in pieces ending here
    std::uint8_t type;
    std::uint8_t dataType;
    std::string sn;  // the 12 bytes of outDeviceSN
    // The number read from the SN's leading digits, 0 where there are none.
    std::uint64_t key;
    // Kept apart from sn because the log shows the SN as text, which ends at its first zero byte,
    // while sn holds all 12 bytes.
    std::string loggedSn;
};

void PrintTo(const ReceivedHelloCase& c, std::ostream* os) { *os << c.name; }

// The cuts are offsets from the start of bytes, ascending and no larger than its size. For a hello
// of 14 bytes, {1, 7} gives pieces of 1, 6 and 7 bytes; without cuts the whole hello is the only
// piece.
std::vector<Bytes> piecesOf(const Bytes& bytes, const std::vector<std::size_t>& cuts) {
    std::vector<Bytes> pieces;
    std::size_t start = 0;
    for (std::size_t cut : cuts) {
        pieces.emplace_back(bytes.begin() + start, bytes.begin() + cut);
        start = cut;
    }
    pieces.emplace_back(bytes.begin() + start, bytes.end());
    return pieces;
}

class ReceivedHello : public MediatorHelloTest,
                      public ::testing::WithParamInterface<ReceivedHelloCase> {};

TEST_P(ReceivedHello, OutputsAndLog) {
    const ReceivedHelloCase& c = GetParam();
    constexpr std::uint8_t kNextByte = 0x5A;
    std::vector<Bytes> pieces = piecesOf(c.hello, c.cuts);
    // A byte behind the hello must stay for whoever reads the socket next.
    pieces.push_back({kNextByte});
    // Takes over the fixture's client, so mClient must not be used after this.
    PeerScript client(std::move(mClient), pieces, false);

    ASSERT_EQ(accept(), KINECT_OK);
    RawPeer accepted(mOut.socket);
    EXPECT_EQ(mOut.clientType, c.type);
    EXPECT_EQ(mOut.dataType, c.dataType);
    // The explicit length brings all 12 bytes into the comparison, including zeros behind a short
    // SN.
    EXPECT_EQ(std::string(mOut.sn, KINECT_SN_LENGTH), c.sn);
    EXPECT_EQ(mOut.snKey, c.key);
    EXPECT_EQ(mLog.lines(),
              (Lines{acceptLine(),
                     "KinectSocket::acceptAndReceiveClientInfo done outClientType=" +
                         std::to_string(c.type) + ", outDataType=" + std::to_string(c.dataType) +
                         ", outDeviceSN=" + c.loggedSn + ", outSNKey=" + std::to_string(c.key)}));
    // Shows that the mediator took exactly the 14 bytes of the hello from the stream, even when
    // they came in several pieces or together with the next byte.
    EXPECT_EQ(accepted.receive(1), Bytes{kNextByte});
}

const std::string kNoSn(12, '\0');

// Builds a case for a device hello sent without cuts. The same padded SN is both sent and expected
// back, since the mediator hands a device's 12 bytes on unchanged.
ReceivedHelloCase deviceCase(const char* name, std::uint8_t dataType, std::string sn,
                             std::uint64_t key, const std::string& loggedSn) {
    // Fills a shorter SN up with zero bytes to the 12 that the hello carries.
    sn.resize(KINECT_SN_LENGTH, '\0');
    return {name,     helloBytes(KINECT_CLIENT_DEVICE, dataType, sn),
            {},       KINECT_CLIENT_DEVICE,
            dataType, sn,
            key,      loggedSn};
}

// Data type and SN come through for a device, and for a render client only with the tag; otherwise
// both read as zeros, whatever was sent. Keys follow the leading digits: "000000000042" gives 42,
// "12AB00000000" gives 12, "\t77 88" gives 77, and a letter in front gives 0. Twelve nines need
// more than 32 bits. The literal "1234\0" is split from "5678901" because \056 would be read as a
// single octal escape.
INSTANTIATE_TEST_SUITE_P(
    Hellos, ReceivedHello,
    ::testing::Values(
        ReceivedHelloCase{"Render",
                          helloBytes(KINECT_CLIENT_RENDER, 0, ""),
                          {},
                          KINECT_CLIENT_RENDER,
                          0,
                          kNoSn,
                          0,
                          ""},
        ReceivedHelloCase{"RenderWithStrayBytes",
                          helloBytes(KINECT_CLIENT_RENDER, 9, "000000000042"),
                          {},
                          KINECT_CLIENT_RENDER,
                          0,
                          kNoSn,
                          0,
                          ""},
        ReceivedHelloCase{"RenderAskingForTheExtension",
                          helloBytes(KINECT_CLIENT_RENDER, 3, KINECT_RENDER_EXTENSION_TAG),
                          {},
                          KINECT_CLIENT_RENDER,
                          3,
                          KINECT_RENDER_EXTENSION_TAG,
                          0,
                          KINECT_RENDER_EXTENSION_TAG},
        ReceivedHelloCase{"TagOfADeviceIsItsSn",
                          helloBytes(KINECT_CLIENT_DEVICE, 3, KINECT_RENDER_EXTENSION_TAG),
                          {},
                          KINECT_CLIENT_DEVICE,
                          3,
                          KINECT_RENDER_EXTENSION_TAG,
                          0,
                          KINECT_RENDER_EXTENSION_TAG},
        ReceivedHelloCase{"TagOfTypeThreeIsIgnored",
                          helloBytes(3, 3, KINECT_RENDER_EXTENSION_TAG),
                          {},
                          3,
                          0,
                          kNoSn,
                          0,
                          ""},
        ReceivedHelloCase{
            "TypeThreeGivesOnlyTheType", helloBytes(3, 9, "000000000042"), {}, 3, 0, kNoSn, 0, ""},
        ReceivedHelloCase{"DeviceInThreeSegments",
                          helloBytes(KINECT_CLIENT_DEVICE, 6, "000000000042"),
                          {1, 7},
                          KINECT_CLIENT_DEVICE,
                          6,
                          "000000000042",
                          42,
                          "000000000042"},
        deviceCase("LeadingZeroDigits", 5, "000000000042", 42, "000000000042"),
        deviceCase("TwelveNines", 1, "999999999999", 999999999999ull, "999999999999"),
        deviceCase("LetterFirstGivesZero", 1, "ABC000000001", 0, "ABC000000001"),
        deviceCase("DigitsThenLetter", 1, "12AB00000000", 12, "12AB00000000"),
        deviceCase("ZeroByteEndsTheText", 2,
                   std::string("1234\0"
                               "5678901",
                               12),
                   1234, "1234"),
        deviceCase("LeadingSpacesSkipped", 3, "   123456789", 123456789, "   123456789"),
        deviceCase("LeadingTabSkipped", 3, "\t77 88", 77, "\t77 88"),
        deviceCase("EmptySn", 200, kNoSn, 0, ""),
        deviceCase("DataTypeWidened", 255, "000000000001", 1, "000000000001")),
    [](const ::testing::TestParamInfo<ReceivedHelloCase>& info) {
        return std::string(info.param.name);
    });

#if defined(QUORLANE_TEST_FAILING_CALLS)
TEST_F(MediatorHelloTest, AcceptFailureHandsOutTheInvalidSocket) {
    std::int32_t result = KINECT_OK;
    {
        // Makes accept4 fail with EMFILE for this block only, so that the checks after it run with
        // the real call again.
        FailingCall failing("accept4", EMFILE);
        result = accept();
    }
    EXPECT_EQ(result, KINECT_ERR_RECV);
    // The invalid socket is the only output that is not zero here, so a caller can tell that there
    // is nothing to close.
    EXPECT_EQ(mOut.socket, KINECT_INVALID_SOCKET);
    EXPECT_EQ(mOut.clientType, 0);
    EXPECT_EQ(mOut.dataType, 0);
    EXPECT_EQ(std::string(mOut.sn, KINECT_SN_LENGTH), kNoSn);
    EXPECT_EQ(mOut.snKey, 0u);
    // No peer address is known; the line still names the invalid socket.
    const Lines lines = mLog.lines();
    // An ASSERT, because the checks below index both lines.
    ASSERT_EQ(lines.size(), 2u) << mLog.text();
    const std::string start = "KinectSocket::acceptAndReceiveClientInfo accept ip=";
    // The invalid socket has all 64 bits set, which prints as 2^64 - 1 in unsigned decimal.
    const std::string end = ", clientSocket=18446744073709551615";
    EXPECT_EQ(lines[0].substr(0, start.size()), start);
    // The size is compared first because the subtraction is unsigned and would wrap around for a
    // line shorter than the ending. The address and port in between are left unchecked.
    EXPECT_TRUE(lines[0].size() >= end.size() &&
                lines[0].compare(lines[0].size() - end.size(), end.size(), end) == 0)
        << lines[0];
    EXPECT_EQ(lines[1], "Brackwater::receiveData Failed since recv package meet error");
}
#endif

struct CutShortCase {
    const char* name;
    // Must be less than the 14 bytes of a whole hello, or nothing would be cut short.
    std::size_t bytesBeforeClose;
    const char* message;
};

void PrintTo(const CutShortCase& c, std::ostream* os) { *os << c.name; }

class CutShortHello : public MediatorHelloTest,
                      public ::testing::WithParamInterface<CutShortCase> {};

// The client leaves in the middle of its hello. The accepted socket is handed out all the same and
// is still open, so closing it falls to the caller even though the call failed.
TEST_P(CutShortHello, ReturnsTwoWithOnlyTheSocketSet) {
    const CutShortCase& c = GetParam();
    Bytes prefix = helloBytes(KINECT_CLIENT_DEVICE, 4, "000000000042");
    // Five bytes are the type, the data type and the first three SN digits.
    prefix.resize(c.bytesBeforeClose);
    std::vector<Bytes> pieces;
    if (!prefix.empty()) pieces.push_back(prefix);
    PeerScript client(std::move(mClient), pieces, true);

    ASSERT_EQ(accept(), KINECT_ERR_RECV);
    RawPeer accepted(mOut.socket);
    EXPECT_NE(mOut.socket, 0u);
    EXPECT_TRUE(socketIsOpen(mOut.socket));
    // Type and data type are 0 even in the case where their bytes did arrive: the outputs are
    // filled from a whole hello or not at all.
    EXPECT_EQ(mOut.clientType, 0);
    EXPECT_EQ(mOut.dataType, 0);
    EXPECT_EQ(std::string(mOut.sn, KINECT_SN_LENGTH), kNoSn);
    EXPECT_EQ(mOut.snKey, 0u);
    EXPECT_EQ(mLog.lines(), (Lines{acceptLine(), c.message}));
}

// Both cases return the same code and differ only in the log: a close after part of the hello is
// logged as an error, a close before its first byte as a closed connection.
INSTANTIATE_TEST_SUITE_P(
    Closes, CutShortHello,
    ::testing::Values(
        CutShortCase{"AfterFiveBytes", 5,
                     "Brackwater::receiveData Failed since recv package meet error"},
        CutShortCase{"BeforeAnyByte", 0,
                     "Brackwater::receiveData Failed since recv package connection has closed"}),
    [](const ::testing::TestParamInfo<CutShortCase>& info) {
        return std::string(info.param.name);
    });

}  // namespace
}  // namespace quorlane::test
