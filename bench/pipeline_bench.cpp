// Device -> mediator -> render over loopback, each role a separate process
// that uses only the public API, with the library's log silenced.
//   quorlane-bench-pipeline e2e    one and four devices, LZ4 and raw, sending
//                                  and fetching as fast as they can: frames/s
//                                  delivered beside the pipeline bound, and
//                                  the latency from kinect_send_frame_data to
//                                  the frame decoded on the render side
//   quorlane-bench-pipeline scale  16 devices at 30 fps, 4 renders fetching at
//                                  30 fps for 20 s: the mediator's CPU time per
//                                  second and the frames it delivered
// The roles share send times through shared memory, indexed by frame index,
// on CLOCK_MONOTONIC, which is system-wide.
#include <lz4.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <malloc.h>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "point_frame.h"
#include "quorlane.h"

namespace quorlane::bench {
namespace {

constexpr int kMaxDevices = 16;
constexpr int kMaxRenders = 4;
constexpr std::uint32_t kSlots = 1 << 14;  // send times kept per device
constexpr std::size_t kMaxSamples = 1 << 16;
constexpr int kDistinctFrames = 8;  // scene frames a device cycles through

std::int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

struct RenderResult {
    std::atomic<std::int64_t> delivered;  // new frames seen inside the window
    std::atomic<std::int64_t> fetches;
    std::int64_t sampleCount;
    std::int64_t latencyNs[kMaxSamples];
};

// Lives in memory shared by every role process.
struct Shared {
    std::atomic<int> port;
    std::atomic<int> clients;          // hellos the mediator has read
    std::atomic<bool> measuring;       // inside the measured window
    std::atomic<bool> stopClients;     // devices and renders end
    std::atomic<bool> stopMediator;
    std::atomic<std::int64_t> sendNs[kMaxDevices][kSlots];
    std::atomic<std::int64_t> sent[kMaxDevices];
    RenderResult renders[kMaxRenders];
};

struct Run {
    int devices;
    int renders;
    bool compress;
    double deviceFps;  // 0: as fast as possible
    double renderFps;
    double seconds;
    double warmupSeconds;
};

std::string deviceSn(int device) { return std::to_string(100000000000LL + device); }

// Sleeps until the next tick of a fixed rate; no sleep for rate 0.
class Pacer {
public:
    explicit Pacer(double fps) : mPeriod(fps > 0 ? static_cast<std::int64_t>(1e9 / fps) : 0) {}
    void wait() {
        if (mPeriod == 0) return;
        mNext = mNext == 0 ? nowNs() + mPeriod : mNext + mPeriod;
        const std::int64_t left = mNext - nowNs();
        if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }

private:
    std::int64_t mPeriod;
    std::int64_t mNext = 0;
};

void waitForPort(const Shared& shared) {
    while (shared.port.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

int deviceRole(Shared& shared, const Run& run, int device) {
    std::vector<BenchFrame> frames;
    for (int i = 0; i < kDistinctFrames; ++i) {
        frames.push_back(sceneFrame(static_cast<std::uint32_t>(1 + device), static_cast<std::uint32_t>(i)));
    }
    waitForPort(shared);
    if (kinect_init_device("127.0.0.1", shared.port.load(), deviceSn(device).c_str(), 1) != 0) {
        return 1;
    }
    Pacer pacer(run.deviceFps);
    for (std::uint32_t index = 0; !shared.stopClients.load(); ++index) {
        pacer.wait();
        const BenchFrame& frame = frames[index % kDistinctFrames];
        shared.sendNs[device][index % kSlots].store(nowNs());
        if (kinect_send_frame_data(frame.payload.data(), static_cast<std::uint32_t>(frame.payload.size()),
                                   index, run.compress ? 1 : 0) != 0) {
            break;
        }
        shared.sent[device].fetch_add(1);
    }
    kinect_disconnect();
    return 0;
}

int renderRole(Shared& shared, const Run& run, int render) {
    // A render program fetching many frames of megabytes keeps its freed heap
    // instead of handing it back and faulting it in again on every fetch.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    waitForPort(shared);
    if (kinect_init_render("127.0.0.1", shared.port.load()) != 0) return 1;
    RenderResult& result = shared.renders[render];
    std::vector<float> vertices(6 * std::size_t{KINECT_MAX_FRAME_POINTS});
    std::vector<std::int64_t> lastIndex(kMaxDevices, -1);
    Pacer pacer(run.renderFps);
    while (!shared.stopClients.load()) {
        pacer.wait();
        std::uint8_t deviceNum = 0;
        if (kinect_fetch_all_devices_allocated(&deviceNum, false) != 0) break;
        const std::int64_t decodedAt = nowNs();
        const bool measuring = shared.measuring.load();
        if (measuring) result.fetches.fetch_add(1);
        for (int i = 0; i < deviceNum; ++i) {
            char sn[KINECT_SN_LENGTH + 1] = {};
            std::uint8_t dataType = 0;
            std::uint32_t frameIndex = 0, vertexNum = 0, secondaryNum = 0, trianglesNum = 0;
            if (kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &vertexNum,
                                                  vertices.data(), &secondaryNum, &trianglesNum,
                                                  nullptr, i) != 0) {
                continue;
            }
            // A record without a frame yet comes with zero counts and no SN.
            if (vertexNum + secondaryNum == 0) continue;
            const int device = static_cast<int>(std::strtoll(sn, nullptr, 10) - 100000000000LL);
            if (device < 0 || device >= kMaxDevices) continue;
            if (frameIndex <= lastIndex[device] && lastIndex[device] >= 0) continue;
            lastIndex[device] = frameIndex;
            if (!measuring) continue;
            result.delivered.fetch_add(1);
            if (result.sampleCount < static_cast<std::int64_t>(kMaxSamples)) {
                result.latencyNs[result.sampleCount++] =
                    decodedAt - shared.sendNs[device][frameIndex % kSlots].load();
            }
        }
    }
    kinect_disconnect();
    return 0;
}

// The mediator: one thread, poll over the listening socket and every client;
// each device's latest frame in its record, command 1 answered with all
// records.
int mediatorRole(Shared& shared) {
    KinectSocketHandle listenSocket = KINECT_INVALID_SOCKET;
    if (kinect_init_mediator(&listenSocket, 0) != 0) return 1;
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    getsockname(static_cast<int>(listenSocket), reinterpret_cast<sockaddr*>(&local), &length);
    std::vector<KinectDeviceFrame> records;
    std::vector<std::vector<std::uint8_t>> buffers;
    records.reserve(kMaxDevices);
    buffers.reserve(kMaxDevices);
    struct Client {
        KinectSocketHandle socket;
        int record;                   // -1 for a render client
        bool waiting = false;         // a render client's fetch not answered yet
        std::int64_t servedVersion = -1;
    };
    std::vector<Client> clients;
    std::int64_t version = 0;  // frames received so far
    auto drop = [](Client& client) {
        close(static_cast<int>(client.socket));
        client.socket = KINECT_INVALID_SOCKET;
    };
    shared.port.store(ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port));
    while (!shared.stopMediator.load()) {
        std::vector<pollfd> fds{{static_cast<int>(listenSocket), POLLIN, 0}};
        for (const Client& client : clients) {
            fds.push_back({static_cast<int>(client.socket),
                           static_cast<short>(client.waiting ? 0 : POLLIN), 0});
        }
        poll(fds.data(), fds.size(), 20);
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].revents == 0) continue;
            Client& client = clients[i - 1];
            std::int32_t result = 0;
            if (client.record >= 0) {
                result = kinect_recv_frame_data(&records[client.record], client.socket);
                if (result == 0) ++version;
            } else {
                std::uint8_t cmd = 0;
                result = kinect_parse_render_cmd(&cmd, client.socket);
                client.waiting = result == 0 && cmd == KINECT_CMD_FETCH_ALL_DEVICES;
            }
            if (result == 2 || result == 1) drop(client);
        }
        // A fetch is answered once a frame has arrived since this client's
        // last answer, so that no reply repeats frames it already has.
        for (Client& client : clients) {
            if (client.socket == KINECT_INVALID_SOCKET || !client.waiting ||
                client.servedVersion == version) {
                continue;
            }
            client.waiting = false;
            client.servedVersion = version;
            if (kinect_send_all_devices_data(client.socket, static_cast<std::uint8_t>(records.size()),
                                             records.data()) != 0) {
                drop(client);
            }
        }
        clients.erase(std::remove_if(clients.begin(), clients.end(),
                                     [](const Client& c) { return c.socket == KINECT_INVALID_SOCKET; }),
                      clients.end());
        if (fds[0].revents != 0) {
            KinectSocketHandle socket = KINECT_INVALID_SOCKET;
            std::uint8_t type = 0, dataType = 0;
            char sn[KINECT_SN_LENGTH] = {};
            std::uint64_t key = 0;
            if (kinect_accept_and_recv_client_info(&socket, &type, &dataType, sn, &key) != 0) continue;
            int record = -1;
            if (type == KINECT_CLIENT_DEVICE && records.size() < kMaxDevices) {
                record = static_cast<int>(records.size());
                buffers.emplace_back(KINECT_FRAME_CAPACITY);
                KinectDeviceFrame frame{};
                frame.dataType = dataType;
                std::memcpy(frame.deviceSN, sn, KINECT_SN_LENGTH);
                frame.frameBuffer = buffers.back().data();
                records.push_back(frame);
            }
            if (record < 0) {
                // A reply to a render client is megabytes: a large send buffer
                // lets it leave while the render client is still decoding.
                int size = 4 << 20;
                setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
            }
            clients.push_back({socket, record});
            shared.clients.fetch_add(1);
        }
    }
    for (const Client& client : clients) close(static_cast<int>(client.socket));
    kinect_disconnect();
    return 0;
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14 || i == 15) ticks += std::stod(field);
    }
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

