// receiveData, the exact-length receive, on a client's connected socket with a
// raw mediator peer that sends scripted segments.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core_helpers.h"
#include "kinect_socket.h"
#include "log_capture.h"
#include "loopback.h"

namespace quorlane::test {
namespace {

// The cases below tell the two messages apart: a close after 4 of 10 bytes logs kMeetError, a
// close before the first byte logs kClosed, and so does a length of 0.
const char* const kMeetError = "Brackwater::receiveData Failed since recv package meet error\n";
const char* const kClosed =
    "Brackwater::receiveData Failed since recv package connection has closed\n";

// The scripts send bytes from 1 to 14, so a byte that still reads 0xEE after a receive was not
// written by it.
constexpr std::uint8_t kUntouched = 0xEE;
constexpr std::size_t kBufferSize = 32;

class ReceiveDataTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The listener exists before the client connects, and the connection waits in its queue
        // until accept takes it. Clearing the log last drops what the set-up logged, so that tests
        // can compare the whole text.
        mClient = std::make_unique<KinectSocket>("127.0.0.1", mListener.port());
        ASSERT_EQ(mClient->getErrorCode(), KINECT_OK);
        mMediator = mListener.accept();
        ASSERT_TRUE(mMediator.valid());
        std::memset(mBuffer, kUntouched, sizeof mBuffer);
        mLog.clear();
    }

    std::int32_t receive(std::int32_t length) {
        return mClient->receiveData(&mCount, mBuffer, mClient->getConnectSocket(), length);
    }

    Bytes buffer() const { return Bytes(mBuffer, mBuffer + kBufferSize); }

    LogCapture mLog;
    RawListener mListener;
    std::unique_ptr<KinectSocket> mClient;
    RawPeer mMediator;
    std::uint8_t mBuffer[kBufferSize];
    // Starts nonzero so that a failed receive has to write the 0 that the tests expect.
    std::uint32_t mCount = 12345;
};

struct ReceiveCase {
    const char* name;
    std::vector<Bytes> pieces;  // sent as separate segments
    bool closeAtEnd;
    std::int32_t length;
    std::int32_t result;
    const char* log;
};

void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ReceiveData : public ReceiveDataTest, public ::testing::WithParamInterface<ReceiveCase> {};

// The buffer after a receive of length bytes of which sent arrived: the bytes
// that arrived, zeros up to length, and nothing touched behind.
Bytes expectedBuffer(const std::vector<Bytes>& pieces, std::int32_t length) {
    Bytes bytes;
    for (const Bytes& piece : pieces) bytes.insert(bytes.end(), piece.begin(), piece.end());
    // For {1, 2, 3, 4} and length 10 this gives the four bytes and six zeros; the next resize adds
    // 22 bytes of kUntouched.
    bytes.resize(static_cast<std::size_t>(length), 0);
    bytes.resize(kBufferSize, kUntouched);
    return bytes;
}

TEST_P(ReceiveData, ResultCountBufferAndLog) {
    const ReceiveCase& c = GetParam();
    // The script takes over mMediator, which is not to be used afterwards. It is joined before
    // sentAll is asked, when its sending is over.
    PeerScript mediator(std::move(mMediator), c.pieces, c.closeAtEnd);
    const std::int32_t result = receive(c.length);
    mediator.join();
    ASSERT_TRUE(mediator.sentAll());
    EXPECT_EQ(result, c.result);
    // The count is the full length or 0, not the part that arrived: PeerClosesAfterPrefix leaves
    // four bytes in the buffer and still expects 0.
    EXPECT_EQ(mCount, result == KINECT_OK ? static_cast<std::uint32_t>(c.length) : 0u);
    EXPECT_EQ(buffer(), expectedBuffer(c.pieces, c.length));
    EXPECT_EQ(mLog.text(), c.log);
    EXPECT_EQ(mClient->getErrorCode(), KINECT_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiveData,
    ::testing::Values(
        ReceiveCase{
            "GathersTwoSegments", {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10}}, false, 10, KINECT_OK, ""},
        ReceiveCase{"GathersOneByteSegments", {{1}, {2}, {3}}, false, 3, KINECT_OK, ""},
        ReceiveCase{"PeerClosesAfterPrefix", {{1, 2, 3, 4}}, true, 10, KINECT_ERR_RECV, kMeetError},
        ReceiveCase{"PeerHasClosed", {}, true, 10, KINECT_ERR_RECV, kClosed},
        ReceiveCase{"LengthZeroLooksLikeClose", {}, false, 0, KINECT_ERR_RECV, kClosed}),
    [](const ::testing::TestParamInfo<ReceiveCase>& info) { return std::string(info.param.name); });

// The first receive takes the 4 bytes of one segment and 6 of the 10 in the next. Reading more
// than the missing 6 would lose bytes that belong to the second receive.
TEST_F(ReceiveDataTest, AsksOnlyForTheMissingBytes) {
    PeerScript mediator(std::move(mMediator), {{1, 2, 3, 4}, {5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
                        false);
    ASSERT_EQ(receive(10), KINECT_OK);
    EXPECT_EQ(buffer(), expectedBuffer({{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}}, 10));
    // The four bytes beyond the first length wait for the next receive.
    std::memset(mBuffer, kUntouched, sizeof mBuffer);
    ASSERT_EQ(receive(4), KINECT_OK);
    EXPECT_EQ(mCount, 4u);
    EXPECT_EQ(buffer(), expectedBuffer({{11, 12, 13, 14}}, 4));
    EXPECT_EQ(mLog.text(), "");
}

// An invalid socket passed as the argument fails this one call, but leaves the error code of the
// object as it was.
TEST(ReceiveDataOnInvalidSocket, FailedReceiveReportsMeetError) {
    LogCapture log;
    KinectSocket server(nullptr, 0);
    ASSERT_EQ(server.getErrorCode(), KINECT_OK);
    log.clear();
    std::uint8_t buffer[4];
    std::uint32_t count = 7;
    EXPECT_EQ(server.receiveData(&count, buffer, platform::kInvalidSocket, 4), KINECT_ERR_RECV);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(log.text(), kMeetError);
    EXPECT_EQ(server.getErrorCode(), KINECT_OK);
}

}  // namespace
}  // namespace quorlane::test
