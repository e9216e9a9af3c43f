// The in-process bounds of a frame's stages: a device role's compression and
// send, the mediator's receipt and the render's decode, each without the
// others.
#include <lz4.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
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
    // Starts above any plausible time, so the first round always replaces it.
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const std::int64_t start = nowNs();
        constexpr int kCalls = 20;
        for (int i = 0; i < kCalls; ++i) work();
        // A round's mean is its nanoseconds over 20 calls: 40,000,000 ns gives 0.002 s per call.
        // Keeping the lowest of five means drops rounds that other load slowed down.
        best = std::min(best, static_cast<double>(nowNs() - start) * 1e-9 / kCalls);
    }
    return best;
}

// Wall seconds to send bytes through loopback TCP to a thread that drains
// them, per send, the fastest of a few rounds.
double loopbackSendSeconds(const std::vector<char>& bytes) {
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    // One thread can connect and then accept, because the kernel completes the handshake from the
    // listen backlog.
    const int reader = connectLoopback(port);
    const int sender = acceptClient(listenFd);
    closeFd(listenFd);
    // The peer must be reading before the timing starts: with nobody draining, a send larger than
    // the socket buffers would block for good.
    std::thread drain([reader] {
        std::vector<std::uint8_t> sink(4 << 20);
        while (::recv(reader, sink.data(), sink.size(), 0) > 0) {
        }
        closeFd(reader);
    });
    // The clock stops when sendAll returns, not when the drain has read the last byte.
    const double seconds = secondsPer([&] { sendAll(sender, bytes.data(), bytes.size()); });
    // Closing the sender makes the drain's recv return 0, which ends its loop; joining before this
    // close would wait forever.
    closeFd(sender);
    drain.join();
    return seconds;
}

double cpuClockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The send cost is per byte and receiver, the receive cost per byte taken in once.
struct LoopbackCosts {
    double sendSecondsPerByte;
    double recvSecondsPerByte;
};

