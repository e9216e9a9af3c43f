// Frame dump: the text file a fetch writes into the current directory, named
// from the devices' SN keys and frame indices.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "protocol_support.h"
#include "temp_dir.h"

using namespace quorlane::test;
namespace fs = std::filesystem;

// The render client runs in a directory of its own, where the dump goes.
class FrameDump : public RenderOfRawMediator {
protected:
    // Frees the array of the last fetchData() call, or passes null if the test made none, before
    // the base class takes its own part down.
    void TearDown() override {
        kinect_free_devices_data(array);
        RenderOfRawMediator::TearDown();
    }

    // Plays both sides on one thread: the reply is sent first and waits in the connection until
    // the fetch reads it, and the request byte is collected afterwards. This suits only replies
    // small enough to be sent before anyone reads them.
    std::int32_t fetchData(const Bytes& reply) {
        EXPECT_TRUE(mediator.peer().send(reply));
        kinect_free_devices_data(array);
        // Cleared so that a fetch that sets no array leaves null here, not a pointer that
        // TearDown() would free a second time.
        array = nullptr;
        std::uint8_t count = 0;
        std::int32_t result = kinect_fetch_all_devices_data(&count, &array, true);
        EXPECT_EQ(mediator.peer().receive(1), Bytes{1});
        return result;
    }
    // The same exchange through the call that hands back only a count, so there is no array for
    // the test to free.
    std::int32_t fetchAllocated(const Bytes& reply) {
        EXPECT_TRUE(mediator.peer().send(reply));
        std::uint8_t count = 0;
        std::int32_t result = kinect_fetch_all_devices_allocated(&count, true);
        EXPECT_EQ(mediator.peer().receive(1), Bytes{1});
        return result;
    }
    // A directory iterator gives its entries in no set order, so the tests either expect a single
    // name or treat the names alike.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(directory.path())) {
            names.push_back(entry.path().filename().string());
        }
        return names;
    }
    std::string content(const std::string& name) const {
        // Text mode, as the file was written: Windows line ends read as "\n".
        std::ifstream file(directory.path() / name);
        std::ostringstream text;
        // A file that is empty or cannot be opened gives an empty string here, which then fails
        // the comparison with the expected text.
        text << file.rdbuf();
        return text.str();
    }
    // Walks the finished list from files(), so no directory iterator is open while entries
    // disappear.
    void removeFiles() {
        for (const std::string& name : files()) fs::remove(directory.path() / name);
    }

    CurrentTempDir directory;
    // Owned by the fixture: the result of the latest fetchData(), valid until the next one or
    // TearDown().
    KinectDecodedFrame* array = nullptr;
};

TEST_F(FrameDump, TwoDevicesGiveOneFileOfHeadersAndPoints) {
    const std::vector<Point> head = {{1500, -32768, 1000, {255, 3, 0}}};
    const std::vector<Point> body = {{1, -1, 0, {128, 1, 2}}};
    const std::vector<Point> origin = {{0, 0, 0, {0, 0, 0}}};
    ASSERT_EQ(fetchData(allDevicesReply({{1, "000000001234", 7, pointFrame(head, body)},
                                         {2, "000000005678", 9, pointFrame(origin, {})}})),
              KINECT_OK);
    // Each device adds its SN as a number, "_" and its frame index, with nothing between devices:
    // "1234_7" and "5678_9" run together as 1234_75678_9.
    const std::string name = "tamsek_kinect_socket_frame_1234_75678_9.txt";
    EXPECT_EQ(files(), std::vector<std::string>{name});
    // The device count comes first. Each device then has a header of position, SN, frame index,
    // the block's first field and the two point counts, followed by its head points and then its
    // body points. Coordinates are in metres and colours are scaled to 0..1: -32768 gives -32.768,
    // and colour 3 gives 3 * 0.003921569 = 0.0117647.
    EXPECT_EQ(content(name),
              "2\n"
              "0 000000001234 7 1 1 1\n"
              "1.5 -32.768 1 1 0.0117647 0\n"
              "0.001 -0.001 0 0.501961 0.00392157 0.00784314\n"
              "1 000000005678 9 2 1 0\n"
              "0 0 0 0 0 0\n");
    EXPECT_TRUE(log.hasLine("KinectSocket::fetchAllDevices start bDumpFrame=1"));
    EXPECT_EQ(log.lines().back(), "NelgraveKinectSocket::fetchAllDevices dump frame finished");
}

