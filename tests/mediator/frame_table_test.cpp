// The mediator's frame table: which frame a reply gets, that a frame a reply
// is sending is never handed out to be overwritten, that entries of offline
// SNs are reclaimed without a reply carrying a frame under the wrong SN, and
// that the frame memory of offline devices goes back to the system.
#include "table/frame_table.h"
#include "table/shared_table.h"

#include <gtest/gtest.h>
#include <lz4.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>
#elif defined(_WIN32)
#include <windows.h>
#endif

namespace quorlane::tools {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string sn12(const std::string& text) { return text + std::string(12 - text.size(), '\0'); }
std::string fillerSN(std::size_t i) { return sn12("F" + std::to_string(i)); }

// Every byte of a frame tells its SN and index, so that a reader sees when
// the bytes of one frame are carried under another's record.
std::uint8_t frameByte(const char* sn, std::uint32_t frameIndex) {
    return static_cast<std::uint8_t>(static_cast<unsigned char>(sn[KINECT_SN_LENGTH - 1]) * 31U +
                                     static_cast<unsigned char>(sn[0]) + frameIndex);
}

bool holdsItsOwnBytes(const KinectDeviceFrame& record) {
    const std::uint8_t expected = frameByte(record.deviceSN, record.frameIndex);
    for (std::uint32_t i = 0; i < record.dataSize; ++i)
        if (record.frameBuffer[i] != expected) return false;
    return true;
}

// Receives a frame as a device's writer does: into a free slot, then
// published. Null when no slot was free.
KinectDeviceFrame* receive(FrameTable& table, int entry, std::uint32_t frameIndex,
                           std::uint32_t dataSize = 100) {
    KinectDeviceFrame* slot = table.slotToFill(entry, 1);
    if (slot == nullptr) return nullptr;
    slot->frameIndex = frameIndex;
    slot->dataSize = dataSize;
    std::memset(slot->frameBuffer, frameByte(slot->deviceSN, frameIndex), dataSize);
    table.publish(entry, slot);
    return slot;
}

int online(FrameTable& table, const std::string& sn) {
    const int entry = table.entryFor(sn.c_str());
    if (entry >= 0) table.setOnline(entry, true);
    return entry;
}

// The frame indices of a reply, each frame checked to hold its own bytes.
std::vector<std::uint32_t> indices(const PinnedFrames& frames) {
    std::vector<std::uint32_t> result;
    for (const KinectDeviceFrame& record : frames.records()) {
        EXPECT_TRUE(holdsItsOwnBytes(record)) << record.frameIndex;
        result.push_back(record.frameIndex);
    }
    return result;
}

std::vector<RawSN> sns(const PinnedFrames& frames) {
    std::vector<RawSN> result;
    for (const KinectDeviceFrame& record : frames.records())
        result.push_back(rawSN(record.deviceSN));
    return result;
}

class FrameTableTest : public testing::Test {
protected:
    KinectDeviceFrame* receive(int entry, std::uint32_t frameIndex, std::uint32_t dataSize = 100) {
        return tools::receive(table, entry, frameIndex, dataSize);
    }
    int online(const std::string& sn) { return tools::online(table, sn12(sn)); }
    // Every entry taken by an online filler SN.
    void fillTable() {
        for (std::size_t i = 0; i < kMaxDevices; ++i)
            ASSERT_EQ(tools::online(table, fillerSN(i)), static_cast<int>(i));
    }

    FrameTable table;
};

// ---- Which frames a reply gets -------------------------------------------------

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
    EXPECT_EQ(table.onlineDevices(),
              (std::vector<RawSN>{sn12("000000000001"), sn12("000000000003")}));
    receive(c, 31);
    EXPECT_EQ(indices(table.pinLatest({})), (std::vector<std::uint32_t>{31}));