// The CPU seconds per byte of a bare relay forwarding through loopback TCP:
// a forwarder process receives each device's frame-sized block from a
// feeding thread (the blocks cycled, so not in the cache) and sends it at
// once, in the cache as a relay's frame just received is, to each of
// `receivers` threads that drain it; its CPU around the receives and around
// the sends, per byte.
LoopbackCosts forwardingCosts(int receivers, int devices, std::size_t blockSize) {
    const std::size_t blocks = static_cast<std::size_t>(devices) * kDistinctFrames;
    std::vector<std::uint8_t> frames(blocks * blockSize);
    // The second term shifts the pattern by one every 4096 bytes, so neighbouring pages differ:
    // byte 0 is 0, byte 4096 is 1.
    for (std::size_t i = 0; i < frames.size(); ++i)
        frames[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    // Mapped before the fork so that the parent sees the sums the child adds up; an ordinary array
    // would be a private copy in each process. Both sums start at zero.
    const SharedObject<std::array<double, 2>> shared("the floor's results");
    std::array<double, 2>& seconds = *shared;               // receiving, sending
    // Each block costs one receive and `receivers` sends, so this keeps a burst near 1000
    // transfers: 500 blocks for 1 receiver, 200 for 4, and at least 1 for any number.
    const int count = std::max(1, 1000 / (receivers + 1));  // blocks forwarded
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    const int feeder = connectLoopback(port);
    const int forwarderIn = acceptClient(listenFd);
    std::vector<int> drains, forwarderOut;
    for (int r = 0; r < receivers; ++r) {
        drains.push_back(connectLoopback(port));
        forwarderOut.push_back(acceptClient(listenFd));
    }
    closeFd(listenFd);
    std::vector<std::uint8_t> block(blockSize);  // the forwarder's, made before the fork
    // Text still buffered would be copied into the child by the fork.
    std::cout.flush();
    // Forked before the feeding and draining threads start, since a child gets only the thread
    // that called fork.
    const pid_t pid = fork();
    if (pid == 0) {
        for (int i = 0; i < count; ++i) {
            // The thread's CPU clock stands still while recv or send blocks, so waiting for the
            // feeder or a slow drain is not charged.
            const double start = cpuClockSeconds(CLOCK_THREAD_CPUTIME_ID);
            if (!recvAll(forwarderIn, block.data(), blockSize)) _exit(1);
            // This one reading closes the receive interval and opens the send interval, so no CPU
            // between the two is lost or counted twice.
            const double received = cpuClockSeconds(CLOCK_THREAD_CPUTIME_ID);
            for (const int out : forwarderOut) sendAll(out, block.data(), blockSize);
            seconds[0] += received - start;
            seconds[1] += cpuClockSeconds(CLOCK_THREAD_CPUTIME_ID) - received;
        }
        // Leaves without running the destructors of objects copied from the parent. The exit also
        // closes the child's sockets, which is what the drains wait for.
        _exit(0);
    }
    Children forwarder;
    forwarder.add(pid);
    closeFd(forwarderIn);
    // The parent has to drop its copies: while one stays open, the child's exit does not end the
    // connection, the drains never see the end of the stream and the joins below hang.
    for (const int out : forwarderOut) closeFd(out);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {
        for (int i = 0; i < count; ++i) {
            // Wraps over the prepared blocks: with 2 devices there are 16, so i = 17 sends block 1
            // again.
            const std::size_t at = static_cast<std::size_t>(i) % blocks * blockSize;
            sendAll(feeder, frames.data() + at, blockSize);
        }
    });
    for (const int drain : drains) {
        threads.emplace_back([drain] {
            std::vector<std::uint8_t> sink(4 << 20);
            while (::recv(drain, sink.data(), sink.size(), 0) > 0) {
            }
            closeFd(drain);
        });
    }
    for (std::thread& thread : threads) thread.join();  // the drains end with the forwarder
    // Comes after the joins, when the drains have seen the child's sockets close and its sums are
    // therefore complete; ending it earlier could cut the run short.
    forwarder.end();
    closeFd(feeder);
    const double bytes = static_cast<double>(count) * static_cast<double>(blockSize);
    // The sends carried every block once per receiver, the receives only once: 200 blocks to 4
    // receivers divide the send time by 800 blocks and the receive time by 200.
    const LoopbackCosts costs{seconds[1] / (bytes * receivers), seconds[0] / bytes};
    return costs;
}

// A scene frame as a device uploads it (LZ4) and as a plain mediator holds it.
struct SceneSizes {
    double packedBytes;
    double rawBytes;
};

const SceneSizes& sceneSizes() {
    // Built on the first call and kept, so later floors reuse the sizes without compressing again.
    static const SceneSizes sizes = [] {
        const BenchFrame frame = sceneFrame(1, 0);
        std::vector<char> packed(KINECT_FRAME_CAPACITY);
        const int packedSize =
            LZ4_compress_default(reinterpret_cast<const char*>(frame.payload.data()), packed.data(),
                                 static_cast<int>(frame.payload.size()), KINECT_FRAME_CAPACITY);
        return SceneSizes{static_cast<double>(packedSize),
                          static_cast<double>(frame.payload.size())};
    }();
    return sizes;
}

// Returns 0 for no values, where min_element would give an end iterator that must not be
// dereferenced; floors without bursts thus come out as 0.
double lowestOf(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
}

}  // namespace

FloorBurst measureFloorBurst(int receivers, int devices) {
    const LoopbackCosts forwarded =
        forwardingCosts(receivers, devices, static_cast<std::size_t>(sceneSizes().packedBytes));
    // Needs the compressed mode, as decompress stays 0 in the raw one.
    const StageTimes stages = measureStages(true);
    return {forwarded.sendSecondsPerByte, forwarded.recvSecondsPerByte, stages.decompress};
}

void Floors::addBurst(int receivers, int devices) {
    mBursts.push_back(measureFloorBurst(receivers, devices));
}

FloorBurst Floors::lowest() const {
    FloorBurst parts{};
    // Each part is minimised on its own, so the result may combine the send cost of one burst with
    // the receive cost of another.
    for (double FloorBurst::*part :
         {&FloorBurst::sendSecondsPerByte, &FloorBurst::recvSecondsPerByte,
          &FloorBurst::decompressSeconds}) {
        std::vector<double> values;
        for (const FloorBurst& burst : mBursts) values.push_back(burst.*part);
        parts.*part = lowestOf(values);
    }
    return parts;
}