pid_t spawn(const std::function<int()>& role) {
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
        SilencedLog log;
        _exit(role());
    }
    return pid;
}

struct Outcome {
    double windowSeconds;
    double mediatorCpuPerSecond;
    std::int64_t delivered;  // over all renders
    std::int64_t fetches;
    std::int64_t sent;
    std::vector<std::int64_t> latencies;
};

Outcome runPipeline(const Run& run) {
    void* memory = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* shared = new (memory) Shared();
    const pid_t mediator = spawn([&] { return mediatorRole(*shared); });
    std::vector<pid_t> devices;
    std::vector<pid_t> renders;
    for (int d = 0; d < run.devices; ++d) devices.push_back(spawn([&, d] { return deviceRole(*shared, run, d); }));
    for (int r = 0; r < run.renders; ++r) renders.push_back(spawn([&, r] { return renderRole(*shared, run, r); }));
    while (shared->clients.load() < run.devices + run.renders) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(run.warmupSeconds));
    std::int64_t sentBefore = 0;
    for (int d = 0; d < run.devices; ++d) sentBefore += shared->sent[d].load();
    const double cpuBefore = cpuSeconds(mediator);
    const std::int64_t start = nowNs();
    shared->measuring.store(true);
    std::this_thread::sleep_for(std::chrono::duration<double>(run.seconds));
    shared->measuring.store(false);
    Outcome outcome{};
    outcome.windowSeconds = static_cast<double>(nowNs() - start) * 1e-9;
    outcome.mediatorCpuPerSecond = (cpuSeconds(mediator) - cpuBefore) / outcome.windowSeconds;
    for (int d = 0; d < run.devices; ++d) outcome.sent += shared->sent[d].load();
    outcome.sent -= sentBefore;
    // Devices first; a render client may be waiting for a new frame, so the
    // mediator ends next, and closing its sockets ends the render clients.
    shared->stopClients.store(true);
    for (pid_t pid : devices) waitpid(pid, nullptr, 0);
    shared->stopMediator.store(true);
    waitpid(mediator, nullptr, 0);
    for (pid_t pid : renders) waitpid(pid, nullptr, 0);
    for (int r = 0; r < run.renders; ++r) {
        const RenderResult& result = shared->renders[r];
        outcome.delivered += result.delivered.load();
        outcome.fetches += result.fetches.load();
        outcome.latencies.insert(outcome.latencies.end(), result.latencyNs,
                                 result.latencyNs + result.sampleCount);
    }
    std::sort(outcome.latencies.begin(), outcome.latencies.end());
    shared->~Shared();
    munmap(memory, sizeof(Shared));
    return outcome;
}

