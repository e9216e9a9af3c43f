// Each browser has a latest-frame slot per camera and a sender of its own: a
// browser that stops reading blocks no one and only loses frames itself. A
// camera's next frame goes out only once the page acknowledged the last.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser_hub.h"
#include "fake_browser.h"

namespace quorlane::tools {
namespace {

using namespace std::chrono_literals;

// A one-byte message: the arguments are the vector's count and value, so frame(3) holds the single
// byte 3. The tag tells the frames apart in what a browser received.
BrowserChannel::Message frame(std::uint8_t tag) {
    return std::make_shared<const std::vector<std::uint8_t>>(1, tag);
}

// Joins the tags into one string, so that the order of several frames is checked in a single
// comparison.
std::string tags(std::initializer_list<int> values) {
    std::string text;
    for (const int value : values) text += static_cast<char>(value);
    return text;
}

TEST(BrowserChannel, StuckBrowserKeepsOnlyTheLatestFrameAndBlocksNoOne) {
    FakeBrowser stuck, steady;
    BrowserHub hub;
    const auto stuckChannel = hub.join(stuck.writer());
    const auto steadyChannel = hub.join(steady.writer());
    stuck.setOpen(false);
    for (int i = 1; i <= 50; ++i) {
        hub.publishFrame("A", {static_cast<std::uint8_t>(i)});
        // The steady browser gets every frame while the stuck one holds its first.
        ASSERT_EQ(steady.framesOnceThere(i).size(), static_cast<std::size_t>(i));
        steadyChannel->acknowledge("A");
        if (i == 1) stuck.waitStarted(1);
    }
    EXPECT_EQ(steadyChannel->counts().dropped["A"], 0u);
    stuck.setOpen(true);
    ASSERT_EQ(stuck.framesOnceThere(1).size(), 1u);
    stuckChannel->acknowledge("A");
    const std::vector<std::string> got = stuck.framesOnceThere(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0] + got[1], tags({1, 50}));  // the one in flight, then the latest
    EXPECT_EQ(stuckChannel->counts().dropped["A"], 48u);
    hub.leave(stuckChannel);
    hub.leave(steadyChannel);
}

TEST(BrowserChannel, EachCameraHasItsOwnSlotSentOldestFirst) {
    FakeBrowser browser;
    browser.setOpen(false);
    {
        BrowserChannel channel(browser.writer());
        channel.offerFrame("A", frame(1));
        browser.waitStarted(1);  // taken by the sender, held at the gate
        channel.acknowledge("A");
        channel.offerFrame("B", frame(2));
        channel.offerFrame("A", frame(3));
        channel.offerFrame("B", frame(4));  // replaces 2, which was offered before 3
        browser.setOpen(true);
        const std::vector<std::string> got = browser.framesOnceThere(3);
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0] + got[1] + got[2], tags({1, 3, 4}));
        const BrowserChannel::Counts counts = channel.counts();
        EXPECT_EQ(counts.dropped.at("B"), 1u);
        EXPECT_EQ(counts.dropped.count("A"), 0u);
        EXPECT_EQ(counts.sent.at("A"), 2u);
    }
}

// A page that takes frames slowly: while a camera's frame is not acknowledged
// its newer frames replace one another, and the acknowledgement releases the
// newest; another camera's acknowledgement releases nothing.
TEST(BrowserChannel, NextFrameOfACameraWaitsForTheAcknowledgementOfTheLast) {
    FakeBrowser browser;
    BrowserChannel channel(browser.writer());
    channel.offerFrame("A", frame(1));
    ASSERT_EQ(browser.framesOnceThere(1).size(), 1u);
    for (std::uint8_t tag = 2; tag <= 9; ++tag) channel.offerFrame("A", frame(tag));
    channel.acknowledge("B");
    channel.offerFrame("B", frame(20));
    ASSERT_EQ(browser.framesOnceThere(2).size(), 2u);
    std::this_thread::sleep_for(50ms);  // time for a frame sent too early
    EXPECT_EQ(browser.framesOnceThere(2), (std::vector<std::string>{tags({1}), tags({20})}));
    EXPECT_EQ(channel.counts().dropped.at("A"), 7u);
    channel.acknowledge("A");
    const std::vector<std::string> got = browser.framesOnceThere(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2], tags({9}));
}

TEST(BrowserChannel, StatusCarriesTheDevicesAndThisBrowsersDrops) {
    FakeBrowser browser;
    BrowserChannel channel(browser.writer());
    browser.setOpen(false);
    channel.offerFrame("cam\"1", frame(1));
    browser.waitStarted(1);
    channel.offerFrame("cam\"1", frame(2));
    // Frame 1 is held in the writer and 2 waits in the slot, so 3 replaces 2: the single drop the
    // status must report.
    channel.offerFrame("cam\"1", frame(3));
    channel.offerStatus(R"("mediator":true,"online":["cam\u00221"])");
    browser.setOpen(true);
    const std::vector<std::string> texts = browser.textsOnceThere(1);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(
        texts[0],
        R"({"type":"status","mediator":true,"online":["cam\u00221"],"dropped":{"cam\u00221":1}})");
}

TEST(BrowserChannel, FailedWriteEndsTheSending) {
    FakeBrowser browser;
    browser.setWritable(false);
    BrowserChannel channel(browser.writer());
    channel.offerFrame("A", frame(1));
    ASSERT_EQ(browser.framesOnceThere(1).size(), 1u);
    // The sender learns of the failure only after the writer returns, which can be later than the
    // frame's arrival in the list. The loop therefore polls for up to 200 * 10 ms = 2 s.
    for (int i = 0; i < 200 && !channel.counts().broken; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(channel.counts().broken);
    channel.offerFrame("A", frame(2));
    // That nothing is written can only be seen by giving the sender time to do it; the check below
    // returns at once, as one frame is already there.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(browser.framesOnceThere(1).size(), 1u) << "written after the failure";
}

TEST(BrowserChannel, JoiningBrowserGetsTheLatestStatusAndFrames) {
    BrowserHub hub;
    hub.publishStatus(R"("mediator":true,"online":["A"])");
    hub.publishFrame("A", {1});
    hub.publishFrame("A", {2});
    hub.publishFrame("B", {3});
    // Forgets B's stored frame, which a joining browser would otherwise get as well. Of A's two
    // frames the hub holds only the second.
    hub.keepOnly({"A"});
    FakeBrowser browser;
    const auto channel = hub.join(browser.writer());
    EXPECT_EQ(browser.framesOnceThere(1), std::vector<std::string>{tags({2})});
    EXPECT_EQ(browser.textsOnceThere(1).size(), 1u);
    hub.leave(channel);
}

TEST(BrowserChannel, JsonStringsEscapeEveryByteThatNeedsIt) {
    EXPECT_EQ(jsonString("000000000001"), "\"000000000001\"");
    EXPECT_EQ(jsonString(std::string("a\"b\\c\n\x7f\xe9", 8)),
              R"("a\u0022b\u005cc\u000a\u007f\u00e9")");
}

}  // namespace
}  // namespace quorlane::tools
