// kinect_set_log_handler: every log line reaches the handler, one call per
// line and in order, instead of standard output or the log file, until a
// null handler restores standard output.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>

#include "core_helpers.h"
#include "export_calls.h"
#include "kinect_socket.h"
#include "log_capture.h"
#include "loopback.h"
#include "quorlane.h"

namespace quorlane::test {
namespace {

using Lines = std::vector<std::string>;

void recordLine(void* context, const char* line) { static_cast<Lines*>(context)->push_back(line); }

// Throws on its first line, then records like recordLine.
void throwOnFirstLine(void* context, const char* line) {
    auto* lines = static_cast<Lines*>(context);
    static bool thrown = false;
    if (!thrown) {
        thrown = true;
        throw std::runtime_error("handler failure");
    }
    lines->push_back(line);
}

const Lines kDestructorLines = {"KinectSocket::~KinectSocket start mErrorCode=0",
                                "KinectSocket::~KinectSocket done"};

Lines failedConnectLines(const std::string& handle) {
    return {"KinectSocket::KinectSocket start",
            "KinectSocket::initSocket create mConnectSocket=" + handle,
            "KinectSocket::initSocket Failed for connect " + handle,
            "KinectSocket::initSocket unable to connect to server",
            "KinectSocket::KinectSocket done mErrorCode = 11"};
}

// Each test starts with standard output captured and ends with no handler.
class LogHandler : public ::testing::Test {
protected:
    void TearDown() override {
        kinect_set_log_handler(nullptr, nullptr);
        kinect_disconnect();
    }