    // An offline device's writer gets no slot to fill.
    EXPECT_EQ(table.slotToFill(b, 1), nullptr);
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
        const std::uint8_t* const filled = slot->frameBuffer;
        for (const PinnedFrames& reply : replies) {
            const std::uint8_t* const sending = reply.records()[0].frameBuffer;
            EXPECT_NE(sending, filled);
        }
        slot->frameIndex = index;
        slot->dataSize = 100;
        std::memset(slot->frameBuffer, frameByte(slot->deviceSN, index), 100);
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

TEST_F(FrameTableTest, SlowReadersNeverLeaveTheWriterWithoutASlot) {
    const int entry = online("000000000001");
    // Three slow replies, each holding an older frame than the one before.
    std::vector<PinnedFrames> slow;
    for (std::uint32_t index = 0; index < 3; ++index) {
        ASSERT_NE(receive(entry, index, 1000), nullptr);
        slow.push_back(table.pinLatest({}));
    }
    // The writer keeps finding a slot, and a fourth reader gets every newest
    // frame while the slow ones hold on.
    for (std::uint32_t index = 3; index < 40; ++index) {
        ASSERT_NE(receive(entry, index, 1000), nullptr) << index;
        EXPECT_EQ(indices(table.pinLatest({})), std::vector<std::uint32_t>{index});
        const PinnedFrames held = table.pinLatest({});
        ASSERT_NE(table.slotToFill(entry, 1), nullptr)
            << "while a fourth reply holds frame " << index;
    }
    // A reply that came while the slow ones held two slots took a private
    // copy: it keeps its frame while the writer reuses the slot it came from.
    const PinnedFrames copied = table.pinLatest({});
    for (std::uint32_t index = 40; index < 50; ++index)
        ASSERT_NE(receive(entry, index, 1000), nullptr);
    EXPECT_EQ(indices(copied), std::vector<std::uint32_t>{39});
    for (std::uint32_t index = 0; index < 3; ++index)
        EXPECT_EQ(indices(slow[index]), std::vector<std::uint32_t>{index});
}

// ---- A writer and a reader at once -------------------------------------------

// The writer stamps and publishes whole frames as fast as it can while a
// reader pins the latest one and checks, while it holds the pin, that every
// byte carries the stamp of the record's frame: a pin that landed on a slot
// the writer had taken back to fill shows as bytes of another frame.
TEST_F(FrameTableTest, APinnedFrameKeepsItsStampWhileTheWriterRuns) {
    const int entry = online("000000000001");
    std::atomic<bool> done{false};
    std::thread filler([&] {
        for (std::uint32_t index = 0; !done; ++index) (void)receive(entry, index, 4096);
    });
    std::uint64_t pinned = 0;
    std::uint64_t torn = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (std::chrono::steady_clock::now() < end) {
        const PinnedFrames reply = table.pinLatest({});
        for (const KinectDeviceFrame& record : reply.records()) {
            ++pinned;
            torn += holdsItsOwnBytes(record) ? 0 : 1;
        }
    }
    done = true;
    filler.join();
    EXPECT_EQ(torn, 0u) << "of " << pinned << " pinned frames";
    EXPECT_GT(pinned, 1000u) << "the reader hardly ran";
}

// ---- Entries of SNs -------------------------------------------------------------

TEST_F(FrameTableTest, HoldsAsManyOnlineDevicesAsOneReplyCarries) {
    fillTable();
    EXPECT_EQ(table.entryFor(sn12("999999999999").c_str()), -1);
    EXPECT_EQ(table.entryFor(fillerSN(7).c_str()), 7);
    EXPECT_EQ(table.onlineDevices().size(), kMaxDevices);
}

TEST_F(FrameTableTest, ReclaimTakesTheEntryOfflineTheLongestAndNeverAnOnlineOne) {
    fillTable();
    receive(10, 1);
    const std::vector<int> goneInOrder{10, 3, 200};
    for (int entry : goneInOrder) {
        table.setOnline(entry, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    for (std::size_t i = 0; i < goneInOrder.size(); ++i) {
        const std::string sn = sn12("NEW" + std::to_string(i));
        const int entry = online(sn);
        ASSERT_EQ(entry, goneInOrder[i]);
        EXPECT_EQ(table.snOf(entry), sn);
        EXPECT_EQ(table.framesReceived(entry), 0U);
        EXPECT_EQ(table.bytesReceived(entry), 0U);
    }
    // Every entry is online again; a known SN still finds its own.
    EXPECT_EQ(table.entryFor(sn12("NEW3").c_str()), -1);
    EXPECT_EQ(table.entryFor(fillerSN(10).c_str()), -1);
    EXPECT_EQ(table.entryFor(sn12("NEW1").c_str()), 3);
    EXPECT_TRUE(table.pinLatest({sn12("NEW0")}).records().empty());
}

TEST_F(FrameTableTest, AnSnStaysALocalDevicesForAWhileAfterItLeftButNeverARelayedOnes) {
    struct Case {
        const char* what;
        bool relayed;
        bool goesOffline;
        int withinMs;
        bool held;
    };
    const Case cases[] = {
        {"local, online", false, false, 0, true},
        {"local, just gone", false, true, 60000, true},
        {"local, gone longer than asked", false, true, 0, false},
        {"relayed, online", true, false, 60000, false},
        {"relayed, just gone", true, true, 60000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FrameTable caseTable;
        const int entry = tools::online(caseTable, sn12("000000000001"));
        caseTable.setRelayed(entry, c.relayed);
        if (c.goesOffline) caseTable.setOnline(entry, false);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(caseTable.heldLocallyWithin(entry, c.withinMs), c.held);
    }
}

TEST_F(FrameTableTest, LookingAnSnUpAssignsNoEntry) {
    const int a = online("000000000001");
    EXPECT_EQ(table.entryOf(sn12("000000000001").c_str()), a);
    EXPECT_EQ(table.entryOf(sn12("000000000002").c_str()), -1);
    EXPECT_EQ(table.entryFor(sn12("000000000003").c_str()), a + 1);
    EXPECT_EQ(table.entryOf(sn12("000000000002").c_str()), -1);
}

TEST_F(FrameTableTest, AThousandSnsComingAndGoingAllGetIn) {
    for (std::size_t i = 0; i < 200; ++i) ASSERT_GE(tools::online(table, fillerSN(i)), 0);
    for (int n = 0; n < 1000; ++n) {
        const std::string sn = sn12("CAM" + std::to_string(n));
        const int entry = tools::online(table, sn);
        ASSERT_GE(entry, 0) << n;
        ASSERT_NE(receive(entry, static_cast<std::uint32_t>(n)), nullptr) << n;
        {
            const PinnedFrames reply = table.pinLatest({sn});
            ASSERT_EQ(sns(reply), std::vector<RawSN>{sn}) << n;
            EXPECT_EQ(indices(reply), std::vector<std::uint32_t>{static_cast<std::uint32_t>(n)});
        }
        ASSERT_EQ(table.onlineDevices().size(), 201U);
        table.setOnline(entry, false);
        // The buffer it filled went back as it left.
        ASSERT_EQ(table.buffersHeld(), 0U) << n;
    }
}

TEST_F(FrameTableTest, AFramePinnedUnderOneSnStaysIntactWhileAnotherReclaimsItsEntry) {
    fillTable();
    const RawSN a = fillerSN(5);
    const RawSN b = sn12("000000000B");
    receive(5, 1);
    const PinnedFrames reply = table.pinLatest({a});
    ASSERT_EQ(sns(reply), std::vector<RawSN>{a});

    table.setOnline(5, false);
    ASSERT_EQ(online(b), 5);
    for (std::uint32_t index = 2; index < 30; ++index) ASSERT_NE(receive(5, index), nullptr);

    EXPECT_EQ(sns(reply), std::vector<RawSN>{a});
    EXPECT_EQ(indices(reply), std::vector<std::uint32_t>{1});
    EXPECT_TRUE(table.pinLatest({a}).records().empty());
    const PinnedFrames bound = table.pinLatest({b});
    EXPECT_EQ(sns(bound), std::vector<RawSN>{b});
    EXPECT_EQ(indices(bound), std::vector<std::uint32_t>{29});
}

// ---- Counters and activity ------------------------------------------------------

TEST_F(FrameTableTest, CountersAndActivityFollowTheWriter) {
    const int entry = online("000000000001");
    EXPECT_TRUE(table.activeWithin(entry, 10000));
    receive(entry, 1, 100);
    receive(entry, 2, 0);
    KinectDeviceFrame scratch{};  // a frame dropped for want of a slot still counts
    scratch.dataSize = 50;
    table.publish(entry, &scratch);
    EXPECT_EQ(table.framesReceived(entry), 3U);
    EXPECT_EQ(table.bytesReceived(entry), 150U);
    EXPECT_TRUE(table.pinLatest({}).records().empty());

    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(table.activeWithin(entry, 20));
    EXPECT_TRUE(table.activeWithin(entry, 10000));
    table.noteActivity(entry);
    EXPECT_TRUE(table.activeWithin(entry, 20));

    table.setOnline(entry, false);
    EXPECT_FALSE(table.isOnline(entry));
    EXPECT_FALSE(table.activeWithin(entry, 10000));
    EXPECT_EQ(table.framesReceived(entry), 3U);  // kept until the entry is reclaimed
}

// Silence runs from coming online or the last frame; a frame counts as sent
// only when it arrived since the device last came online, so that an SN
// coming back with frames from before is silent again.
TEST_F(FrameTableTest, SilenceRunsFromTheLastFrameOrComingOnline) {
    constexpr std::chrono::milliseconds kSilence(200);
    const int entry = online("000000000001");
    EXPECT_FALSE(table.sentFrameSinceOnline(entry));
    std::this_thread::sleep_for(kSilence);
    EXPECT_GE(table.silentForMs(entry), kSilence.count());
    receive(entry, 1);
    EXPECT_TRUE(table.sentFrameSinceOnline(entry));
    EXPECT_LT(table.silentForMs(entry), kSilence.count());

    std::this_thread::sleep_for(kSilence);
    table.setOnline(entry, false);
    table.setOnline(entry, true);
    EXPECT_FALSE(table.sentFrameSinceOnline(entry));
    EXPECT_LT(table.silentForMs(entry), kSilence.count());
}

// The recorder and the status line look at the count first and then at the
// latest frame: once the count has moved, the frame it counted is there.
TEST_F(FrameTableTest, AReaderThatSeesTheCountMoveFindsTheFrameItCounted) {
    const int entry = online("000000000001");
    constexpr std::uint32_t kFrames = 200000;
    std::atomic<bool> written{false};
    std::thread writer([&] {
        for (std::uint32_t index = 1; index <= kFrames; ++index) receive(entry, index, 1);
        written.store(true);
    });
    std::uint64_t behind = 0;
    while (!written.load()) {
        const std::uint64_t counted = table.framesReceived(entry);
        const PinnedFrames pinned = table.pinLatest({});
        const bool found = !pinned.records().empty() && pinned.records()[0].frameIndex >= counted;
        if (counted > 0 && !found) ++behind;
    }
    writer.join();
    EXPECT_EQ(behind, 0U) << "times the count ran ahead of the latest frame";
}

// ---- Memory given back ----------------------------------------------------------

// A table on the heap, or in a shared mapping as the mediator makes it, and
// how many whole frame buffers of it are resident.
class TableMemory {
public:
    explicit TableMemory(bool shared) {
        if (shared) mMapping = mapTableMemory(FrameTable::sharedSize());
        mTable = std::make_unique<FrameTable>(mMapping);
    }
    ~TableMemory() {
        mTable.reset();
        unmapTableMemory(mMapping, FrameTable::sharedSize());
    }
    TableMemory(const TableMemory&) = delete;
    TableMemory& operator=(const TableMemory&) = delete;

    FrameTable* table() const { return mTable.get(); }

    // Shared: the mapping's resident pages, counted by the kernel, in whole
    // buffers (the table's records take less than one). Heap: the buffers
    // allocated.
    std::size_t residentBuffers() const {
        if (mMapping == nullptr) return mTable->buffersHeld();
        return residentBytes() / KINECT_FRAME_CAPACITY;
    }
    std::size_t residentBytes() const {
#if defined(__linux__)
        const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        std::vector<unsigned char> pages((FrameTable::sharedSize() + page - 1) / page);
        if (mincore(mMapping, FrameTable::sharedSize(), pages.data()) != 0) return SIZE_MAX;
        std::size_t resident = 0;
        for (unsigned char flags : pages) resident += flags & 1U;
        return resident * page;
#else
        return SIZE_MAX;
#endif
    }

private:
    void* mMapping = nullptr;
    std::unique_ptr<FrameTable> mTable;
};

class FrameMemoryTest : public testing::TestWithParam<bool> {};

TEST_P(FrameMemoryTest, AnOfflineDevicesMemoryGoesBackOnceNoReplyPinsIt) {
    if (GetParam() && !sharedPagesReleasable())
        GTEST_SKIP() << "a shared table's pages go back on Linux only";
    TableMemory memory(GetParam());
    ASSERT_NE(memory.table(), nullptr);
    FrameTable& table = *memory.table();
    const int kept = online(table, sn12("KEPT"));
    const int gone = online(table, sn12("GONE"));
    std::uint32_t index = 0;
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_NE(receive(table, kept, ++index, KINECT_FRAME_CAPACITY), nullptr);
        ASSERT_NE(receive(table, gone, ++index, KINECT_FRAME_CAPACITY), nullptr);
    }
    // Without readers a device takes two buffers in turn: the latest and the
    // one being filled.
    EXPECT_EQ(memory.residentBuffers(), 4U);

    // A reply pins the latest frame of each; the one that goes offline keeps
    // only its pinned slot.
    PinnedFrames reply = table.pinLatest({});
    ASSERT_EQ(reply.records().size(), 2U);
    table.setOnline(gone, false);
    EXPECT_EQ(memory.residentBuffers(), 3U);
    table.releaseOfflineMemory();
    EXPECT_EQ(memory.residentBuffers(), 3U);
    EXPECT_TRUE(holdsItsOwnBytes(reply.records()[0]));
    EXPECT_TRUE(holdsItsOwnBytes(reply.records()[1]));

    // Unpinned, it goes at the next release.
    reply = PinnedFrames();
    EXPECT_EQ(memory.residentBuffers(), 3U);
    table.releaseOfflineMemory();
    EXPECT_EQ(memory.residentBuffers(), 2U);
    if (GetParam()) {
        EXPECT_LE(memory.residentBytes(), FrameTable::memoryCeiling(1, 1));
    }

    // The device back online fills its buffers anew.
    ASSERT_EQ(online(table, sn12("GONE")), gone);
    ASSERT_NE(receive(table, gone, ++index, KINECT_FRAME_CAPACITY), nullptr);
    EXPECT_EQ(indices(table.pinLatest({sn12("GONE")})), std::vector<std::uint32_t>{index});
}

INSTANTIATE_TEST_SUITE_P(HeapAndShared, FrameMemoryTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Shared" : "Heap";
                         });

// ---- Mapped at two addresses --------------------------------------------------

// ---- Frames received as sent -----------------------------------------------------

// A frame whose bytes are not all alike, so that an inflation that went wrong
// shows, and its LZ4 block.
Bytes sampleFrame() {
    Bytes frame(40000);
    for (std::size_t i = 0; i < frame.size(); ++i)
        frame[i] = static_cast<std::uint8_t>((i * 7) % 251 + (i / 1000) % 3);
    return frame;
}

Bytes lz4Block(const Bytes& frame) {
    Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(frame.size()))));
    const int size = LZ4_compress_default(
        reinterpret_cast<const char*>(frame.data()), reinterpret_cast<char*>(block.data()),
        static_cast<int>(frame.size()), static_cast<int>(block.size()));
    block.resize(static_cast<std::size_t>(size));
    return block;
}