std::string Floors::ranges() const {
    // Seconds per byte times 1e9 is milliseconds per 10^6 bytes: 2.5e-10 prints as 0.250.
    auto range = [this](double FloorBurst::*part, double scale) {
        double low = 1e9, high = 0;
        for (const FloorBurst& burst : mBursts) {
            low = std::min(low, burst.*part * scale);
            high = std::max(high, burst.*part * scale);
        }
        char text[48];
        std::snprintf(text, sizeof text, "%.3f-%.3f", low, high);
        return std::string(text);
    };
    return std::to_string(mBursts.size()) + " bursts: send " +
           range(&FloorBurst::sendSecondsPerByte, 1e9) + " ms/MB, recv " +
           range(&FloorBurst::recvSecondsPerByte, 1e9) + " ms/MB, decompress " +
           range(&FloorBurst::decompressSeconds, 1e3) + " ms/frame";
}

// The result is CPU seconds per second. With 1e6 packed bytes, 2e-10 s/B to receive and 4e-10 to
// send, 60 frames in and 120 out cost 0.012 + 0.048 = 0.06.
double Floors::forwarding(double receivedPerSecond, double forwardedPerSecond) const {
    const FloorBurst parts = lowest();
    return sceneSizes().packedBytes * (receivedPerSecond * parts.recvSecondsPerByte +
                                       forwardedPerSecond * parts.sendSecondsPerByte);
}

// Incoming frames are charged at their packed size plus decompression, replies at the raw size.
double Floors::protocol(double framesPerSecond, double replyFramesPerSecond) const {
    const FloorBurst parts = lowest();
    return framesPerSecond *
               (sceneSizes().packedBytes * parts.recvSecondsPerByte + parts.decompressSeconds) +
           replyFramesPerSecond * sceneSizes().rawBytes * parts.sendSecondsPerByte;
}

StageTimes measureStages(bool compress) {
    // packed keeps its full capacity; only its first packedSize bytes are the LZ4 block.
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
    // The counter is shared by the stages, so each carries on where the previous one stopped; the
    // 100 calls of a stage go round the 8 frames about twelve times.
    auto cycle = [&]() -> Prepared& { return prepared[next++ % prepared.size()]; };
    // The output buffers are allocated out here so that no stage's time includes an allocation.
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
    // Copies the payload at its exact length; this stage sends the first frame each time instead
    // of cycling.
    times.deviceSend = loopbackSendSeconds(
        compress ? std::vector<char>(first.packed.begin(), first.packed.begin() + first.packedSize)
                 : std::vector<char>(first.frame.payload.begin(), first.frame.payload.end()));
    times.receipt = secondsPer([&] {
        const Prepared& each = cycle();
        // Clears the whole capacity, not just the frame's length, so this cost is the same for a
        // small frame.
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
    times.decompress = compress ? secondsPer([&] {
        const Prepared& each = cycle();
        std::memset(frameBuffer.data(), 0, frameBuffer.size());
        LZ4_decompress_safe(each.packed.data(), reinterpret_cast<char*>(frameBuffer.data()),
                            each.packedSize, KINECT_FRAME_CAPACITY);
    })
                                : 0.0;
    // Decodes the uncompressed payload in both modes.
    times.decode = secondsPer([&] {
        const BenchFrame& frame = cycle().frame;
        const std::uint32_t behindHead =
            point_frame::decodeRun(vertices.data(), frame.headNum, frame.payload.data(), 8);
        // The body's start comes from the head call's result, so the head must be decoded first. A
        // point takes six floats: after 100 head points the body is written from float 600, and
        // both runs together must fit KINECT_MAX_FRAME_POINTS.
        point_frame::decodeRun(vertices.data() + 6 * std::size_t{frame.headNum}, frame.bodyNum,
                               frame.payload.data(), static_cast<std::int32_t>(behindHead + 8));
    });
    return times;
}

}  // namespace quorlane::bench
