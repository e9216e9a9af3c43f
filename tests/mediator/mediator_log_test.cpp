// The mediator's log limit: per peer address and kind, the first lines of
// an interval are printed and the rest summed up once.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "admission/peer_filter.h"
#include "log/mediator_log.h"

namespace quorlane::tools {
namespace {

// Standard error, caught for one test.
class CaughtStandardError {
public:
    // rdbuf(buffer) installs the new buffer and returns the one it replaces, so one call both
    // starts the catching and saves what the destructor must restore.
    CaughtStandardError() : mSaved(std::cerr.rdbuf(mCaught.rdbuf())) {}
    // Puts the saved buffer back before mCaught is destroyed; otherwise std::cerr would go on
    // writing into a dead buffer after the test.
    ~CaughtStandardError() { std::cerr.rdbuf(mSaved); }
    CaughtStandardError(const CaughtStandardError&) = delete;
    CaughtStandardError& operator=(const CaughtStandardError&) = delete;

    // The lines written since the last call.
    std::string take() {
        std::string text = mCaught.str();
        mCaught.str("");
        return text;
    }

private:
    // Must stay declared before mSaved: members are initialised in declaration order, and the
    // initialiser of mSaved already uses this stream's buffer.
    std::ostringstream mCaught;
    std::streambuf* mSaved;
};

const std::uint32_t kPeer = parseIPv4("127.0.0.1").value();
const std::uint32_t kOtherPeer = parseIPv4("10.0.0.2").value();

TEST(MediatorLog, PrintsTheFirstLinesOfAKindAndSumsUpTheRest) {
    CaughtStandardError err;
    MediatorLog log;
    // Three of the lines are printed, so 1000 - 3 = 997 remain for the summary.
    for (int i = 0; i < 1000; ++i)
        log.report(LogKind::Command, kPeer, "unknown command " + std::to_string(i));
    EXPECT_EQ(err.take(),
              "quorlane-mediator: unknown command 0\n"
              "quorlane-mediator: unknown command 1\n"
              "quorlane-mediator: unknown command 2\n");
    log.summarize();
    EXPECT_EQ(err.take(),
              "quorlane-mediator: render commands: ... 997 more like this from 127.0.0.1\n");
    log.summarize();
    EXPECT_EQ(err.take(), "") << "a summary is printed once";
}

TEST(MediatorLog, CountsEachAddressAndKindApartAndStartsAgainEachInterval) {
    CaughtStandardError err;
    MediatorLog log;
    // Five reports for each pair of address and kind: three are printed and two are left for the
    // summary.
    for (int i = 0; i < 5; ++i) {
        log.report(LogKind::HelloFailed, kPeer, "hello");
        log.report(LogKind::Left, kPeer, "left");
        log.report(LogKind::HelloFailed, kOtherPeer, "other hello");
    }
    const std::string first = err.take();
    // The ": " searched for before each text is the end of the program's prefix, so "hello" is not
    // also counted inside "other hello".
    for (const char* line : {"hello\n", "left\n", "other hello\n"}) {
        std::size_t count = 0;
        for (std::size_t at = first.find(std::string(": ") + line); at != std::string::npos;
             at = first.find(std::string(": ") + line, at + 1))
            ++count;
        EXPECT_EQ(count, 3U) << line;
    }
    log.summarize();
    const std::string summary = err.take();
    EXPECT_NE(summary.find("hellos that failed: ... 2 more like this from 127.0.0.1\n"),
              std::string::npos)
        << summary;
    EXPECT_NE(summary.find("hellos that failed: ... 2 more like this from 10.0.0.2\n"),
              std::string::npos)
        << summary;
    // Looks only from the first "left" onwards; if that word is missing, the search starts at npos
    // and finds nothing, so the check fails too.
    EXPECT_NE(summary.find("... 2 more like this from 127.0.0.1\n", summary.find("left")),
              std::string::npos)
        << summary;
    // This pair had used up its three lines, so a printed line shows that summarize() also starts
    // a new interval.
    log.report(LogKind::HelloFailed, kPeer, "hello again");
    EXPECT_EQ(err.take(), "quorlane-mediator: hello again\n");
}

TEST(MediatorLog, LinesAboutTheMediatorItselfAreNeverHeldBack) {
    CaughtStandardError err;
    MediatorLog log;
    for (int i = 0; i < 10; ++i) log.report("status");
    std::string expected;
    for (int i = 0; i < 10; ++i) expected += "quorlane-mediator: status\n";
    EXPECT_EQ(err.take(), expected);
}

}  // namespace
}  // namespace quorlane::tools