// The info block as the library writes it, with the LZ4 flag when asked.
Bytes infoBlock(const RawSN& sn, std::uint32_t size, std::uint32_t frameIndex) {
    Bytes info(sizeof KinectDeviceFrame::frameInfo);
    info[0] = 1;
    std::memcpy(info.data() + 1, sn.data(), KINECT_SN_LENGTH);
    for (std::size_t b = 0; b < 4; ++b) {
        info[13 + b] = static_cast<std::uint8_t>(size >> (8 * b));
        info[17 + b] = static_cast<std::uint8_t>(frameIndex >> (8 * b));
    }
    return info;
}

Bytes bytesOf(const KinectDeviceFrame& record) {
    return Bytes(record.frameBuffer, record.frameBuffer + record.dataSize);
}

Bytes infoOf(const KinectDeviceFrame& record) {
    return Bytes(record.frameInfo, record.frameInfo + sizeof record.frameInfo);
}

// Publishes payload as a device's LZ4 block received as sent.
void receiveAsSent(FrameTable& table, int entry, std::uint32_t frameIndex, const Bytes& payload) {
    KinectDeviceFrame* slot = table.slotToFill(entry, 1);
    ASSERT_NE(slot, nullptr);
    std::memcpy(slot->frameBuffer, payload.data(), payload.size());
    slot->dataSize = static_cast<std::uint32_t>(payload.size());
    slot->frameIndex = frameIndex;
    const Bytes info =
        infoBlock(rawSN(slot->deviceSN), slot->dataSize | KINECT_AS_SENT_LZ4, frameIndex);
    std::memcpy(slot->frameInfo, info.data(), info.size());
    table.publish(entry, slot, true);
}

