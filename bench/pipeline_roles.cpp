// The device and render roles: forked processes that call only the public
// API and share send times through shared memory, indexed by frame index, on
// CLOCK_MONOTONIC, which is system-wide; and a run of them beside the
// mediator program.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "pipeline_harness.h"
#include "program.h"
#include "quorlane.h"

namespace quorlane::bench {
namespace {

// Runs one load and condenses it into an Outcome. runRoles forks the devices and renders first;
// they wait in waitForPort until the mediator's port appears in Shared, connect and count
// themselves in. A device notes the time before each send, and a render subtracts it from the time
// its fetch returned. The measuring flag decides which fetches and frames count, and stopClients
// ends the loops, after which the parent alone reads the results.
constexpr std::uint32_t kSlots = 1 << 14;  // send times kept per device
constexpr std::size_t kMaxSamples = 1 << 16;

// Each render writes its own entry. The plain members need no atomics because the parent reads
// them after the role has been reaped.
struct RenderResult {
    std::atomic<std::int64_t> delivered;  // new frames seen inside the window
    std::atomic<std::int64_t> fetches;
    std::int64_t sampleCount;
    std::int64_t latencyNs[kMaxSamples];
};

// Lives in memory shared by every role process.
struct Shared {
    std::atomic<int> port;
    std::atomic<int> connected;     // roles whose connection is up
    std::atomic<bool> measuring;    // inside the measured window
    std::atomic<bool> stopClients;  // devices and renders end
    std::atomic<std::int64_t> sendNs[kMaxDevices][kSlots];
    std::atomic<std::int64_t> sent[kMaxDevices];
    RenderResult renders[kMaxRenders];
    std::atomic<std::uint32_t> granted[kMaxRenders];  // kinect_render_options after a fetch
};

// A role at a rate paces as quorlane-device and quorlane-render do, a late
// tick not caught up, since it stands for them: a camera cannot send the
// frames it missed. None at rate 0: as fast as possible.
std::optional<tools::Pacer> pacerAt(double perSecond) {
    if (perSecond <= 0) return std::nullopt;
    return tools::Pacer(perSecond);
}

// false when the run ends before the mediator is up.
bool waitForPort(const Shared& shared) {
    while (shared.port.load() == 0) {
        if (shared.stopClients.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Returns 1 without counting itself as connected when the run ends early or the connection fails.
// A failed send later ends the loop, and the sent counter simply stops growing.
int deviceRole(Shared& shared, const Run& run, int device) {
    // Raising the priority needs the right to; without it the role keeps its own.
    if (run.deviceNice != 0) (void)setpriority(PRIO_PROCESS, 0, run.deviceNice);
    std::vector<BenchFrame> frames;
    // The frames are made before the connection, so that building scenes takes no CPU from the
    // measured loop, which cycles through them.
    for (int i = 0; i < kDistinctFrames; ++i) {
        frames.push_back(
            sceneFrame(static_cast<std::uint32_t>(1 + device), static_cast<std::uint32_t>(i)));
    }
    if (!waitForPort(shared)) return 1;
    if (kinect_init_device("127.0.0.1", shared.port.load(), deviceSn(device).c_str(), 1) != 0) {
        return 1;
    }
    shared.connected.fetch_add(1);
    std::optional<tools::Pacer> pacer = pacerAt(run.deviceFps);
    for (std::uint32_t index = 0; !shared.stopClients.load(); ++index) {
        if (pacer) pacer->waitForNextTick();
        const BenchFrame& frame = frames[index % kDistinctFrames];
        // Stored before the send, so that compression and sending are part of the latency and the
        // time is there before any render can see the frame. Slots are reused: index 20000 goes to
        // slot 3616, and at 30 frames/s a time lasts about 546 s.
        shared.sendNs[device][index % kSlots].store(nowNs());
        if (kinect_send_frame_data(frame.payload.data(),
                                   static_cast<std::uint32_t>(frame.payload.size()), index,
                                   run.compress ? 1 : 0) != 0) {
            break;
        }
        shared.sent[device].fetch_add(1);
    }
    kinect_disconnect();
    return 0;
}

// Keeps the newest index seen from each device and counts a frame once, however often replies
// repeat it. With bindOwnDevice render r takes device r, so such a run needs a device for each
// render.
int renderRole(Shared& shared, const Run& run, int render) {
    if (!waitForPort(shared)) return 1;
    const int32_t init =
        run.renderOptions == 0
            ? kinect_init_render("127.0.0.1", shared.port.load())
            : kinect_init_render_with("127.0.0.1", shared.port.load(), run.renderOptions);
    if (init != 0) return 1;
    if (run.bindOwnDevice && kinect_bind_device(deviceSn(render).c_str()) != 0) return 1;
    shared.connected.fetch_add(1);
    RenderResult& result = shared.renders[render];
    std::vector<float> vertices(6 * std::size_t{KINECT_MAX_FRAME_POINTS});
    std::vector<std::int64_t> lastIndex(kMaxDevices, -1);
    std::optional<tools::Pacer> pacer = pacerAt(run.renderFps);
    while (!shared.stopClients.load()) {
        if (pacer) pacer->waitForNextTick();
        std::uint8_t deviceNum = 0;
        if (kinect_fetch_all_devices_allocated(&deviceNum, false) != 0) break;
        if (run.renderOptions != 0 && shared.granted[render].load() == 0) {
            std::uint32_t granted = 0;
            kinect_render_options(&granted);
            shared.granted[render].store(granted);
        }
        // One time serves all frames of this fetch and is taken before they are copied out, so a
        // device late in the loop is not charged for the copies before it.
        const std::int64_t decodedAt = nowNs();
        // Read once, so that a fetch and its frames fall on the same side of the window's edge.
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
            // Turns the serial number back into a device index: 100000000003 is device 3. Numbers
            // outside the range are skipped, as they would index past the arrays.
            const int device = static_cast<int>(std::strtoll(sn, nullptr, 10) - 100000000000LL);
            if (device < 0 || device >= kMaxDevices) continue;
            // A reply can repeat a frame this client already has (always
            // after the mediator's hold, or at once without one).
            if (frameIndex <= lastIndex[device] && lastIndex[device] >= 0) continue;
            // Updated outside the window too, or a frame first seen during warm-up would count as
            // new when it is repeated inside.
            lastIndex[device] = frameIndex;
            if (!measuring) continue;
            result.delivered.fetch_add(1);
            // Past the cap a frame still counts as delivered but leaves no latency sample.
            if (result.sampleCount < static_cast<std::int64_t>(kMaxSamples)) {
                result.latencyNs[result.sampleCount++] =
                    decodedAt - shared.sendNs[device][frameIndex % kSlots].load();
            }
        }
    }
    kinect_disconnect();
    return 0;
}

// Output still buffered at the fork would be printed by both processes, hence the flush. The child
// leaves through _exit, so it runs none of the destructors or exit handlers it inherited from the
// parent.
pid_t forkRole(const std::function<int()>& role) {
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
        SilencedLog log;
        _exit(role());
    }
    return pid;
}

}  // namespace

Outcome runRoles(const Run& run) {
    const SharedObject<Shared> shared("the roles' memory");
    Children roles(&shared->stopClients);
    for (int d = 0; d < run.devices; ++d)
        roles.add(forkRole([&, d] { return deviceRole(*shared, run, d); }));
    std::vector<pid_t> renderPids;
    for (int r = 0; r < run.renders; ++r) {
        renderPids.push_back(forkRole([&, r] { return renderRole(*shared, run, r); }));
        roles.add(renderPids.back());
    }
    // Started after the forks, so the roles inherit neither its pipe nor a process that already
    // has a reader thread. Storing the port then releases them.
    MediatorProgram mediator(run.holdMs);
    shared->port.store(mediator.port());
    waitForConnections(shared->connected, run.devices + run.renders,
                       "the roles did not all connect");
    sleepSeconds(run.warmupSeconds);
    const TempDir dir;
    Children renderPrograms;
    // These programs are not in the connection count and start right before the window, so their
    // start-up falls inside it. Their rates use the seconds from their own summaries.
    startRenderPrograms(run, run.renderPrograms, mediator.port(), dir, renderPrograms);
    const Window window =
        measureWindow(run, mediator.pid(), renderPids, shared->measuring, shared->sent);
    Outcome outcome{};
    outcome.windowSeconds = window.seconds;
    outcome.mediatorCpuPerSecond = window.serverCpuPerSecond;
    outcome.receiversCpuPerSecond = window.receiversCpuPerSecond;
    outcome.mediatorPssMiB = window.serverPssMiB;
    outcome.sent = window.sentInAll();
    // Taken before anything is stopped, so that lines caused by the shutdown are left out.
    outcome.mediatorTrouble = mediator.trouble();
    // The programs end while the devices still send. Both calls must return before the summaries
    // and the shared results are read.
    renderPrograms.end();
    roles.end();
    for (int r = 0; r < run.renderPrograms; ++r) {
        const SummaryRates rates = readSummary(dir.file("render" + std::to_string(r)), "total");
        outcome.programsFetchesPerSecond += rates.fetchesPerSecond;
        outcome.programsDeliveredPerSecond += rates.framesPerSecond;
    }
    outcome.grantedOptions = run.renderOptions;
    for (int r = 0; r < run.renders; ++r) {
        // Keeps the options that every render was granted: asked for 3, with 3 and 1 granted,
        // leaves 1.
        outcome.grantedOptions &= shared->granted[r].load();
        const RenderResult& result = shared->renders[r];
        outcome.delivered += result.delivered.load();
        outcome.fetches += result.fetches.load();
        for (int d = 0; d < run.devices; ++d) {
            if (run.bindOwnDevice && d != r) continue;
            outcome.couldSee +=
                couldSeeAtAskedRate(run.renderFps, outcome.windowSeconds, window.sent[d]);
        }
        outcome.latencies.insert(outcome.latencies.end(), result.latencyNs,
                                 result.latencyNs + result.sampleCount);
    }
    std::sort(outcome.latencies.begin(), outcome.latencies.end());
    return outcome;
}

// At 30 fetches/s over 10 s a render can see at most 300 frames of a device: 600 sent give 300,
// 290 sent give 290. Without a rate every frame sent counts.
std::int64_t couldSeeAtAskedRate(double perSecond, double seconds, std::int64_t sent) {
    if (perSecond <= 0) return sent;
    return std::min(static_cast<std::int64_t>(perSecond * seconds), sent);
}

// Needs ascending input. Of 200 samples, 0.5 picks index 100, and 1.0 would pick 200 but is held
// to 199, the maximum. No samples give 0.
double percentileMs(const std::vector<std::int64_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const std::size_t at =
        std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
    return static_cast<double>(sorted[at]) * 1e-6;
}

}  // namespace quorlane::bench
