// What the recording tests share: a file of the running test's own, the
// frames a test writes, and the check that a recording gives them back.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mcap_bytes.h"
#include "recording_reader.h"

namespace quorlane::recording::test {

// A file of the running test's own: CTest runs the tests side by side.
inline std::string tempPath(const std::string& name) {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    const ::testing::TestInfo& info = *unit.current_test_info();
    return (std::filesystem::temp_directory_path() /
            ("quorlane-recording-test-" + std::to_string(unit.random_seed()) + "-" +
             info.test_suite_name() + "-" + info.name() + "-" + name))
        .string();
}

// A frame as a test wrote it.
struct Sent {
    std::string sn;
    std::uint8_t dataType;
    std::uint32_t index;
    std::uint64_t logTime;
    Bytes data;
};

// Every frame the reader gives, in order.
inline std::vector<Sent> readAll(RecordingReader& reader) {
    std::vector<Sent> frames;
    RecordedFrame frame;
    while (reader.next(frame))
        frames.push_back({frame.sn, frame.dataType, frame.frameIndex, frame.logTimeNs,
                          Bytes(frame.data, frame.data + frame.size)});
    return frames;
}

// got holds want's frames, field for field.
inline void expectSame(const std::vector<Sent>& got, const std::vector<Sent>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].sn, want[i].sn) << i;
        EXPECT_EQ(got[i].dataType, want[i].dataType) << i;
        EXPECT_EQ(got[i].index, want[i].index) << i;
        EXPECT_EQ(got[i].logTime, want[i].logTime) << i;
        EXPECT_EQ(got[i].data, want[i].data) << i;
    }
}

}  // namespace quorlane::recording::test
