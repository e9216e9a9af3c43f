// quorlane-bench-pipeline scale: the host programs and then the roles at the
// target load and at a site's, beside the mediator's floor.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench_support.h"
#include "pipeline_commands.h"
#include "pipeline_harness.h"

namespace quorlane::bench {
namespace {

struct ProgramsOutcome {
    double windowSeconds;
    double mediatorCpuPerSecond;
    double sentPerSecond;       // over all devices
    double deliveredPerSecond;  // distinct frames, over all renders
    double fetchesPerSecond;    // over all renders
    // New frames/s the renders could have got at the rate they fetched: per
    // render and device, the lower of its fetch rate and the device's rate.
    double couldSeePerSecond;
    std::vector<std::string> mediatorTrouble;
};

// quorlane-mediator with quorlane-device and quorlane-render processes: the
// devices first, then after the warm-up the renders for the window, whose
// distinct frames come from their summaries.
ProgramsOutcome runPrograms(const Run& run) {
    const TempDir dir;
    MediatorProgram mediator(run.holdMs);
    const std::string server = "127.0.0.1:" + std::to_string(mediator.port());
    Children devices;
    for (int d = 0; d < run.devices; ++d) {
        devices.add(startProgram({QUORLANE_DEVICE_PROGRAM, "--server", server, "--sn", deviceSn(d),
                                  "--fps", std::to_string(run.deviceFps), "--log", "/dev/null",
                                  "--summary", dir.file("device" + std::to_string(d))},
                                 -1));
    }
    sleepSeconds(run.warmupSeconds);
    const double cpuBefore = cpuSeconds(mediator.pid());
    const std::int64_t start = nowNs();
    Children renders;
    startRenderPrograms(run, run.renders, mediator.port(), dir, renders);
    sleepSeconds(run.seconds);
    ProgramsOutcome outcome{};
    outcome.windowSeconds = static_cast<double>(nowNs() - start) * 1e-9;
    outcome.mediatorCpuPerSecond = (cpuSeconds(mediator.pid()) - cpuBefore) / outcome.windowSeconds;
    outcome.mediatorTrouble = mediator.trouble();
    renders.end();
    devices.end();
    std::vector<double> deviceRates;
    for (int d = 0; d < run.devices; ++d) {
        deviceRates.push_back(
            readSummary(dir.file("device" + std::to_string(d)), "sn=").framesPerSecond);
        outcome.sentPerSecond += deviceRates.back();
    }
    for (int r = 0; r < run.renders; ++r) {
        const SummaryRates rates = readSummary(dir.file("render" + std::to_string(r)), "total");
        outcome.deliveredPerSecond += rates.framesPerSecond;
        outcome.fetchesPerSecond += rates.fetchesPerSecond;
        for (const double deviceRate : deviceRates)
            outcome.couldSeePerSecond += std::min(rates.fetchesPerSecond, deviceRate);
    }
    return outcome;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds per byte that the kernel spends sending replies through
// loopback TCP the way the mediator does: `senders` processes (one per
// render client), each sending replies of `devices` different frame-sized
// blocks to a thread per sender that drains it. Every reply carries new
// frames, as the mediator's do 30 times a second: each device has
// kDistinctFrames blocks in shared memory and the replies cycle through
// them, so that what is sent is not in the cache. The
// loopback delivery runs on the sending side, so this holds both TCP halves
// but not the readers' copies, which are the clients' work.
double loopbackSendSecondsPerByte(int senders, int devices, std::size_t blockSize) {
    const std::size_t blocks = static_cast<std::size_t>(devices) * kDistinctFrames;
    const std::size_t framesBytes = blocks * blockSize;
    void* memory = mmap(nullptr, framesBytes + sizeof(double) * kMaxRenders, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("cannot map the floor's frames");
    auto* frames = static_cast<std::uint8_t*>(memory);
    for (std::size_t i = 0; i < framesBytes; ++i)
        frames[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    auto* cpu = reinterpret_cast<double*>(frames + framesBytes);
    // About 2000 blocks in all, whole replies per sender.
    const int replies = std::max(1, 2000 / (senders * devices));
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
            const double start = processCpuSeconds();
            for (int reply = 0; reply < replies; ++reply) {
                for (int d = 0; d < devices; ++d) {
                    const std::size_t block = static_cast<std::size_t>(d) * kDistinctFrames +
                                              static_cast<std::size_t>(reply % kDistinctFrames);
                    sendAll(sender, frames + block * blockSize, blockSize);
                }
            }
            cpu[r] = processCpuSeconds() - start;
            _exit(0);
        }
        closeFd(sender);
        children.add(pid);
    }
    closeFd(listenFd);
    std::vector<std::thread> drains;
    for (const int reader : readers) {
        drains.emplace_back([reader] {
            std::vector<std::uint8_t> sink(4 << 20);
            while (::recv(reader, sink.data(), sink.size(), 0) > 0) {
            }
            closeFd(reader);
        });
    }
    for (std::thread& drain : drains) drain.join();  // each ends when its sender exits
    children.end();
    double seconds = 0;
    for (int r = 0; r < senders; ++r) seconds += cpu[r];
    munmap(memory, framesBytes + sizeof(double) * kMaxRenders);
    const double bytes =
        static_cast<double>(senders) * replies * devices * static_cast<double>(blockSize);
    return seconds / bytes;
}

// The least mediator CPU a load can take on this machine: every device frame
// received (the receipt's bare work) and every reply's payload sent through
// loopback, with nothing else.
struct MediatorFloor {
    double receiptSeconds;    // per frame
    double sendSecondsPerMB;  // per MB of replies
    double frameMB;           // a device's frame in a reply

    // For the frames received and the replies (of every device's frame)
    // sent per second.
    double cpuPerSecond(double receipts, double replies, int devices) const {
        return receipts * receiptSeconds + replies * devices * frameMB * sendSecondsPerMB;
    }
};

MediatorFloor mediatorFloor(const Run& run) {
    const BenchFrame frame = sceneFrame(1, 0);
    MediatorFloor floor{};
    floor.receiptSeconds = measureStages(true).receipt;
    floor.sendSecondsPerMB =
        1e6 * loopbackSendSecondsPerByte(run.renders, run.devices, frame.payload.size());
    floor.frameMB = 1e-6 * static_cast<double>(frame.payload.size());
    return floor;
}

// One load of the scale run: the programs for the frames and the mediator's
// CPU, this program's roles for the latency.
void scaleRun(std::ostream& out, const Run& run, std::vector<Figure>& figures) {
    const std::string load = std::to_string(run.devices) + "x" + std::to_string(run.renders) + " ";
    const double interval = 1e3 / run.renderFps;
    const MediatorFloor floor = mediatorFloor(run);
    out << "scale " << load << "floor: receipt " << floor.receiptSeconds * 1e3
        << " ms per frame, loopback send " << floor.sendSecondsPerMB * 1e3 << " ms CPU per MB\n";
    const ProgramsOutcome programs = runPrograms(run);
    // The replies the mediator really sent: renders that fetch less often
    // than they ask take fewer.
    const double floorCpu =
        floor.cpuPerSecond(programs.sentPerSecond, programs.fetchesPerSecond, run.devices);
    out << "scale " << load << "programs: quorlane-mediator, " << run.devices
        << " quorlane-device --fps 30, " << run.renders << " quorlane-render --fps 30 for "
        << programs.windowSeconds << " s: devices sent " << programs.sentPerSecond
        << " frames/s, renders fetched " << programs.fetchesPerSecond << " times/s and got "
        << programs.deliveredPerSecond << " new frames/s of " << programs.couldSeePerSecond
        << " they could have\n";
    printTrouble(out, programs.mediatorTrouble);
    // The programs keep no shared clock, so the latency comes from the same
    // load made by this program's roles.
    const Outcome roles = runRoles(run);
    const double rolesFloorCpu =
        floor.cpuPerSecond(static_cast<double>(roles.sent) / roles.windowSeconds,
                           static_cast<double>(roles.fetches) / roles.windowSeconds, run.devices);
    out << "scale " << load << "roles: mediator CPU " << roles.mediatorCpuPerSecond
        << " s/s (floor " << rolesFloorCpu << "), devices sent "
        << static_cast<double>(roles.sent) / roles.windowSeconds << " frames/s, renders got "
        << static_cast<double>(roles.delivered) / roles.windowSeconds << " new frames/s of "
        << static_cast<double>(roles.couldSee) / roles.windowSeconds << " they could have\n";
    printTrouble(out, roles.mediatorTrouble);
    const bool targetLoad = run.devices == 16 && run.renders == 4;
    const double maxLatency = percentileMs(roles.latencies, 1.0);
    const double rolesDelivered = static_cast<double>(roles.delivered) / roles.windowSeconds;
    const double rolesCouldSee = static_cast<double>(roles.couldSee) / roles.windowSeconds;
    figures.insert(
        figures.end(),
        {
            {"scale", load + "mediator CPU per second", programs.mediatorCpuPerSecond, "s/s",
             floorCpu, "floor", programs.mediatorCpuPerSecond / floorCpu,
             targetLoad ? "<= 1.15" : ""},
            {"scale", load + "frames delivered", programs.deliveredPerSecond, "frames/s",
             programs.couldSeePerSecond, "at the fetch rate",
             programs.deliveredPerSecond / programs.couldSeePerSecond, ">= 0.98"},
            {"scale", load + "frames delivered (roles)", rolesDelivered, "frames/s", rolesCouldSee,
             "at the fetch rate", rolesDelivered / rolesCouldSee, ">= 0.98"},
            {"scale", load + "frames sent", programs.sentPerSecond, "frames/s",
             run.devices * run.deviceFps, std::to_string(run.devices) + " devices x 30",
             programs.sentPerSecond / (run.devices * run.deviceFps), ""},
            {"scale", load + "latency median (roles)", percentileMs(roles.latencies, 0.5), "ms",
             2 * interval, "two fetch intervals",
             percentileMs(roles.latencies, 0.5) / (2 * interval), ""},
            {"scale", load + "latency p99 (roles)", percentileMs(roles.latencies, 0.99), "ms",
             2 * interval, "two fetch intervals",
             percentileMs(roles.latencies, 0.99) / (2 * interval), ""},
            {"scale", load + "latency max (roles)", maxLatency, "ms", 2 * interval,
             "two fetch intervals", maxLatency / (2 * interval), "<= 1.00"},
        });
}

}  // namespace

// The target load, 16 devices and 4 renders, and a site's: 4 cameras and
// 2 viewers, all at 30 frames/s.
void scale(std::ostream& out) {
    constexpr double kFps = 30;
    std::vector<Figure> figures;
    for (const auto& [devices, renders] : {std::pair{16, 4}, std::pair{4, 2}}) {
        scaleRun(out, Run{devices, renders, true, kFps, kFps, 10, 2}, figures);
    }
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

}  // namespace quorlane::bench