class FramesAsSentTest : public testing::TestWithParam<bool> {};

TEST_P(FramesAsSentTest, PlainRepliesShareOneInflationAndAsSentOnesGetTheBlock) {
    TableMemory memory(GetParam());
    FrameTable& table = *memory.table();
    const RawSN sn = sn12("000000000007");
    const int entry = online(table, sn);
    const Bytes frame = sampleFrame();
    const Bytes block = lz4Block(frame);
    receiveAsSent(table, entry, 3, block);

    const PinnedFrames asSent = table.pinLatest({}, FrameForm::AsSent);
    ASSERT_EQ(asSent.records().size(), 1U);
    EXPECT_TRUE(bytesOf(asSent.records()[0]) == block);
    EXPECT_EQ(infoOf(asSent.records()[0]),
              infoBlock(sn, static_cast<std::uint32_t>(block.size()) | KINECT_AS_SENT_LZ4, 3));

    const PinnedFrames plain = table.pinLatest({});
    const PinnedFrames again = table.pinLatest({});
    ASSERT_EQ(plain.records().size(), 1U);
    ASSERT_EQ(again.records().size(), 1U);
    EXPECT_TRUE(bytesOf(plain.records()[0]) == frame);
    EXPECT_EQ(infoOf(plain.records()[0]),
              infoBlock(sn, static_cast<std::uint32_t>(frame.size()), 3));
    EXPECT_EQ(plain.records()[0].frameIndex, 3U);
    EXPECT_EQ(again.records()[0].frameBuffer, plain.records()[0].frameBuffer)
        << "a second plain reply inflated the frame again";
    EXPECT_NE(plain.records()[0].frameBuffer, asSent.records()[0].frameBuffer);
    EXPECT_EQ(plain.sequences(), asSent.sequences());

    // The next frame's slot starts without an inflated frame.
    const Bytes next(frame.rbegin(), frame.rend());
    receiveAsSent(table, entry, 4, lz4Block(next));
    const PinnedFrames newer = table.pinLatest({});
    ASSERT_EQ(newer.records().size(), 1U);
    EXPECT_TRUE(bytesOf(newer.records()[0]) == next);
    EXPECT_TRUE(bytesOf(plain.records()[0]) == frame) << "a pinned inflated frame changed";
}

