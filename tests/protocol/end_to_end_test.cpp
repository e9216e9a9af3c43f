// Frames end to end: a device, a mediator and a render client, each a process
// of its own built on the library, carry LZ4-compressed and raw frames. The
// mediator checks every frame byte for byte; the render client checks the
// bits of every decoded float.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iostream>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

const std::string kSn = "000000004321";
constexpr std::uint8_t kDataType = 1;

// One frame with the points it was built from. The uploads are made before any fork, so every
// process holds the same copy and can check against it without exchanging anything more.
struct Upload {
    std::vector<Point> head;
    std::vector<Point> body;
    Bytes frame;
    std::uint32_t frameIndex;
    // 1 asks for LZ4, 0 for a raw frame.
    std::uint8_t method;
};

Upload makeUpload(std::vector<Point> head, std::vector<Point> body, std::uint32_t frameIndex,
                  std::uint8_t method) {
    Upload upload{std::move(head), std::move(body), {}, frameIndex, method};
    // Built from the members, because the parameters have been moved from by now.
    upload.frame = pointFrame(upload.head, upload.body, 0.25f);
    return upload;
}

// A flat grid of points in few colours, as a depth camera sees a wall: it
// compresses well.
std::vector<Point> wall(std::size_t n) {
    std::vector<Point> points(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto column = static_cast<std::int16_t>(i % 64);
        const auto row = static_cast<std::int16_t>(i / 64);
        // Point 8192, for example, is column 0 of row 128 and becomes {0, 640, 2000} with colour
        // {200, 180, 128}. The last colour byte is either 0 or 128 and changes every 128 rows.
        points[i] = {static_cast<std::int16_t>(column * 5),
                     static_cast<std::int16_t>(row * 5),
                     2000,
                     {200, 180, static_cast<std::uint8_t>(row & 0x80)}};
    }
    return points;
}

// Where a child process stopped, as its exit status.
enum ChildStep : int {
    kDone = 0,
    kInit = 10,
    kAccept = 11,
    // From here on the frame's index is added to the step: 21 means that receiving the second
    // frame failed. The gaps of ten keep the steps apart for up to ten frames.
    kReceive = 20,
    kFrameBytes = 30,
    kCommand = 40,
    kReply = 50,
    kUpload = 60,
};

int runMediator(int portPipe, const std::vector<Upload>& uploads) {
    KinectSocketHandle listenSocket = 0;
    // Port 0 lets the system pick a free port. It is read back and sent through the pipe, since
    // the other two processes cannot connect without it.
    if (kinect_init_mediator(&listenSocket, 0) != KINECT_OK) return kInit;
    const std::uint16_t port = quorlane::platform::localPort(listenSocket);
    if (write(portPipe, &port, sizeof port) != sizeof port) return kInit;
    RawPeer device;
    RawPeer render;
    // The device and the render client connect from separate processes in either order, so the
    // client type decides which socket is which.
    for (int i = 0; i < 2; ++i) {
        KinectSocketHandle socket = 0;
        std::uint8_t clientType = 0, dataType = 0;
        char sn[KINECT_SN_LENGTH];
        std::uint64_t key = 0;
        if (kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key) !=
            KINECT_OK) {
            return kAccept;
        }
        (clientType == KINECT_CLIENT_DEVICE ? device : render) = RawPeer(socket);
    }
    // Two clients of the same type would leave one of the peers empty.
    if (!device.valid() || !render.valid()) return kAccept;
    DeviceRecord record(kDataType, kSn);
    for (std::size_t k = 0; k < uploads.size(); ++k) {
        const int step = static_cast<int>(k);
        // The frame is taken in before the render's command is read, so the reply to fetch k
        // always carries upload k, even if the device has sent further frames by then.
        if (kinect_recv_frame_data(record.get(), device.handle()) != KINECT_OK)
            return kReceive + step;
        if (record.frame() != uploads[k].frame) return kFrameBytes + step;
        std::uint8_t cmd = 0;
        if (kinect_parse_render_cmd(&cmd, render.handle()) != KINECT_OK ||
            cmd != KINECT_CMD_FETCH_ALL_DEVICES) {
            return kCommand + step;
        }
        if (kinect_send_all_devices_data(render.handle(), 1, record.get()) != KINECT_OK) {
            return kReply + step;
        }
    }
    kinect_disconnect();
    return kDone;
}

int runDevice(std::uint16_t port, const std::vector<Upload>& uploads) {
    if (kinect_init_device("127.0.0.1", port, kSn.c_str(), kDataType) != KINECT_OK) return kInit;
    for (std::size_t k = 0; k < uploads.size(); ++k) {
        const Upload& u = uploads[k];
        if (kinect_send_frame_data(u.frame.data(), sizeOf(u.frame), u.frameIndex, u.method) !=
            KINECT_OK) {
            return kUpload + static_cast<int>(k);
        }
    }
    kinect_disconnect();
    return kDone;
}

}  // namespace