TEST_F(FrameDump, NameTakesEachSnAsANumber) {
    struct Case {
        std::string sn;  // 12 bytes
        std::uint32_t frameIndex;
        const char* part;
        const char* snText;
    };
    // The number skips leading blanks and ends at the first character that is not a digit, so
    // "ABC..." gives 0 and "  42ABC..." gives 42. Twelve nines do not fit in 32 bits. The last SN
    // is padded with NULs and needs its explicit length, since a plain literal would end at the
    // first NUL; the file shows only the text before it.
    const Case cases[] = {
        {"ABC000000001", 5, "0_5", "ABC000000001"},
        {"  42ABCDEFGH", 3, "42_3", "  42ABCDEFGH"},
        {"000000000000", 0, "0_0", "000000000000"},
        {"999999999999", 4294967295u, "999999999999_4294967295", "999999999999"},
        {std::string("12\0\0\0\0\0\0\0\0\0\0", 12), 6, "12_6", "12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.part);
        ASSERT_EQ(fetchAllocated(allDevicesReply({{1, c.sn, c.frameIndex, {}}})), KINECT_OK);
        const std::string name = std::string("tamsek_kinect_socket_frame_") + c.part + ".txt";
        EXPECT_EQ(files(), std::vector<std::string>{name});
        EXPECT_EQ(content(name), std::string("1\n0 ") + c.snText + " " +
                                     std::to_string(c.frameIndex) + " 1 0 0\n");
        // Each pass expects exactly one file, so the one just checked has to go.
        removeFiles();
    }
}

TEST_F(FrameDump, DevicesWithoutDecodedPointsGiveTheirHeaderAlone) {
    const std::vector<Point> head = {{1000, 0, 0, {255, 0, 0}}};
    // The first device has no payload, the second has points but 0 in its first field, and the
    // third has ten bytes that yield no points. All three still count in the name and in the file,
    // and only the fourth adds a point line.
    ASSERT_EQ(fetchData(allDevicesReply({{1, "000000000001", 1, {}},
                                         {0, "000000000002", 2, pointFrame(head, {})},
                                         {1, "000000000003", 3, Bytes(10, 0)},
                                         {1, "000000000004", 4, pointFrame(head, {})}})),
              KINECT_OK);
    const std::string name = "tamsek_kinect_socket_frame_1_12_23_34_4.txt";
    EXPECT_EQ(files(), std::vector<std::string>{name});
    EXPECT_EQ(content(name),
              "4\n"
              "0 000000000001 1 1 0 0\n"
              "1 000000000002 2 0 0 0\n"
              "2 000000000003 3 1 0 0\n"
              "3 000000000004 4 1 1 0\n"
              "1 0 0 1 0 0\n");
}

TEST_F(FrameDump, ALaterFileOfTheSameNameReplacesTheEarlier) {
    // SN 1 at frame 2 and SN 34 at frame 5 run together as SN 1 at frame 23
    // and SN 4 at frame 5 do: both give 1_234_5.
    ASSERT_EQ(fetchData(allDevicesReply({{1, "000000000001", 2, {}}, {1, "000000000034", 5, {}}})),
              KINECT_OK);
    ASSERT_EQ(fetchData(allDevicesReply({{1, "000000000001", 23, {}}, {1, "000000000004", 5, {}}})),
              KINECT_OK);
    const std::string name = "tamsek_kinect_socket_frame_1_234_5.txt";
    EXPECT_EQ(files(), std::vector<std::string>{name});
    // Only the second fetch's devices are there: the file is overwritten, not appended to.
    EXPECT_EQ(content(name), "2\n0 000000000001 23 1 0 0\n1 000000000004 5 1 0 0\n");
}

TEST_F(FrameDump, NoFileUnlessEveryDeviceArrived) {
    const DeviceBlock first{1, "000000000001", 1, pointFrame(samplePoints(2, 1), {})};
    Bytes cut = allDevicesReply({first, first});
    // Takes three bytes off the second payload, so the count, both device headers and the whole
    // first payload still arrive.
    cut.resize(cut.size() - 3);
    struct Case {
        const char* name;
        Bytes reply;
        bool closeAfter;
        std::int32_t result;
    };
    // A reply of no devices succeeds and still writes no file. In the second case the first device
    // arrives whole, and the second announces one byte more than the capacity, so its size alone
    // ends the fetch.
    const Case cases[] = {
        {"no devices", Bytes{0}, false, KINECT_OK},
        {"second payload over the capacity",
         concat({Bytes{2}, frameInfo(1, first.sn, sizeOf(first.payload), 1), first.payload,
                 frameInfo(1, "000000000002", KINECT_FRAME_CAPACITY + 1, 2)}),
         false, KINECT_ERR_FRAME_TOO_LARGE},
        // Closes the connection, so it comes last.
        {"connection closed within the second payload", cut, true, KINECT_ERR_RECV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        std::int32_t result = KINECT_OK;
        // fetchAllocated() leaves the connection open, so the cut reply needs a peer that closes
        // after sending. The answer object stays in scope until the fetch has returned.
        if (c.closeAfter) {
            PeerThread answer = answerFetch(mediator, c.reply, AfterReply::Close);
            std::uint8_t count = 0;
            result = kinect_fetch_all_devices_allocated(&count, true);
        } else {
            result = fetchAllocated(c.reply);
        }
        EXPECT_EQ(result, c.result);
        EXPECT_TRUE(files().empty());
        EXPECT_FALSE(log.contains("dump frame finished"));
    }
}

// ---- Names longer than a file name may be -----------------------------------

// count devices with 12-digit SNs and 10-digit frame indices, the last one at
// lastFrameIndex; none has a payload.
std::vector<DeviceBlock> manyDevices(unsigned count, std::uint32_t lastFrameIndex) {
    std::vector<DeviceBlock> blocks;
    for (unsigned i = 0; i < count; ++i) {
        // All indices have ten digits when lastFrameIndex does: even with 255 devices the others
        // end at 4000000253, which fits in 32 bits.
        const std::uint32_t frameIndex = i + 1 == count ? lastFrameIndex : 4000000000u + i;
        blocks.push_back({1, std::to_string(100000000000ull + i), frameIndex, {}});
    }
    return blocks;
}

// The name of the dump of blocks before any shortening.
std::string fullName(const std::vector<DeviceBlock>& blocks) {
    std::string name = "tamsek_kinect_socket_frame_";
    for (const DeviceBlock& block : blocks) {
        // Uses the SN text as it stands, which equals its number only because the SNs of
        // manyDevices() have no leading zeros.
        name += block.sn + "_" + std::to_string(block.frameIndex);
    }
    return name + ".txt";
}

// A shortened name: 255 bytes, the start of the full name, "_", 16 hex
// digits, ".txt".
testing::AssertionResult shortenedFrom(const std::string& name, const std::string& full) {
    // This tail is 1 + 16 + 4 = 21 bytes long, which leaves 255 - 21 = 234 bytes for the start of
    // the full name.
    static const std::regex tail("_[0-9a-f]{16}\\.txt$");
    if (name.size() != 255) return testing::AssertionFailure() << name.size() << " bytes: " << name;
    if (!std::regex_search(name, tail)) return testing::AssertionFailure() << "no hash: " << name;
    if (full.compare(0, 255 - 21, name, 0, 255 - 21) != 0) {
        return testing::AssertionFailure() << name << " does not start as " << full;
    }
    return testing::AssertionSuccess();
}

TEST_F(FrameDump, ManyDevicesWriteTheDumpUnderAShortenedName) {
    // Ten devices already go past the limit: 27 bytes of prefix, 10 * 23 for the devices and 4 for
    // ".txt" make 261. 255 is the largest count that fits in the std::uint8_t the fetch returns.
    for (unsigned count : {10u, 255u}) {
        SCOPED_TRACE(count);
        const std::vector<DeviceBlock> blocks = manyDevices(count, 4000000000u);
        ASSERT_EQ(fetchAllocated(allDevicesReply(blocks)), KINECT_OK);
        ASSERT_EQ(files().size(), 1u);
        const std::string name = files()[0];
        EXPECT_TRUE(shortenedFrom(name, fullName(blocks)));
        const std::string text = content(name);
        // Shortening touches the name only: the file still has the full count and, for ten
        // devices, ends with the header "9 100000000009 4000000000 1 0 0".
        EXPECT_EQ(text.substr(0, text.find('\n')), std::to_string(count));
        const std::string lastHeader =
            std::to_string(count - 1) + " " + blocks.back().sn + " 4000000000 1 0 0\n";
        EXPECT_NE(text.find(lastHeader), std::string::npos);
        EXPECT_TRUE(log.hasLine(
            "NelgraveKinectSocket::fetchAllDevices dump file name shortened to " + name));
        EXPECT_TRUE(log.hasLine("NelgraveKinectSocket::fetchAllDevices dump frame finished"));
        removeFiles();
        log.clear();
    }
}

// The two full names differ only in the last digit of the last frame index, far behind the 234
// bytes kept, so the hex digits alone must tell the files apart.
TEST_F(FrameDump, LongNamesThatDifferOnlyInTheCutPartGiveTwoFiles) {
    ASSERT_EQ(fetchAllocated(allDevicesReply(manyDevices(10, 4000000001u))), KINECT_OK);
    ASSERT_EQ(fetchAllocated(allDevicesReply(manyDevices(10, 4000000002u))), KINECT_OK);
    const std::vector<std::string> names = files();
    ASSERT_EQ(names.size(), 2u);
    // The last frame index given here does not matter: the prefix and the first nine devices fill
    // 27 + 9 * 23 = 234 bytes, exactly the part that is compared.
    EXPECT_TRUE(shortenedFrom(names[0], fullName(manyDevices(10, 0))));
    EXPECT_TRUE(shortenedFrom(names[1], fullName(manyDevices(10, 0))));
}

// 10 devices whose last frame index has 4 digits make a name of exactly 255
// bytes, which is kept; one digit more makes 256, which is shortened.
TEST_F(FrameDump, ANameOf255BytesIsKeptAndOneOf256Shortened) {
    const std::vector<DeviceBlock> fits = manyDevices(10, 1234);
    // 27 for the prefix, 9 * 23 for nine devices, 12 + 1 + 4 for the last and 4 for ".txt" make
    // 255.
    ASSERT_EQ(fullName(fits).size(), 255u);
    ASSERT_EQ(fetchAllocated(allDevicesReply(fits)), KINECT_OK);
    EXPECT_EQ(files(), std::vector<std::string>{fullName(fits)});
    EXPECT_FALSE(log.contains("shortened"));
    removeFiles();
    const std::vector<DeviceBlock> tooLong = manyDevices(10, 12345);
    ASSERT_EQ(fetchAllocated(allDevicesReply(tooLong)), KINECT_OK);
    ASSERT_EQ(files().size(), 1u);
    EXPECT_TRUE(shortenedFrom(files()[0], fullName(tooLong)));
}
