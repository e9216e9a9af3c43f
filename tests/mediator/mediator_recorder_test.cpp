// The mediator's recorder beside a device writer publishing as fast as it
// can: every frame the table counts ends up either queued for the file or
// counted as missed, a finished recording writes every frame it queued, and
// the recording holds each frame once, in order, with its own bytes.
#include "recorder/recorder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "recording_reader.h"

namespace quorlane::tools {
namespace {

using Clock = std::chrono::steady_clock;

std::string tempPath(const std::string& name) {
    return (std::filesystem::temp_directory_path() /
            ("quorlane-mediator-recorder-test-" +
             std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + name))
        .string();
}

// Publishes four-byte frames holding their index until the time is up, as a
// device's session does, in bursts with pauses about as long as the
// recorder's look at the table: a look often falls inside a burst, and the
// burst's last frame then stays the latest until the next look. A frame that
// finds no free slot is not sent.
void publishUntil(FrameTable& table, int entry, Clock::time_point end) {
    constexpr int kBurst = 200;
    std::uint32_t index = 0;
    while (Clock::now() < end) {
        for (int sent = 0; sent < kBurst; ++index) {
            KinectDeviceFrame* slot = table.slotToFill(entry, 1);
            if (slot == nullptr) continue;
            slot->frameIndex = index;
            slot->dataSize = sizeof index;
            std::memcpy(slot->frameBuffer, &index, sizeof index);
            table.publish(entry, slot);
            ++sent;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

TEST(MediatorRecorder, EveryFrameCountedIsWrittenOrMissed) {
    FrameTable table;
    const int entry = table.entryFor("000000000001");
    ASSERT_GE(entry, 0);
    table.setOnline(entry, true);
    const std::string path = tempPath("every-frame.mcap");
    RecorderCounters counters;
    {
        recording::RecordingWriter writer(path, mediatorRecordingMetadata(""));
        std::atomic<bool> stopping{false};
        std::thread recorder([&] { recordFrames(table, {}, writer, counters, stopping); });
        publishUntil(table, entry, Clock::now() + std::chrono::milliseconds(500));
        const std::uint64_t counted = table.framesReceived(entry);
        const Clock::time_point settled = Clock::now() + std::chrono::seconds(10);
        while (counters.queued.load() + counters.missed.load() < counted && Clock::now() < settled)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopping.store(true);
        recorder.join();
        EXPECT_EQ(counters.queued.load() + counters.missed.load(), counted)
            << counters.queued.load() << " queued, " << counters.missed.load() << " missed";
        EXPECT_EQ(counters.written.load(), counters.queued.load()) << "a queued frame not written";
        EXPECT_GT(counters.written.load(), 10U);
    }

    std::ifstream in = recording::openRecording(path);
    recording::RecordingReader reader(in);
    recording::RecordedFrame frame;
    std::vector<std::uint32_t> indices;
    while (reader.next(frame)) {
        std::uint32_t held = 0;
        ASSERT_EQ(frame.size, sizeof held);
        std::memcpy(&held, frame.data, sizeof held);
        EXPECT_EQ(held, frame.frameIndex) << "a frame recorded with another frame's bytes";
        if (!indices.empty()) {
            EXPECT_GT(frame.frameIndex, indices.back()) << "out of order";
        }
        indices.push_back(frame.frameIndex);
    }
    EXPECT_EQ(indices.size(), counters.written.load());
    in.close();
    std::filesystem::remove(path);
}

// A recording that holds as many cameras as channel ids allow: the frames
// of a new camera are missed, and the camera counted and logged once.
TEST(MediatorRecorder, ACameraPastTheChannelIdsIsCountedAndLogged) {
    FrameTable table;
    const int entry = table.entryFor("000000000001");
    ASSERT_GE(entry, 0);
    table.setOnline(entry, true);
    const std::string path = tempPath("channel-ids.mcap");
    RecorderCounters counters;
    {
        recording::RecordingWriter writer(path, mediatorRecordingMetadata(""));
        const std::uint8_t data[4] = {};
        for (std::size_t camera = 0; camera < recording::kMostCameras; ++camera) {
            const std::string digits = std::to_string(camera);
            writer.write(
                {"C" + std::string(11 - digits.size(), '0') + digits, 1, 0, 1, data, sizeof data});
        }
        ::testing::internal::CaptureStderr();
        std::atomic<bool> stopping{false};
        std::thread recorder([&] { recordFrames(table, {}, writer, counters, stopping); });
        publishUntil(table, entry, Clock::now() + std::chrono::milliseconds(100));
        const std::uint64_t counted = table.framesReceived(entry);
        const Clock::time_point settled = Clock::now() + std::chrono::seconds(10);
        while (counters.missed.load() < counted && Clock::now() < settled)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        stopping.store(true);
        recorder.join();
        const std::string log = ::testing::internal::GetCapturedStderr();
        // The file holds the frames written before, none of the refused camera.
        EXPECT_EQ(counters.written.load(), recording::kMostCameras);
        EXPECT_EQ(counters.queued.load(), 0U);
        EXPECT_EQ(counters.missed.load(), counted);
        EXPECT_EQ(counters.camerasRefused.load(), 1U);
        const std::string line =
            "camera 000000000001 not recorded: the recording holds 65535 cameras";
        const std::size_t first = log.find(line);
        EXPECT_NE(first, std::string::npos) << log;
        EXPECT_EQ(log.find(line, first + 1), std::string::npos) << "logged more than once";
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace quorlane::tools
