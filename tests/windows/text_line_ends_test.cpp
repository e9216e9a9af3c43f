// The frame dump and the log file are text files: on Windows every line ends
// with CR LF.
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "kinect_socket.h"
#include "log_capture.h"
#include "loopback.h"
#include "quorlane.h"
#include "temp_dir.h"

namespace {

using namespace quorlane::test;
namespace fs = std::filesystem;

void appendPoint(Bytes& bytes, std::int16_t x, std::int16_t y, std::int16_t z, std::uint8_t r,
                 std::uint8_t g, std::uint8_t b) {
    for (std::int16_t value : {x, y, z}) {
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(static_cast<std::uint16_t>(value) >> 8));
    }
    bytes.insert(bytes.end(), {r, g, b});
}

// One device block of the all-devices reply: the 21-byte info block
// (data type, SN, payload size, frame index) and a payload of two head
// points and one body point.
Bytes deviceBlock(const std::string& sn, std::uint32_t frameIndex, std::int16_t x) {
    Bytes payload;
    appendU32(payload, 2);
    appendU32(payload, 0);
    appendPoint(payload, x, -250, 1, 255, 0, 51);
    appendPoint(payload, 0, 0, 0, 0, 0, 0);
    appendU32(payload, 1);
    appendU32(payload, 0);
    appendPoint(payload, -32768, 32767, 100, 3, 128, 255);
    Bytes block{1};
    appendText(block, sn, 12);
    appendU32(block, static_cast<std::uint32_t>(payload.size()));
    appendU32(block, frameIndex);
    block.insert(block.end(), payload.begin(), payload.end());
    return block;
}

std::string readBinary(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(TextLineEnds, EveryLineOfTheDumpEndsWithCarriageReturnLineFeed) {
    CurrentTempDir directory;
    RawListener listener;
    ASSERT_NE(listener.port(), 0);
    LogCapture log;
    ASSERT_EQ(kinect_init_render("127.0.0.1", listener.port()), KINECT_OK);
    RawPeer mediator = listener.accept();
    ASSERT_EQ(mediator.receive(14).size(), 14u);
    // The reply waits in the socket until the fetch reads it.
    Bytes reply{2};
    for (const Bytes& block :
         {deviceBlock("000000001234", 7, 1500), deviceBlock("000000005678", 9, -1)}) {
        reply.insert(reply.end(), block.begin(), block.end());
    }
    ASSERT_TRUE(mediator.send(reply));

    std::uint8_t deviceNum = 0;
    KinectDecodedFrame* frames = nullptr;
    ASSERT_EQ(kinect_fetch_all_devices_data(&deviceNum, &frames, true), KINECT_OK);
    EXPECT_EQ(deviceNum, 2);
    EXPECT_EQ(mediator.receive(1), Bytes{KINECT_CMD_FETCH_ALL_DEVICES});
    kinect_free_devices_data(frames);
    EXPECT_EQ(kinect_disconnect(), KINECT_OK);

    const std::string dump = readBinary("tamsek_kinect_socket_frame_1234_75678_9.txt");
    const std::string expected =
        "2\r\n"
        "0 000000001234 7 1 2 1\r\n"
        "1.5 -0.25 0.001 1 0 0.2\r\n"
        "0 0 0 0 0 0\r\n"
        "-32.768 32.767 0.1 0.0117647 0.501961 1\r\n"
        "1 000000005678 9 1 2 1\r\n"
        "-0.001 -0.25 0.001 1 0 0.2\r\n"
        "0 0 0 0 0 0\r\n"
        "-32.768 32.767 0.1 0.0117647 0.501961 1\r\n";
    EXPECT_EQ(dump, expected);
}

// The one entry of the current directory.
fs::path onlyEntry() {
    fs::path found;
    int count = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(fs::current_path())) {
        found = entry.path();
        ++count;
    }
    return count == 1 ? found : fs::path();
}

TEST(TextLineEnds, EveryLineOfTheLogFileEndsWithCarriageReturnLineFeed) {
    CurrentTempDir directory;
    fs::path logFile;
    {
        LogCapture console;
        quorlane::KinectSocket server(nullptr, 0);
        ASSERT_EQ(server.getErrorCode(), KINECT_OK);
        ASSERT_EQ(server.logToFile("log_"), KINECT_OK);
        std::cout << "host program line\n";
        logFile = onlyEntry();
        ASSERT_FALSE(logFile.empty());
        // The file is shared: another reader may open it while it is written.
        std::ifstream reader(logFile);
        EXPECT_TRUE(reader.is_open());
    }
    EXPECT_EQ(readBinary(logFile),
              "BaseApp::logToFile done\r\n"
              "host program line\r\n"
              "KinectSocket::~KinectSocket start mErrorCode=0\r\n"
              "KinectSocket::~KinectSocket done\r\n");
}

}  // namespace