double percentileMs(const std::vector<std::int64_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const std::size_t at = std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
    return static_cast<double>(sorted[at]) * 1e-6;
}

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

// The three stages done in-process without sockets, for one frame each.
struct StageTimes {
    double compress;
    double receipt;  // memset + copy (+ LZ4 decompression)
    double decode;
};

StageTimes measureStages(bool compress) {
    const BenchFrame frame = sceneFrame(1, 0);
    const auto size = static_cast<int>(frame.payload.size());
    std::vector<char> packed(KINECT_FRAME_CAPACITY);
    const int packedSize = LZ4_compress_default(reinterpret_cast<const char*>(frame.payload.data()),
                                                packed.data(), size, KINECT_FRAME_CAPACITY);
    std::vector<std::uint8_t> received(KINECT_FRAME_CAPACITY);
    std::vector<std::uint8_t> frameBuffer(KINECT_FRAME_CAPACITY);
    std::vector<float> vertices(6 * std::size_t{frame.points()});
    StageTimes times{};
    times.compress = compress ? secondsPer([&] {
        LZ4_compress_default(reinterpret_cast<const char*>(frame.payload.data()), packed.data(), size,
                             KINECT_FRAME_CAPACITY);
    }) : 0.0;
    times.receipt = secondsPer([&] {
        std::memset(frameBuffer.data(), 0, frameBuffer.size());
        if (compress) {
            std::memcpy(received.data(), packed.data(), static_cast<std::size_t>(packedSize));
            LZ4_decompress_safe(reinterpret_cast<const char*>(received.data()),
                                reinterpret_cast<char*>(frameBuffer.data()), packedSize,
                                KINECT_FRAME_CAPACITY);
        } else {
            std::memcpy(received.data(), frame.payload.data(), frame.payload.size());
            std::memcpy(frameBuffer.data(), received.data(), frame.payload.size());
        }
    });
    times.decode = secondsPer([&] {
        const std::uint32_t behindHead = point_frame::decodeRun(vertices.data(), frame.headNum,
                                                                frame.payload.data(), 8);
        point_frame::decodeRun(vertices.data() + 6 * std::size_t{frame.headNum}, frame.bodyNum,
                               frame.payload.data(), static_cast<std::int32_t>(behindHead + 8));
    });
    return times;
}