TEST_P(FramesAsSentTest, ABlockThatDoesNotInflateIsLeftOutOfPlainRepliesOnly) {
    TableMemory memory(GetParam());
    FrameTable& table = *memory.table();
    const int entry = online(table, sn12("000000000008"));
    receiveAsSent(table, entry, 5, Bytes(64, 0xFF));
    EXPECT_TRUE(table.pinLatest({}).records().empty());
    EXPECT_TRUE(table.pinLatest({}).records().empty()) << "failed again, not waiting";
    EXPECT_EQ(table.pinLatest({}, FrameForm::AsSent).records().size(), 1U);
}

TEST(FramesAsSent, WriterReceivesAsSentWhileAClientTakesFramesSo) {
    FrameTable table;
    EXPECT_FALSE(table.framesAsSentWanted());
    table.countAsSentClient(true);
    table.countAsSentClient(true);
    table.countAsSentClient(false);
    EXPECT_TRUE(table.framesAsSentWanted());
    table.countAsSentClient(false);
    EXPECT_FALSE(table.framesAsSentWanted());
}

INSTANTIATE_TEST_SUITE_P(HeapAndShared, FramesAsSentTest, testing::Values(false, true),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "Shared" : "Heap";
                         });

// The same zero-filled memory mapped twice, at two addresses, as the Windows
// mediator's processes each map the table where their system puts it.
class TwoViews {
public:
    TwoViews() {
        const std::size_t size = FrameTable::sharedSize();
#if defined(__linux__)
        const int memory = memfd_create("frame-table", 0);
        if (memory < 0) return;
        if (ftruncate(memory, static_cast<off_t>(size)) == 0) {
            for (void*& view : mViews) {
                view = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_NORESERVE,
                            memory, 0);
                if (view == MAP_FAILED) view = nullptr;
            }
        }
        (void)close(memory);
#elif defined(_WIN32)
        const HANDLE mapping =
            CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_COMMIT,
                               static_cast<DWORD>(static_cast<unsigned long long>(size) >> 32),
                               static_cast<DWORD>(size), nullptr);
        if (mapping == nullptr) return;
        for (void*& view : mViews) view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, size);
        (void)CloseHandle(mapping);
