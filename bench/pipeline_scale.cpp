// quorlane-bench-pipeline scale: the host programs and then the roles at the
// target load and at a site's, beside the mediator's floor.
#include <algorithm>
#include <ostream>
#include <string>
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
    // New frames/s the renders could have got at the rate they asked for: per
    // render and device, the lower of that rate and the device's rate.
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
            outcome.couldSeePerSecond += std::min(run.renderFps, deviceRate);
    }
    return outcome;
}

// One load of the scale run: the programs for the frames and the mediator's
// CPU, this program's roles for the latency.
void scaleRun(std::ostream& out, const Run& run, std::vector<Figure>& figures) {
    const std::string load = std::to_string(run.devices) + "x" + std::to_string(run.renders) + " ";
    const double interval = 1e3 / run.renderFps;
    Floors floors;
    floors.addBurst(run.renders, run.devices);
    const ProgramsOutcome programs = runPrograms(run);
    floors.addBurst(run.renders, run.devices);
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
    floors.addBurst(run.renders, run.devices);
    out << "scale " << load << "floor, " << floors.ranges() << "\n";
    // The replies the mediator really sent: renders that fetch less often
    // than they ask take fewer.
    const double floorCpu =
        floors.protocol(programs.sentPerSecond, programs.fetchesPerSecond * run.devices);
    const double rolesFloorCpu =
        floors.protocol(static_cast<double>(roles.sent) / roles.windowSeconds,
                        static_cast<double>(roles.fetches) / roles.windowSeconds * run.devices);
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
             floorCpu, "protocol floor", programs.mediatorCpuPerSecond / floorCpu,
             targetLoad ? "<= 1.15" : ""},
            {"scale", load + "frames delivered", programs.deliveredPerSecond, "frames/s",
             programs.couldSeePerSecond, "at the asked rate",
             programs.deliveredPerSecond / programs.couldSeePerSecond, ">= 0.98"},
            {"scale", load + "frames delivered (roles)", rolesDelivered, "frames/s", rolesCouldSee,
             "at the asked rate", rolesDelivered / rolesCouldSee, ">= 0.98"},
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
