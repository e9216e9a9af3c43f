// One block's send: what it returns and the lines it logs, in their order,
// when the block goes out, when the send fails, and when its deadline passes
// with the peer reading nothing.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kinect_socket.h"
#include "log_capture.h"
#include "loopback.h"
#include "send_block.h"

namespace quorlane::test {
namespace {

struct SendCase {
    const char* name;
    bool onInvalidSocket;
    std::size_t size;
    std::int32_t sendMs;  // the send deadline; 0 waits for ever
    std::int32_t code;
    std::vector<std::string> lines;
};

void PrintTo(const SendCase& c, std::ostream* os) { *os << c.name; }

class SendBlock : public ::testing::TestWithParam<SendCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(client.getErrorCode(), KINECT_OK);
        peer = listener.accept();
        ASSERT_TRUE(peer.valid());
        log.clear();
    }
    void TearDown() override { kinect_set_timeouts(0, 0); }

    RawListener listener;
    LogCapture log;
    KinectSocket client{"127.0.0.1", listener.port()};
    RawPeer peer;  // reads nothing
};

TEST_P(SendBlock, ReturnsItsCodeAndLogsTheSentLineFirst) {
    const SendCase& c = GetParam();
    kinect_set_timeouts(0, c.sendMs);
    const std::vector<std::uint8_t> block(c.size, 0x5A);
    const protocol::SendLines lines{"Op send block", protocol::textAndResultLine("Op failed with "),
                                    protocol::textAndResultLine("Op sentBytes=")};
    const SocketHandle socket =
        c.onInvalidSocket ? platform::kInvalidSocket : client.getConnectSocket();
    EXPECT_EQ(protocol::sendBlock(client, socket, block.data(),
                                  static_cast<std::uint32_t>(block.size()), lines),
              c.code);
    EXPECT_EQ(log.lines(), c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, SendBlock,
    ::testing::Values(
        SendCase{"GoesOut", false, 14, 0, KINECT_OK, {"Op sentBytes=14"}},
        SendCase{
            "SendFails", true, 14, 0, KINECT_ERR_SEND, {"Op sentBytes=-1", "Op failed with -1"}},
        // More than loopback buffers hold, so the send waits for the peer.
        SendCase{"DeadlinePasses",
                 false,
                 std::size_t{64} << 20,
                 100,
                 KINECT_ERR_TIMEOUT,
                 {"Op sentBytes=-2", "Op send block Failed since send timed out"}}),
    [](const ::testing::TestParamInfo<SendCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quorlane::test