#endif
    }
    ~TwoViews() {
        for (void* view : mViews) {
            if (view == nullptr) continue;
#if defined(__linux__)
            (void)munmap(view, FrameTable::sharedSize());
#elif defined(_WIN32)
            (void)UnmapViewOfFile(view);
#endif
        }
    }
    TwoViews(const TwoViews&) = delete;
    TwoViews& operator=(const TwoViews&) = delete;

    bool mapped() const { return mViews[0] != nullptr && mViews[1] != nullptr; }
    void* view(int i) const { return mViews[i]; }
    bool inView(int i, const void* address) const {
        const auto* begin = static_cast<const std::uint8_t*>(mViews[i]);
        const auto* at = static_cast<const std::uint8_t*>(address);
        return at >= begin && at < begin + FrameTable::sharedSize();
    }

private:
    void* mViews[2] = {nullptr, nullptr};
};

TEST(FrameTableAtTwoAddresses, AnAttachedTableServesTheWritersFramesFromItsOwnView) {
    TwoViews views;
    ASSERT_TRUE(views.mapped());
    FrameTable written(views.view(0));
    const int entry = online(written, sn12("000000000001"));
    ASSERT_NE(receive(written, entry, 7, 5000), nullptr);

    const FrameTable attached = FrameTable::attachedTo(views.view(1));
    EXPECT_EQ(attached.onlineDevices(), std::vector<RawSN>{sn12("000000000001")});
    const PinnedFrames reply = attached.pinLatest({});
    ASSERT_EQ(reply.records().size(), 1U);
    EXPECT_TRUE(views.inView(1, reply.records()[0].frameBuffer));
    EXPECT_EQ(indices(reply), std::vector<std::uint32_t>{7});

    // Attaching left the table as it was, and the writer still sees the pin.
    EXPECT_EQ(indices(written.pinLatest({})), std::vector<std::uint32_t>{7});
    ASSERT_NE(receive(written, entry, 8, 5000), nullptr);
    ASSERT_NE(receive(written, entry, 9, 5000), nullptr);
    EXPECT_EQ(indices(reply), std::vector<std::uint32_t>{7});
    EXPECT_EQ(indices(attached.pinLatest({})), std::vector<std::uint32_t>{9});
}

// ---- Telling new frames from those already sent ------------------------------------

std::vector<std::uint64_t> sequencesOf(const FrameTable& table, const std::vector<RawSN>& bound) {
    std::vector<std::uint64_t> sequences;
    for (const auto& [sn, sequence] : table.latestSequences(bound)) sequences.push_back(sequence);
    return sequences;
}

TEST_F(FrameTableTest, EachPublishedFrameHasASequenceOfItsOwnThatPinsCarry) {
    const int a = online("000000000001");
    const int b = online("000000000002");
    EXPECT_TRUE(table.latestSequences({}).empty()) << "no device has a frame yet";
    receive(a, 10);
    const std::vector<std::uint64_t> first = sequencesOf(table, {});
    ASSERT_EQ(first.size(), 1U);
    EXPECT_EQ(table.pinLatest({}).sequences(), first);

    receive(a, 11);
    receive(b, 20);
    const std::vector<std::uint64_t> both = sequencesOf(table, {});
    ASSERT_EQ(both.size(), 2U);
    EXPECT_NE(both[0], first[0]);
    EXPECT_EQ(table.pinLatest({}).sequences(), both) << "in SN order, as the records";
    EXPECT_EQ(sequencesOf(table, {sn12("000000000002")}), std::vector<std::uint64_t>{both[1]});

    // A device back after leaving starts its indices again: the same index
    // is still a frame not seen before.
    table.setOnline(a, false);
    table.setOnline(a, true);
    EXPECT_EQ(sequencesOf(table, {sn12("000000000001")}), std::vector<std::uint64_t>{});
    receive(a, 10);
    const std::vector<std::uint64_t> back = sequencesOf(table, {sn12("000000000001")});
    ASSERT_EQ(back.size(), 1U);
    EXPECT_NE(back[0], first[0]);
    EXPECT_NE(back[0], both[0]);

    // An empty frame forgets the latest one.
    receive(a, 12, 0);
    EXPECT_EQ(sequencesOf(table, {}), std::vector<std::uint64_t>{both[1]});
}

