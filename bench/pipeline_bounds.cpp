// The in-process bounds of a frame's stages: a device role's compression and
// send, the mediator's receipt and the render's decode, each without the
// others.
#include <lz4.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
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

double cpuClockSeconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

struct LoopbackCosts {
    double sendSecondsPerByte;
    double recvSecondsPerByte;
};

// CPU seconds per byte that the kernel spends sending through loopback TCP
// the way a relay does: `senders` processes (one per receiver), each sending
// `devices` different frame-sized blocks in turn to a thread per sender that
// drains it. Each device has kDistinctFrames blocks in shared memory and the
// sends cycle through them, so that what is sent is not in the cache. The
// loopback delivery runs on the sending side, so the senders' CPU holds both
// TCP halves; the drains' CPU is the receiver's copy out of the socket.
LoopbackCosts loopbackCosts(int senders, int devices, std::size_t blockSize) {
    const std::size_t blocks = static_cast<std::size_t>(devices) * kDistinctFrames;
    const std::size_t framesBytes = blocks * blockSize;
    const std::size_t mapped = framesBytes + sizeof(double) * kMaxRenders;
    void* memory = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("cannot map the floor's frames");
    auto* frames = static_cast<std::uint8_t*>(memory);
    for (std::size_t i = 0; i < framesBytes; ++i)
        frames[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    auto* cpu = reinterpret_cast<double*>(frames + framesBytes);
    // About 1000 blocks in all, whole rounds per sender.
    const int rounds = std::max(1, 1000 / (senders * devices));
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    std::vector<int> readers;
    Children children;
    for (int r = 0; r < senders; ++r) {
        readers.push_back(connectLoopback(port));
        const int sender = acceptClient(listenFd);
        std::cout.flush();
        const pid_t pid = fork();
        if (pid == 0) {
            const double start = cpuClockSeconds(CLOCK_PROCESS_CPUTIME_ID);
            for (int round = 0; round < rounds; ++round) {
                for (int d = 0; d < devices; ++d) {
                    const std::size_t block = static_cast<std::size_t>(d) * kDistinctFrames +
                                              static_cast<std::size_t>(round % kDistinctFrames);
                    sendAll(sender, frames + block * blockSize, blockSize);
                }
            }
            cpu[r] = cpuClockSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;
            _exit(0);
        }
        closeFd(sender);
        children.add(pid);
    }
    closeFd(listenFd);
    std::vector<double> drainCpu(readers.size());
    std::vector<std::thread> drains;
    for (std::size_t r = 0; r < readers.size(); ++r) {
        drains.emplace_back([reader = readers[r], &seconds = drainCpu[r]] {
            std::vector<std::uint8_t> sink(4 << 20);
            const double start = cpuClockSeconds(CLOCK_THREAD_CPUTIME_ID);
            while (::recv(reader, sink.data(), sink.size(), 0) > 0) {
            }
            seconds = cpuClockSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
            closeFd(reader);
        });
    }
    for (std::thread& drain : drains) drain.join();  // each ends when its sender exits
    children.end();
    double sendSeconds = 0;
    for (int r = 0; r < senders; ++r) sendSeconds += cpu[r];
    double recvSeconds = 0;
    for (const double seconds : drainCpu) recvSeconds += seconds;
    munmap(memory, mapped);
    const double bytes =
        static_cast<double>(senders) * rounds * devices * static_cast<double>(blockSize);
    return {sendSeconds / bytes, recvSeconds / bytes};
}

// A scene frame as a device uploads it (LZ4) and as a spec mediator holds it.
struct SceneSizes {
    double packedBytes;
    double rawBytes;
};

const SceneSizes& sceneSizes() {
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

double medianOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[values.size() / 2];
}

}  // namespace

FloorBurst measureFloorBurst(int receivers, int devices) {
    const LoopbackCosts loopback =
        loopbackCosts(receivers, devices, static_cast<std::size_t>(sceneSizes().packedBytes));
    const StageTimes stages = measureStages(true);
    return {loopback.sendSecondsPerByte, loopback.recvSecondsPerByte, stages.decompress};
}

void Floors::addBurst(int receivers, int devices) {
    mBursts.push_back(measureFloorBurst(receivers, devices));
}

FloorBurst Floors::median() const {
    std::vector<double> send, recv, decompress;
    for (const FloorBurst& burst : mBursts) {
        send.push_back(burst.sendSecondsPerByte);
        recv.push_back(burst.recvSecondsPerByte);
        decompress.push_back(burst.decompressSeconds);
    }
    return {medianOf(send), medianOf(recv), medianOf(decompress)};
}

std::string Floors::ranges() const {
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

double Floors::forwarding(double receivedPerSecond, double forwardedPerSecond) const {
    const FloorBurst parts = median();
    return sceneSizes().packedBytes * (receivedPerSecond * parts.recvSecondsPerByte +
                                       forwardedPerSecond * parts.sendSecondsPerByte);
}

double Floors::protocol(double framesPerSecond, double replyFramesPerSecond) const {
    const FloorBurst parts = median();
    return framesPerSecond *
               (sceneSizes().packedBytes * parts.recvSecondsPerByte + parts.decompressSeconds) +
           replyFramesPerSecond * sceneSizes().rawBytes * parts.sendSecondsPerByte;
}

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
    times.decompress = compress ? secondsPer([&] {
        const Prepared& each = cycle();
        std::memset(frameBuffer.data(), 0, frameBuffer.size());
        LZ4_decompress_safe(each.packed.data(), reinterpret_cast<char*>(frameBuffer.data()),
                            each.packedSize, KINECT_FRAME_CAPACITY);
    })
                                : 0.0;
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