void endToEnd(std::ostream& out) {
    std::vector<Figure> figures;
    for (bool compress : {true, false}) {
        const StageTimes stages = measureStages(compress);
        for (int devices : {1, 4}) {
            // Devices compress side by side; the mediator receives and the
            // render decodes every device's frame one after another.
            const double slowest = std::max({stages.compress, devices * stages.receipt, devices * stages.decode});
            const double boundFps = 1.0 / slowest;
            const Run run{devices, 1, compress, 0, 0, 5, 1};
            const Outcome outcome = runPipeline(run);
            const double fps = static_cast<double>(outcome.delivered) / outcome.windowSeconds / devices;
            const std::string what = std::to_string(devices) + (devices == 1 ? " device " : " devices ") +
                                     (compress ? "LZ4" : "raw");
            figures.push_back({"e2e", what + " fps/device", fps, "frames/s", boundFps,
                               "slowest stage in-process", fps / boundFps,
                               devices == 1 && compress ? ">= 0.90" : ""});
            figures.push_back({"e2e", what + " latency median", percentileMs(outcome.latencies, 0.5),
                               "ms", 1e3 * slowest, "slowest stage in-process",
                               percentileMs(outcome.latencies, 0.5) / (1e3 * slowest), ""});
            figures.push_back({"e2e", what + " latency p99", percentileMs(outcome.latencies, 0.99),
                               "ms", 1e3 * slowest, "slowest stage in-process",
                               percentileMs(outcome.latencies, 0.99) / (1e3 * slowest), ""});
            out << "e2e " << what << ": compress " << stages.compress * 1e3 << " ms, receipt "
                << stages.receipt * 1e3 << " ms, decode " << stages.decode * 1e3 << " ms per frame; sent "
                << outcome.sent << ", delivered " << outcome.delivered << " in " << outcome.windowSeconds
                << " s\n";
        }
    }
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

void scale(std::ostream& out) {
    constexpr double kFps = 30;
    const Run run{16, 4, true, kFps, kFps, 20, 2};
    const Outcome outcome = runPipeline(run);
    const double offered = run.devices * run.renders * kFps;  // frames/s each render should get
    const double delivered = static_cast<double>(outcome.delivered) / outcome.windowSeconds;
    const double interval = 1e3 / kFps;
    std::vector<Figure> figures{
        {"scale", "mediator CPU per second", outcome.mediatorCpuPerSecond, "s/s", 1.0, "one core",
         outcome.mediatorCpuPerSecond, "<= 1.00"},
        {"scale", "frames delivered to renders", delivered, "frames/s", offered,
         "16 devices x 4 renders x 30", delivered / offered, ">= 0.98"},
        {"scale", "latency median", percentileMs(outcome.latencies, 0.5), "ms", 2 * interval,
         "two fetch intervals", percentileMs(outcome.latencies, 0.5) / (2 * interval), ""},
        {"scale", "latency p99", percentileMs(outcome.latencies, 0.99), "ms", 2 * interval,
         "two fetch intervals", percentileMs(outcome.latencies, 0.99) / (2 * interval), ""},
        {"scale", "latency max", percentileMs(outcome.latencies, 1.0), "ms", 2 * interval,
         "two fetch intervals", percentileMs(outcome.latencies, 1.0) / (2 * interval), "<= 1.00"},
    };
    out << "scale: 16 devices at 30 fps, 4 renders at 30 fps, " << outcome.windowSeconds
        << " s: devices sent " << outcome.sent << ", renders fetched " << outcome.fetches
        << " times, delivered " << outcome.delivered << " new frames\n";
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

}  // namespace
}  // namespace quorlane::bench

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "e2e") {
        quorlane::bench::endToEnd(std::cout);
    } else if (mode == "scale") {
        quorlane::bench::scale(std::cout);
    } else {
        std::cerr << "usage: quorlane-bench-pipeline e2e|scale\n";
        return 2;
    }
    return 0;
}