// The waits below are far longer than any publish takes: a wait that ends
// early tells a wake-up from the time running out.
constexpr int kLongWaitMs = 5000;

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(FrameTableTest, AWaitForAPublishEndsWithThePublishOrItsTime) {
    const int entry = online("000000000001");
    std::uint32_t seen = table.publishCount();
    auto start = std::chrono::steady_clock::now();
    table.waitForPublish(seen, 100);
    EXPECT_GE(secondsSince(start), 0.09) << "nothing was published, so the wait lasts";
    EXPECT_EQ(table.publishCount(), seen);

    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        receive(entry, 1);
    });
    start = std::chrono::steady_clock::now();
    table.waitForPublish(seen, kLongWaitMs);
    const double waited = secondsSince(start);
    writer.join();
    EXPECT_NE(table.publishCount(), seen);
    EXPECT_LT(waited, kLongWaitMs / 2000.0) << "the publish did not end the wait";

    // A wait on a count already passed returns at once; an empty frame
    // publishes nothing to wait for.
    start = std::chrono::steady_clock::now();
    table.waitForPublish(seen, kLongWaitMs);
    EXPECT_LT(secondsSince(start), kLongWaitMs / 2000.0);
    seen = table.publishCount();
    receive(entry, 2, 0);
    EXPECT_EQ(table.publishCount(), seen);
}

// ---- Across processes ---------------------------------------------------------

#if defined(__linux__)

// A forked process running body, whose exit code is its result.
class ChildProcess {
public:
    template <typename Body>
    explicit ChildProcess(Body body) : mPid(fork()) {
        if (mPid == 0) _exit(body());
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess() { (void)exitCode(); }

    bool started() const { return mPid > 0; }
    bool running() { return started() && mCode == kRunning && !reap(WNOHANG); }
    // Waits for the process; -1 when it did not exit normally.
    int exitCode() {
        if (started() && mCode == kRunning) reap(0);
        return mCode;
    }

private:
    static constexpr int kRunning = -2;
    bool reap(int options) {
        int status = 0;
        const pid_t pid = waitpid(mPid, &status, options);
        if (pid == 0) return false;
        mCode = pid == mPid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }

    pid_t mPid;
    int mCode = kRunning;
};

bool isTorn(const RawSN& sn) { return sn[0] != 'F' && sn.find_first_not_of(sn[0]) != RawSN::npos; }

// A reader in another process while the entry of SN a is reclaimed by b, and
// b's by a, over and over. It asks for the fillers and a; a sorts last, so
// that pinning the fillers' frames leaves time for a's entry to change hands
// between reading its SN and pinning its frame. Exit code 0 when every reply
// held only frames asked for, each once, in SN order, with their own bytes,
// and no listed SN was torn; 1 at a fault; 2 when no frame of a came (nothing
// was tried).
int readWhileReclaimed(const FrameTable& table, const std::vector<RawSN>& wanted, const RawSN& a) {
    int framesOfA = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (int round = 0; round < 100000 && std::chrono::steady_clock::now() < end; ++round) {
        const PinnedFrames reply = table.pinLatest(wanted);
        RawSN previous;
        for (const KinectDeviceFrame& record : reply.records()) {
            const RawSN sn = rawSN(record.deviceSN);
            if (sn <= previous || (sn != a && sn[0] != 'F') || !holdsItsOwnBytes(record)) return 1;
            framesOfA += sn == a;
            previous = sn;
        }
        for (const RawSN& sn : table.onlineDevices())
            if (isTorn(sn)) return 1;
    }
    return framesOfA > 0 ? 0 : 2;
}

TEST(FrameTableAcrossProcesses, AReaderNeverGetsAFrameUnderTheWrongSnWhileItsEntryIsReclaimed) {
    TableMemory memory(true);
    ASSERT_NE(memory.table(), nullptr);
    FrameTable& table = *memory.table();
    const RawSN a(KINECT_SN_LENGTH, 'Z');
    const RawSN b(KINECT_SN_LENGTH, 'Y');
    std::vector<RawSN> wanted{a};
    for (std::size_t i = 0; i + 1 < kMaxDevices; ++i) {
        wanted.push_back(fillerSN(i));
        ASSERT_NE(receive(table, online(table, fillerSN(i)), 1), nullptr);
    }
    int entry = online(table, a);
    ASSERT_EQ(entry, static_cast<int>(kMaxDevices) - 1);

    ChildProcess reader([&] { return readWhileReclaimed(table, wanted, a); });
    ASSERT_TRUE(reader.started());
    std::uint32_t index = 0;
    bool sawOnlyTheOfflineEntryReclaimed = true;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0;
         reader.running() && round < 10000000 && std::chrono::steady_clock::now() < end; ++round) {
        for (int frame = 0; frame < 4; ++frame) receive(table, entry, ++index, 256);
        // Now and then a holds its entry a while, so that a slow reader sees
        // its frames too.
        if (round % 256 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        table.setOnline(entry, false);
        const int next = online(table, round % 2 == 0 ? b : a);
        sawOnlyTheOfflineEntryReclaimed = sawOnlyTheOfflineEntryReclaimed && next == entry;
        entry = next < 0 ? entry : next;
    }
    EXPECT_TRUE(sawOnlyTheOfflineEntryReclaimed);
    EXPECT_EQ(reader.exitCode(), 0)
        << "1: a frame under the wrong SN or a torn SN; 2: no frame of A seen";
}

TEST(FrameTableAcrossProcesses, AnSnIsNeverSeenTornWhileItsEntryChangesHands) {
    TableMemory memory(true);
    ASSERT_NE(memory.table(), nullptr);
    FrameTable& table = *memory.table();
    for (std::size_t i = 0; i + 1 < kMaxDevices; ++i) ASSERT_GE(online(table, fillerSN(i)), 0);
    const int entry = online(table, RawSN(KINECT_SN_LENGTH, 'Z'));
    ASSERT_EQ(entry, static_cast<int>(kMaxDevices) - 1);

    // Exit code 0 when every SN read was whole, 1 at a torn one.
    ChildProcess reader([&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (int round = 0; round < 10000000 && std::chrono::steady_clock::now() < end; ++round)
            if (isTorn(table.snOf(entry))) return 1;
        return 0;
    });
    ASSERT_TRUE(reader.started());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int round = 0;
         reader.running() && round < 10000000 && std::chrono::steady_clock::now() < end; ++round) {
        table.setOnline(entry, false);
        ASSERT_EQ(online(table, RawSN(KINECT_SN_LENGTH, round % 2 == 0 ? 'Y' : 'Z')), entry);
    }
    EXPECT_EQ(reader.exitCode(), 0);
}

