// The diagnostic log: flushLog, and logToFile's redirection of standard
// output into a time-stamped file until the object is destroyed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <iostream>
#include <memory>

#include "core_helpers.h"
#include "kinect_socket.h"
#include "log_capture.h"

namespace quorlane::test {
namespace {

const std::string kDestructorLines =
    "KinectSocket::~KinectSocket start mErrorCode=0\n"
    "KinectSocket::~KinectSocket done\n";

// Local time now, formatted as in log file names.
std::string stampNow() {
    std::time_t now = std::time(nullptr);
    char text[32];
    // Gives 15 characters such as 20210305_070809. With fixed widths and the year first, text
    // order is time order, which the range check on the file name uses.
    std::strftime(text, sizeof text, "%Y%m%d_%H%M%S", std::localtime(&now));
    return text;
}

// A server-role object whose construction lines the console capture drops.
class LogFile : public ::testing::Test {
protected:
    void SetUp() override {
#if !defined(_WIN32)
        // A zone far from UTC, so that a name from universal time shows.
        setenv("TZ", "QLT-05:30", 1);
        // The sign in a POSIX TZ value is reversed, so -05:30 means five and a half hours ahead of
        // UTC. tzset makes the C library take up the new value.
        tzset();
#endif
        mObject = std::make_unique<KinectSocket>(nullptr, 0);
        ASSERT_EQ(mObject->getErrorCode(), KINECT_OK);
        mConsole.clear();
    }

    std::string prefixIn(const std::string& name) const { return (mDir.path() / name).string(); }

    // Members are destroyed in reverse order, so the object goes first and ends its redirection
    // while the capture and the directory still exist.
    TempDir mDir;
    LogCapture mConsole;
    std::unique_ptr<KinectSocket> mObject;
};

TEST_F(LogFile, NamedFromPrefixAndLocalTimeHoldsEverythingUntilDestruction) {
    // Taken on both sides of the call, since the clock may move on to the next second in between.
    const std::string before = stampNow();
    EXPECT_EQ(mObject->logToFile(prefixIn("log_").c_str()), KINECT_OK);
    const std::string after = stampNow();
    std::cout << "host program line\n";
    // The start line is written before the redirection and the done line after it, so only the
    // first reaches the console.
    EXPECT_EQ(mConsole.text(), "BaseApp::logToFile start\n");

    const std::vector<std::string> names = mDir.entries();
    ASSERT_EQ(names.size(), 1u);
    const std::string& name = names[0];
    ASSERT_EQ(name.size(), std::string("log_20210305_070809.txt").size()) << name;
    EXPECT_EQ(name.substr(0, 4), "log_");
    EXPECT_EQ(name.substr(name.size() - 4), ".txt");
    // Skips the 4 characters of "log_" and takes the 15 of the stamp; with ".txt" the whole name
    // has 23.
    const std::string stamp = name.substr(4, before.size());
    EXPECT_TRUE(before <= stamp && stamp <= after)
        << stamp << " not in " << before << ".." << after;

    // Destroyed before the file is read, so that the destructor's lines are in it.
    mObject.reset();
    EXPECT_EQ(readFile(mDir.path() / name),
              "BaseApp::logToFile done\nhost program line\n" + kDestructorLines);
    std::cout << "after destruction\n";
    EXPECT_EQ(mConsole.text(), "BaseApp::logToFile start\nafter destruction\n");
}

TEST_F(LogFile, PrefixInMissingDirectoryKeepsTheConsole) {
    EXPECT_EQ(mObject->logToFile(prefixIn("missing/log_").c_str()), KINECT_OK);
    std::cout << "host program line\n";
    // No file can be opened there, yet the call returns KINECT_OK and both lines stay on the
    // console.
    EXPECT_EQ(mConsole.text(),
              "BaseApp::logToFile start\nBaseApp::logToFile done\nhost program line\n");
    EXPECT_TRUE(mDir.entries().empty());
    mConsole.clear();
    mObject.reset();
    EXPECT_EQ(mConsole.text(), kDestructorLines);
}

TEST_F(LogFile, SecondCallStaysOnTheFirstFile) {
    ASSERT_EQ(mObject->logToFile(prefixIn("first_").c_str()), KINECT_OK);
    EXPECT_EQ(mObject->logToFile(prefixIn("second_").c_str()), KINECT_OK);
    const std::vector<std::string> names = mDir.entries();
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].substr(0, 6), "first_");

    mObject.reset();
    // The second call runs while output already goes to the first file, so its start line lands
    // there too.
    EXPECT_EQ(readFile(mDir.path() / names[0]),
              "BaseApp::logToFile done\nBaseApp::logToFile start\nBaseApp::logToFile done\n" +
                  kDestructorLines);
    // Destruction restores the console from before the first call.
    std::cout << "after destruction\n";
    EXPECT_EQ(mConsole.text(), "BaseApp::logToFile start\nafter destruction\n");
}

TEST_F(LogFile, FlushLogEmptiesTheStream) {
    mObject->flushLog();
    // The second call meets a stream that has just been flushed and must add nothing either.
    mObject->flushLog();
    EXPECT_EQ(mConsole.text(), "");
}

}  // namespace
}  // namespace quorlane::test
