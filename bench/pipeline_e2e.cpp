// quorlane-bench-pipeline e2e: devices sending and renders fetching as fast
// as they can, beside the slowest of a frame's stages.
#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline_commands.h"
#include "pipeline_harness.h"

namespace quorlane::bench {
namespace {

// One end-to-end run of devices as fast as they can, each with a render role
// of its own that binds it and fetches as fast as it can.
Outcome endToEndRun(int devices, bool compress) {
    Run run{devices, devices, compress, 0, 0, 5, 1};
    run.bindOwnDevice = true;
    return runRoles(run);
}

}  // namespace

void endToEnd(std::ostream& out) {
    std::vector<Figure> figures;
    double oneDeviceFps = 0;
    for (bool compress : {true, false}) {
        const StageTimes stages = measureStages(compress);
        // Each device compresses and sends, its worker in the mediator
        // receives and its render role decodes, side by side with the others.
        const double device = stages.compress + stages.deviceSend;
        const double slowest = std::max({device, stages.receipt, stages.decode});
        const double boundFps = 1.0 / slowest;
        const std::string bound = compress ? "compress + send" : "send";
        for (int devices : compress ? std::vector<int>{1, 2, 4, 8} : std::vector<int>{1}) {
            const Outcome outcome = endToEndRun(devices, compress);
            const double fps =
                static_cast<double>(outcome.delivered) / outcome.windowSeconds / devices;
            if (compress && devices == 1) oneDeviceFps = fps;
            const std::string what = std::to_string(devices) +
                                     (devices == 1 ? " device " : " devices ") +
                                     (compress ? "LZ4" : "raw");
            figures.push_back({"e2e", what + " fps/device", fps, "frames/s", boundFps, bound,
                               fps / boundFps, devices == 1 && compress ? ">= 0.90" : ""});
            if (compress && devices > 1) {
                figures.push_back({"e2e", what + " fps/device vs 1 device", fps, "frames/s",
                                   oneDeviceFps, "1 device LZ4", fps / oneDeviceFps,
                                   devices >= 4 ? ">= 0.80" : ""});
            }
            figures.push_back({"e2e", what + " latency median",
                               percentileMs(outcome.latencies, 0.5), "ms", 1e3 * slowest,
                               "slowest stage",
                               percentileMs(outcome.latencies, 0.5) / (1e3 * slowest), ""});
            figures.push_back({"e2e", what + " latency p99", percentileMs(outcome.latencies, 0.99),
                               "ms", 1e3 * slowest, "slowest stage",
                               percentileMs(outcome.latencies, 0.99) / (1e3 * slowest), ""});
            out << "e2e " << what << ": compress " << stages.compress * 1e3 << " ms, send "
                << stages.deviceSend * 1e3 << " ms, receipt " << stages.receipt * 1e3
                << " ms, decode " << stages.decode * 1e3 << " ms per frame; sent " << outcome.sent
                << ", fetched " << outcome.fetches << " times, delivered " << outcome.delivered
                << " new frames in " << outcome.windowSeconds << " s, mediator CPU "
                << outcome.mediatorCpuPerSecond << " s/s\n";
            printTrouble(out, outcome.mediatorTrouble);
        }
    }
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

}  // namespace quorlane::bench