// A slow reader in another process: it keeps its last two replies while it
// asks for the next, and checks each reply's bytes again as it lets it go,
// by which time the writer has moved on. Exit code 0 when every frame kept
// its own bytes and it saw the frames move on, 1 at a torn frame, 2 when it
// saw fewer than two frames.
int readSlowly(const FrameTable& table) {
    std::vector<PinnedFrames> held;
    std::uint32_t newest = 0;
    int newer = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
    for (int round = 0; round < 1000000 && std::chrono::steady_clock::now() < end; ++round) {
        held.push_back(table.pinLatest({}));
        for (const KinectDeviceFrame& record : held.back().records()) {
            newer += record.frameIndex > newest;
            newest = std::max(newest, record.frameIndex);
        }
        if (held.size() < 3) continue;
        for (const KinectDeviceFrame& record : held.front().records())
            if (!holdsItsOwnBytes(record)) return 1;
        held.erase(held.begin());
    }
    return newer >= 2 ? 0 : 2;
}

TEST(FrameTableAcrossProcesses, SlowReadersInOtherProcessesNeverSeeATornFrame) {
    TableMemory memory(true);
    ASSERT_NE(memory.table(), nullptr);
    FrameTable& table = *memory.table();
    const int entry = online(table, sn12("000000000001"));
    ASSERT_NE(receive(table, entry, 1, 65536), nullptr);
    std::vector<std::unique_ptr<ChildProcess>> readers;
    for (int i = 0; i < 3; ++i) {
        readers.push_back(std::make_unique<ChildProcess>([&] { return readSlowly(table); }));
        ASSERT_TRUE(readers.back()->started());
    }
    // The writer goes on until the readers are done; a frame that finds no
    // slot is dropped, as the mediator does.
    std::uint32_t index = 1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    const auto anyRunning = [&] {
        return std::any_of(readers.begin(), readers.end(),
                           [](auto& reader) { return reader->running(); });
    };
    while (anyRunning() && std::chrono::steady_clock::now() < end)
        (void)receive(table, entry, ++index, 65536);
    for (const std::unique_ptr<ChildProcess>& reader : readers)
        EXPECT_EQ(reader->exitCode(), 0) << "1: a torn frame; 2: the frames did not move on";
}

TEST(FrameTableAcrossProcesses, AWriterProcessesFramesAndActivityReachTheMainProcess) {
    TableMemory memory(true);
    ASSERT_NE(memory.table(), nullptr);
    FrameTable& table = *memory.table();
    const int entry = online(table, sn12("000000000001"));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(table.activeWithin(entry, 20));

    ChildProcess writer([&] {
        for (std::uint32_t index = 1; index <= 3; ++index)
            if (receive(table, entry, index, 1000) == nullptr) return 1;
        return 0;
    });
    ASSERT_TRUE(writer.started());
    ASSERT_EQ(writer.exitCode(), 0);
    EXPECT_EQ(table.framesReceived(entry), 3U);
    EXPECT_EQ(table.bytesReceived(entry), 3000U);
    EXPECT_TRUE(table.activeWithin(entry, 5000));
    EXPECT_EQ(indices(table.pinLatest({})), std::vector<std::uint32_t>{3});
}

TEST(FrameTableAcrossProcesses, AWriterInAnotherProcessEndsAWaitForAPublish) {
    TableMemory memory(true);
    ASSERT_NE(memory.table(), nullptr);
    FrameTable& table = *memory.table();
    const int entry = online(table, sn12("000000000001"));
    const std::uint32_t seen = table.publishCount();
    ChildProcess writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return receive(table, entry, 1) == nullptr ? 1 : 0;
    });
    ASSERT_TRUE(writer.started());
    const auto start = std::chrono::steady_clock::now();
    table.waitForPublish(seen, kLongWaitMs);
    const double waited = secondsSince(start);
    ASSERT_EQ(writer.exitCode(), 0);
    EXPECT_NE(table.publishCount(), seen);
    EXPECT_LT(waited, kLongWaitMs / 2000.0) << "the other process's publish did not wake this one";
}

#else

TEST(FrameTableAcrossProcesses, NeedsFork) {
    GTEST_SKIP()
        << "fork() is Linux's; on Windows the table at two addresses stands in for two processes";
}

#endif

}  // namespace
}  // namespace quorlane::tools