    LogCapture mConsole;
    Lines mLines;
};

// The failed connect composes two lines before one flush; they still come as
// two calls. Set before any init, the handler also sees construction.
TEST_F(LogHandler, FailedInitArrivesLineByLineAndNothingOnStandardOutput) {
    ASSERT_EQ(kinect_set_log_handler(recordLine, &mLines), KINECT_OK);
    EXPECT_EQ(kinect_init_render("127.0.0.1", unusedPort()), KINECT_ERR_CONNECT);
    const std::string handle =
        valueAfter(mLines, "KinectSocket::initSocket create mConnectSocket=");
    EXPECT_EQ(mLines, failedConnectLines(handle));
    EXPECT_EQ(mConsole.text(), "");
}

TEST_F(LogHandler, HelloLinesInOrder) {
    RawListener mediator;
    ASSERT_EQ(kinect_set_log_handler(recordLine, &mLines), KINECT_OK);
    ASSERT_EQ(kinect_init_device("127.0.0.1", mediator.port(), "000000000007", 5), KINECT_OK);
    const std::string handle =
        valueAfter(mLines, "KinectSocket::initSocket create mConnectSocket=");
    Lines expected = connectedClientLog(handle);
    for (const char* line : {"KinectSocket::sendClientInfo start bKinectDevice=1",
                             "kinect dataType=5, KinectSN=000000000007",
                             "KinectSocket::initSocket sent head info msg. sentBytes=14",
                             "KinectSocket::sendClientInfo done successfully"}) {
        expected.emplace_back(line);
    }
    EXPECT_EQ(mLines, expected);
    EXPECT_EQ(mConsole.text(), "");
}

// A message that begins with "\n" gives an empty line first: the handler
// sees it as "".
TEST_F(LogHandler, EmptyLineArrivesAsEmptyText) {
    RawListener busy;
    KinectSocketHandle listenSocket = 0;
    ASSERT_EQ(kinect_init_mediator_at("127.0.0.1", &listenSocket, busy.port()), KINECT_ERR_BIND);
    mConsole.clear();
    ASSERT_EQ(kinect_set_log_handler(recordLine, &mLines), KINECT_OK);
    Outputs client{};
    EXPECT_EQ(acceptClientInfo(client), KINECT_ERR_BIND);
    EXPECT_EQ(mLines,
              (Lines{"", "KinectSocket::acceptAndReceiveClientInfo Failed since mErrorCode=9"}));
    EXPECT_EQ(mConsole.text(), "");
}

TEST_F(LogHandler, NullRestoresStandardOutput) {
    const std::string refusal = "kinect_unbind_device Failed since no connection object";
    ASSERT_EQ(kinect_set_log_handler(recordLine, &mLines), KINECT_OK);
    EXPECT_EQ(kinect_unbind_device(), KINECT_ERR_NO_OBJECT);
    EXPECT_EQ(kinect_set_log_handler(nullptr, nullptr), KINECT_OK);
    EXPECT_EQ(kinect_unbind_device(), KINECT_ERR_NO_OBJECT);
    EXPECT_EQ(mLines, Lines{refusal});
    EXPECT_EQ(mConsole.text(), refusal + "\n");
}

// logToFile redirects standard output; a handler set afterwards still gets
// the lines, and the file only what came before it.
TEST_F(LogHandler, TakesPrecedenceOverTheLogFile) {
    TempDir dir;
    auto object = std::make_unique<KinectSocket>(nullptr, 0);
    ASSERT_EQ(object->getErrorCode(), KINECT_OK);
    ASSERT_EQ(object->logToFile((dir.path() / "log_").string().c_str()), KINECT_OK);
    ASSERT_EQ(dir.entries().size(), 1u);
    mConsole.clear();
    ASSERT_EQ(kinect_set_log_handler(recordLine, &mLines), KINECT_OK);
    object.reset();
    EXPECT_EQ(mLines, kDestructorLines);
    EXPECT_EQ(readFile(dir.path() / dir.entries()[0]), "BaseApp::logToFile done\n");
    EXPECT_EQ(mConsole.text(), "");
}

TEST_F(LogHandler, ExceptionOfTheHandlerStaysInTheLibrary) {
    ASSERT_EQ(kinect_set_log_handler(throwOnFirstLine, &mLines), KINECT_OK);
    EXPECT_EQ(kinect_init_render("127.0.0.1", unusedPort()), KINECT_ERR_CONNECT);
    const std::string handle =
        valueAfter(mLines, "KinectSocket::initSocket create mConnectSocket=");
    Lines expected = failedConnectLines(handle);
    expected.erase(expected.begin());  // the line whose call threw
    EXPECT_EQ(mLines, expected);
    EXPECT_EQ(mConsole.text(), "");
}

// Two handlers, each of which must get its own context. One thread logs
// while this one swaps them: no line may reach a handler with the other's
// context, and every line reaches one of them.
struct Tally {
    std::atomic<int> lines{0};
    std::atomic<int> wrongContext{0};
};
Tally gFirst;
Tally gSecond;

void countFirst(void* context, const char*) {
    if (context != &gFirst) ++gFirst.wrongContext;
    ++gFirst.lines;
}

void countSecond(void* context, const char*) {
    if (context != &gSecond) ++gSecond.wrongContext;
    ++gSecond.lines;
}

TEST_F(LogHandler, ChangedWhileAnotherThreadLogs) {
    constexpr int kCalls = 200000;
    constexpr int kMostSwaps = 1000000;
    ASSERT_EQ(kinect_set_log_handler(countFirst, &gFirst), KINECT_OK);
    std::atomic<bool> loggerDone{false};
    std::thread logger([&loggerDone] {
        for (int i = 0; i < kCalls; ++i) kinect_unbind_device();
        loggerDone = true;
    });
    // Swaps for as long as the logger logs.
    for (int i = 0; !loggerDone && i < kMostSwaps; ++i) {
        if (i % 2 == 0) {
            kinect_set_log_handler(countSecond, &gSecond);
        } else {
            kinect_set_log_handler(countFirst, &gFirst);
        }
    }
    logger.join();
    EXPECT_EQ(gFirst.wrongContext.load(), 0);
    EXPECT_EQ(gSecond.wrongContext.load(), 0);
    EXPECT_EQ(gFirst.lines.load() + gSecond.lines.load(), kCalls);
    EXPECT_EQ(mConsole.text(), "");
}

}  // namespace
}  // namespace quorlane::test