class ThreeProcesses : public testing::Test {
protected:
    void TearDown() override {
        // The test process is itself the render client. Children still listed here were not reaped
        // by finish(), as after a failed assertion, and might wait forever for a peer, so they are
        // killed and then reaped.
        kinect_disconnect();
        for (pid_t child : children) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
    }

    pid_t spawn(const std::function<int()>& body) {
        const pid_t child = fork();
        if (child == 0) {
            // The child runs only body and never returns into the test framework, which would
            // otherwise go on running tests in two processes.
            const int status = body();
            // _exit skips the flush that exit would do; the child's log stays.
            std::cout.flush();
            std::fflush(stdout);
            _exit(status);
        }
        // A failed fork gives -1, which must stay out of the list: kill(-1) in TearDown would
        // signal every process it is allowed to.
        if (child > 0) children.push_back(child);
        return child;
    }
    // The child's exit status; 128 + the signal when one ended it.
    int finish(pid_t child) {
        int status = 0;
        waitpid(child, &status, 0);
        // A reaped pid may be given to another process, so it leaves the list before TearDown
        // could signal it. The child must come from spawn() and be finished only once, or find()
        // returns end() and erase is invalid.
        children.erase(std::find(children.begin(), children.end(), child));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::vector<pid_t> children;
};

TEST_F(ThreeProcesses, FramesTravelFromDeviceToRender) {
    const std::vector<Upload> uploads = {
        makeUpload(wall(20000), wall(5000), 100, 1),
        makeUpload(samplePoints(1500, 1), samplePoints(700, 2), 101, 0),
        // Random points do not compress: LZ4 cannot fit them into the
        // capacity and the frame goes out raw.
        makeUpload(samplePoints(KINECT_MAX_FRAME_POINTS, 3), {}, 102, 1),
    };
    // These two checks make sure that the first upload really compresses and the last really does
    // not fit, so that both paths are taken.
    ASSERT_LT(lz4Compress(uploads[0].frame).size(), uploads[0].frame.size() / 2);
    ASSERT_GT(lz4Compress(uploads[2].frame).size(), KINECT_FRAME_CAPACITY);

    int portPipe[2];
    ASSERT_EQ(pipe(portPipe), 0);
    const pid_t mediator = spawn([&] { return runMediator(portPipe[1], uploads); });
    ASSERT_GT(mediator, 0);
    std::uint16_t port = 0;
    // Blocks until the mediator has set up its socket and written the port, so neither client can
    // connect too early.
    ASSERT_EQ(read(portPipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    close(portPipe[0]);
    close(portPipe[1]);
    // Forked only after the port has been read, because the child sees the value as it was at the
    // fork.
    const pid_t device = spawn([&] { return runDevice(port, uploads); });
    ASSERT_GT(device, 0);

    ASSERT_EQ(kinect_init_render("127.0.0.1", port), KINECT_OK);
    // Six floats a point, with room for the largest frame; head and body vertices are written to
    // this one array.
    std::vector<float> vertices(6 * std::size_t{KINECT_MAX_FRAME_POINTS});
    for (const Upload& u : uploads) {
        SCOPED_TRACE(u.frameIndex);
        std::uint8_t count = 0;
        // Each fetch sends one command, which the mediator answers with its next frame. The
        // device's data must be taken before the next round, as it follows on the same connection.
        ASSERT_EQ(kinect_fetch_all_devices_allocated(&count, false), KINECT_OK);
        ASSERT_EQ(count, 1);
        char sn[KINECT_SN_LENGTH];
        std::uint8_t dataType = 0;
        std::uint32_t frameIndex = 0, head = 0, body = 0, triangles = 0;
        ASSERT_EQ(kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &head,
                                                    vertices.data(), &body, &triangles, nullptr, 0),
                  KINECT_OK);
        // The SN comes without a terminating zero, so the length is given.
        EXPECT_EQ(std::string(sn, KINECT_SN_LENGTH), kSn);
        EXPECT_EQ(dataType, kDataType);
        EXPECT_EQ(frameIndex, u.frameIndex);
        EXPECT_EQ(head, u.head.size());
        EXPECT_EQ(body, u.body.size());
        EXPECT_TRUE(sameBits(vertices.data(), expectedVertices(u.head, u.body)));
    }
    // On a mismatch the status names the step and frame where the child stopped.
    EXPECT_EQ(finish(device), kDone);
    EXPECT_EQ(finish(mediator), kDone);
}
