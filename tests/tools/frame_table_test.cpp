// The mediator's frame table: which frame a reply gets, and that a frame a
// reply is sending is never handed out to be overwritten.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_table.h"

namespace quorlane::tools {
namespace {

std::string sn12(const std::string& text) { return text + std::string(12 - text.size(), '\0'); }

class FrameTableTest : public testing::Test {
protected:
    // Receives a frame as the main loop does: into a free slot, then published.
    KinectDeviceFrame* receive(int entry, std::uint32_t frameIndex, std::uint32_t dataSize = 100) {
        KinectDeviceFrame* slot = table.slotToFill(entry, 1);
        if (slot == nullptr) return nullptr;
        slot->frameIndex = frameIndex;
        slot->dataSize = dataSize;
        if (dataSize > 0) slot->frameBuffer[0] = static_cast<std::uint8_t>(frameIndex);
        table.publish(entry, slot);
        return slot;
    }
    int online(const std::string& sn) {
        const int entry = table.entryFor(sn12(sn).c_str());
        table.setOnline(entry, true);
        return entry;
    }
    static std::vector<std::uint32_t> indices(const PinnedFrames& frames) {
        std::vector<std::uint32_t> result;
        for (const KinectDeviceFrame& record : frames.records()) {
            EXPECT_EQ(record.frameBuffer[0], static_cast<std::uint8_t>(record.frameIndex));
            result.push_back(record.frameIndex);
        }
        return result;
    }

    FrameTable table;
};

TEST_F(FrameTableTest, RepliesGetTheLatestFrameOfEveryOnlineDeviceInSnOrder) {
    const int b = online("000000000002");
    const int a = online("000000000001");
    const int c = online("000000000003");
    receive(b, 20);
    receive(a, 10);
    receive(a, 11);
    receive(c, 30);
    EXPECT_EQ(indices(table.pinLatest({})), (std::vector<std::uint32_t>{11, 20, 30}));
    EXPECT_EQ(indices(table.pinLatest({sn12("000000000003"), sn12("000000000001")})),
              (std::vector<std::uint32_t>{11, 30}));
    EXPECT_EQ(table.onlineDevices(), (std::vector<RawSN>{sn12("000000000001"), sn12("000000000002"),
                                                         sn12("000000000003")}));

    // An empty frame, a device gone offline and one back online without a
    // frame yet are left out of replies; online devices stay listed.
    receive(a, 12, 0);
    table.setOnline(b, false);
    table.setOnline(c, true);
    EXPECT_TRUE(table.pinLatest({}).records().empty());
    EXPECT_EQ(table.onlineDevices(), (std::vector<RawSN>{sn12("000000000001"), sn12("000000000003")}));
    receive(c, 31);
    EXPECT_EQ(indices(table.pinLatest({})), (std::vector<std::uint32_t>{31}));
}

TEST_F(FrameTableTest, PinnedFramesAreNeverHandedOutToBeFilled) {
    const int entry = online("000000000001");
    std::vector<PinnedFrames> replies;
    for (std::uint32_t index = 0; index < kSlotsPerDevice; ++index) {
        ASSERT_NE(receive(entry, index), nullptr) << index;
        replies.push_back(table.pinLatest({}));
    }
    // Replies still sending hold every frame: the slots handed out to be
    // filled are none of theirs, and their bytes stay as they were.
    for (std::uint32_t index = kSlotsPerDevice; index < 3 * kSlotsPerDevice; ++index) {
        KinectDeviceFrame* slot = table.slotToFill(entry, 1);
        ASSERT_NE(slot, nullptr) << index;
        for (const PinnedFrames& reply : replies) EXPECT_NE(reply.records()[0].frameBuffer, slot->frameBuffer);
        slot->frameIndex = index;
        slot->dataSize = 100;
        slot->frameBuffer[0] = static_cast<std::uint8_t>(index);
        table.publish(entry, slot);
    }
    for (std::uint32_t index = 0; index < kSlotsPerDevice; ++index)
        EXPECT_EQ(indices(replies[index]), std::vector<std::uint32_t>{index});

    // With no reply at all, the latest frame is still never the one filled.
    replies.clear();
    KinectDeviceFrame* latest = receive(entry, 50);
    for (int i = 0; i < 10; ++i) {
        KinectDeviceFrame* next = table.slotToFill(entry, 1);
        ASSERT_NE(next, nullptr);
        EXPECT_NE(next, latest);
    }
    EXPECT_EQ(indices(table.pinLatest({})), std::vector<std::uint32_t>{50});
}

TEST_F(FrameTableTest, HoldsAsManyDevicesAsOneReplyCarries) {
    for (std::size_t i = 0; i < kMaxDevices; ++i) {
        const std::string sn = sn12(std::to_string(100000000000 + i));
        ASSERT_EQ(table.entryFor(sn.c_str()), static_cast<int>(i));
        table.setOnline(static_cast<int>(i), true);
    }
    EXPECT_EQ(table.entryFor(sn12("999999999999").c_str()), -1);
    EXPECT_EQ(table.entryFor(sn12(std::to_string(100000000000 + 7)).c_str()), 7);
}

}  // namespace
}  // namespace quorlane::tools
