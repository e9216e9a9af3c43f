// quorlane-bench-baseline: the same load through quorlane-mediator and
// through a ZeroMQ XSUB/XPUB proxy, in one invocation, so that every figure
// is a ratio measured in one run. Each load (4 x 2 and 16 x 4: devices at
// 30 frames/s of the scene frame, LZ4 on the upload, receivers that want
// every device's latest frame) runs three times:
//   plain      quorlane-mediator, render roles with kinect_init_render
//              fetching 30 times a second, as quorlane-render does;
//   extension  quorlane-mediator, render roles with kinect_init_render_with
//              (new frames only, as sent) fetching back to back, paced by
//              the mediator's hold;
//   zeromq     quorlane-bench-zmq-proxy, PUB devices, SUB receivers that
//              decompress and decode every frame with the library's decoder;
// with the relay floors measured in bursts before, between and after them.
//   quorlane-bench-baseline [SECONDS]   each run's window (default 8)
#include <exception>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "baseline_zmq.h"
#include "bench_support.h"
#include "pipeline_harness.h"
#include "quorlane.h"

namespace quorlane::bench {
namespace {

constexpr double kFps = 30;
constexpr std::uint32_t kExtension = KINECT_RENDER_NEW_FRAMES_ONLY | KINECT_RENDER_AS_SENT;

struct LoadRuns {
    Run load;
    Outcome plain;
    Outcome extension;
    ZmqOutcome zeromq;
    Floors floors;
};

LoadRuns runLoad(int devices, int renders, double seconds) {
    LoadRuns runs{Run{devices, renders, true, kFps, kFps, seconds, 2}, {}, {}, {}, {}};
    runs.floors.addBurst(renders, devices);
    runs.plain = runRoles(runs.load);
    runs.floors.addBurst(renders, devices);
    Run extension = runs.load;
    extension.renderFps = 0;
    extension.renderOptions = kExtension;
    runs.extension = runRoles(extension);
    runs.floors.addBurst(renders, devices);
    runs.zeromq = runZmq(runs.load);
    runs.floors.addBurst(renders, devices);
    return runs;
}

double perSecond(std::int64_t count, double seconds) {
    return static_cast<double>(count) / seconds;
}

void printRuns(std::ostream& out, const std::string& load, const LoadRuns& runs) {
    for (const auto& [name, roles] :
         {std::pair{"plain", &runs.plain}, std::pair{"extension", &runs.extension}}) {
        out << "baseline " << load << name << ": mediator CPU " << roles->mediatorCpuPerSecond
            << " s/s, renders " << roles->receiversCpuPerSecond << " s/s, PSS "
            << roles->mediatorPssMiB << " MiB; sent "
            << perSecond(roles->sent, roles->windowSeconds) << " frames/s, "
            << perSecond(roles->fetches, roles->windowSeconds) << " fetches/s, delivered "
            << perSecond(roles->delivered, roles->windowSeconds) << " new frames/s of "
            << perSecond(roles->couldSee, roles->windowSeconds) << " at the asked rate; granted "
            << roles->grantedOptions << "\n";
        printTrouble(out, roles->mediatorTrouble);
    }
    const ZmqOutcome& zeromq = runs.zeromq;
    out << "baseline " << load << "zeromq: proxy CPU " << zeromq.proxyCpuPerSecond
        << " s/s, receivers " << zeromq.receiversCpuPerSecond << " s/s, PSS " << zeromq.proxyPssMiB
        << " MiB; sent " << perSecond(zeromq.sent, zeromq.windowSeconds) << " frames/s, delivered "
        << perSecond(zeromq.delivered, zeromq.windowSeconds) << " frames/s\n";
    out << "baseline " << load << "floors, " << runs.floors.ranges() << "\n";
}

void addFigures(const std::string& load, const LoadRuns& runs, std::vector<Figure>& figures) {
    const Outcome& plain = runs.plain;
    const Outcome& ext = runs.extension;
    const ZmqOutcome& zmq = runs.zeromq;
    const double zmqCpu = zmq.proxyCpuPerSecond;
    const double zmqAll = zmq.proxyCpuPerSecond + zmq.receiversCpuPerSecond;
    const double extAll = ext.mediatorCpuPerSecond + ext.receiversCpuPerSecond;
    const double plainAll = plain.mediatorCpuPerSecond + plain.receiversCpuPerSecond;
    const double zmqP50 = percentileMs(zmq.latencies, 0.5);
    const double zmqP99 = percentileMs(zmq.latencies, 0.99);
    const int receivers = runs.load.renders;
    // What the relays forwarded: with new frames only, a reply carries each
    // frame once, as the proxy does.
    const double extForwarding = runs.floors.forwarding(
        perSecond(ext.sent, ext.windowSeconds), perSecond(ext.delivered, ext.windowSeconds));
    const double zmqForwarding = runs.floors.forwarding(
        perSecond(zmq.sent, zmq.windowSeconds), perSecond(zmq.delivered, zmq.windowSeconds));
    const double plainProtocol =
        runs.floors.protocol(perSecond(plain.sent, plain.windowSeconds),
                             perSecond(plain.fetches, plain.windowSeconds) * runs.load.devices);
    const double zmqOffered = static_cast<double>(zmq.sent) * receivers;
    auto figure = [&](const std::string& what, double value, const std::string& unit, double bound,
                      const std::string& boundName, const std::string& target) {
        figures.push_back(
            {"baseline", load + what, value, unit, bound, boundName, value / bound, target});
    };
    figure("ext mediator CPU", ext.mediatorCpuPerSecond, "s/s", zmqCpu, "ZeroMQ proxy", "<= 1.00");
    figure("ext relay+receivers CPU", extAll, "s/s", zmqAll, "ZeroMQ's", "<= 0.80");
    figure("ext latency p50", percentileMs(ext.latencies, 0.5), "ms", zmqP50, "ZeroMQ's",
           "<= 1.00");
    figure("ext latency p99", percentileMs(ext.latencies, 0.99), "ms", zmqP99, "ZeroMQ's",
           "<= 1.20");
    figure("ext delivered", perSecond(ext.delivered, ext.windowSeconds), "frames/s",
           perSecond(ext.couldSee, ext.windowSeconds), "every frame sent", ">= 0.99");
    figure("ext mediator CPU", ext.mediatorCpuPerSecond, "s/s", extForwarding, "forwarding floor",
           "<= 1.15");
    figure("ext PSS", ext.mediatorPssMiB, "MiB", zmq.proxyPssMiB, "ZeroMQ proxy", "");
    figure("plain mediator CPU", plain.mediatorCpuPerSecond, "s/s", zmqCpu, "ZeroMQ proxy", "");
    figure("plain mediator CPU", plain.mediatorCpuPerSecond, "s/s", plainProtocol, "protocol floor",
           "");
    figure("plain relay+receivers CPU", plainAll, "s/s", zmqAll, "ZeroMQ's", "");
    figure("plain latency p50", percentileMs(plain.latencies, 0.5), "ms", zmqP50, "ZeroMQ's", "");
    figure("plain latency p99", percentileMs(plain.latencies, 0.99), "ms", zmqP99, "ZeroMQ's", "");
    figure("plain delivered", perSecond(plain.delivered, plain.windowSeconds), "frames/s",
           perSecond(plain.couldSee, plain.windowSeconds), "at 30 fetches/s", "");
    figure("plain PSS", plain.mediatorPssMiB, "MiB", zmq.proxyPssMiB, "ZeroMQ proxy", "");
    figure("zeromq proxy CPU", zmqCpu, "s/s", zmqForwarding, "forwarding floor", "");
    figure("zeromq delivered", perSecond(zmq.delivered, zmq.windowSeconds), "frames/s",
           zmqOffered / zmq.windowSeconds, "every frame sent", "");
}

}  // namespace
}  // namespace quorlane::bench

int main(int argc, char** argv) {
    using namespace quorlane::bench;
    try {
        const double seconds = argc > 1 ? std::stod(argv[1]) : 8.0;
        std::vector<Figure> figures;
        for (const auto& [devices, renders] : {std::pair{4, 2}, std::pair{16, 4}}) {
            const std::string load = std::to_string(devices) + "x" + std::to_string(renders) + " ";
            const LoadRuns runs = runLoad(devices, renders, seconds);
            printRuns(std::cout, load, runs);
            addFigures(load, runs, figures);
        }
        printFigureHeader(std::cout);
        for (const Figure& figure : figures) printFigure(std::cout, figure);
    } catch (const std::exception& error) {
        std::cerr << "quorlane-bench-baseline: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
