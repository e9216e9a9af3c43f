// The in-process bounds of a frame's stages: a device role's compression and
// send, the mediator's receipt and the render's decode, each without the
// others.
#include <lz4.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pipeline_harness.h"
#include "point_frame.h"  // internal: the library's own decoder, for the in-process bound
#include "quorlane.h"

namespace quorlane::bench {
namespace {

// Seconds per call of work, the fastest of a few rounds of repeated calls.
double secondsPer(const std::function<void()>& work) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const std::int64_t start = nowNs();
        constexpr int kCalls = 20;
        for (int i = 0; i < kCalls; ++i) work();
        best = std::min(best, static_cast<double>(nowNs() - start) * 1e-9 / kCalls);
    }
    return best;
}

// Wall seconds to send bytes through loopback TCP to a thread that drains
// them, per send, the fastest of a few rounds.
double loopbackSendSeconds(const std::vector<char>& bytes) {
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    const int reader = connectLoopback(port);
    const int sender = acceptClient(listenFd);
    closeFd(listenFd);
    std::thread drain([reader] {
        std::vector<std::uint8_t> sink(4 << 20);
        while (::recv(reader, sink.data(), sink.size(), 0) > 0) {
        }
        closeFd(reader);
    });
    const double seconds = secondsPer([&] { sendAll(sender, bytes.data(), bytes.size()); });
    closeFd(sender);
    drain.join();
    return seconds;
}

}  // namespace

StageTimes measureStages(bool compress) {
    struct Prepared {
        BenchFrame frame;
        std::vector<char> packed;
        int packedSize;
    };
    std::vector<Prepared> prepared;
    for (int i = 0; i < kDistinctFrames; ++i) {
        Prepared each{sceneFrame(1, static_cast<std::uint32_t>(i)),
                      std::vector<char>(KINECT_FRAME_CAPACITY), 0};
        each.packedSize = LZ4_compress_default(
            reinterpret_cast<const char*>(each.frame.payload.data()), each.packed.data(),
            static_cast<int>(each.frame.payload.size()), KINECT_FRAME_CAPACITY);
        prepared.push_back(std::move(each));
    }
    std::size_t next = 0;
    auto cycle = [&]() -> Prepared& { return prepared[next++ % prepared.size()]; };
    std::vector<char> packed(KINECT_FRAME_CAPACITY);
    std::vector<std::uint8_t> received(KINECT_FRAME_CAPACITY);
    std::vector<std::uint8_t> frameBuffer(KINECT_FRAME_CAPACITY);
    std::vector<float> vertices(6 * std::size_t{KINECT_MAX_FRAME_POINTS});
    StageTimes times{};
    times.compress = compress ? secondsPer([&] {
        const BenchFrame& frame = cycle().frame;
        LZ4_compress_default(reinterpret_cast<const char*>(frame.payload.data()), packed.data(),
                             static_cast<int>(frame.payload.size()), KINECT_FRAME_CAPACITY);
    })
                              : 0.0;
    const Prepared& first = prepared.front();
    times.deviceSend = loopbackSendSeconds(
        compress ? std::vector<char>(first.packed.begin(), first.packed.begin() + first.packedSize)
                 : std::vector<char>(first.frame.payload.begin(), first.frame.payload.end()));
    times.receipt = secondsPer([&] {
        const Prepared& each = cycle();
        std::memset(frameBuffer.data(), 0, frameBuffer.size());
        if (compress) {
            std::memcpy(received.data(), each.packed.data(),
                        static_cast<std::size_t>(each.packedSize));
            LZ4_decompress_safe(reinterpret_cast<const char*>(received.data()),
                                reinterpret_cast<char*>(frameBuffer.data()), each.packedSize,
                                KINECT_FRAME_CAPACITY);
        } else {
            std::memcpy(received.data(), each.frame.payload.data(), each.frame.payload.size());
            std::memcpy(frameBuffer.data(), received.data(), each.frame.payload.size());
        }
    });
    times.decode = secondsPer([&] {
        const BenchFrame& frame = cycle().frame;
        const std::uint32_t behindHead =
            point_frame::decodeRun(vertices.data(), frame.headNum, frame.payload.data(), 8);
        point_frame::decodeRun(vertices.data() + 6 * std::size_t{frame.headNum}, frame.bodyNum,
                               frame.payload.data(), static_cast<std::int32_t>(behindHead + 8));
    });
    return times;
}

}  // namespace quorlane::bench
