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

// Each stage's median over bursts measured before, between and after the
// runs, since the machine's speed moves between runs.
StageTimes medianStages(std::vector<StageTimes> bursts) {
    auto median = [&bursts](double StageTimes::*stage) {
        std::sort(bursts.begin(), bursts.end(), [stage](const StageTimes& a, const StageTimes& b) {
            return a.*stage < b.*stage;
        });
        return bursts[bursts.size() / 2].*stage;
    };
    StageTimes times{};
    for (double StageTimes::*stage :
         {&StageTimes::compress, &StageTimes::deviceSend, &StageTimes::receipt,
          &StageTimes::decompress, &StageTimes::decode}) {
        times.*stage = median(stage);
    }
    return times;
}

}  // namespace

void endToEnd(std::ostream& out) {
    std::vector<Figure> figures;
    for (bool compress : {true, false}) {
        const std::vector<int> deviceCounts =
            compress ? std::vector<int>{1, 2, 4, 8} : std::vector<int>{1};
        std::vector<StageTimes> bursts{measureStages(compress)};
        std::vector<Outcome> outcomes;
        for (const int devices : deviceCounts) {
            outcomes.push_back(endToEndRun(devices, compress));
            bursts.push_back(measureStages(compress));
        }
        // Each device compresses and sends, its worker in the mediator
        // receives and its render role decodes, side by side with the others.
        const StageTimes stages = medianStages(bursts);
        const double device = stages.compress + stages.deviceSend;
        const double slowest = std::max({device, stages.receipt, stages.decode});
        const double boundFps = 1.0 / slowest;
        const std::string bound = compress ? "compress + send" : "send";
        for (std::size_t run = 0; run < deviceCounts.size(); ++run) {
            const int devices = deviceCounts[run];
            const Outcome& outcome = outcomes[run];
            const double fps =
                static_cast<double>(outcome.delivered) / outcome.windowSeconds / devices;
            const std::string what = std::to_string(devices) +
                                     (devices == 1 ? " device " : " devices ") +
                                     (compress ? "LZ4" : "raw");
            const bool target = compress && (devices == 1 || devices >= 4);
            figures.push_back({"e2e", what + " fps/device", fps, "frames/s", boundFps, bound,
                               fps / boundFps,
                               target ? (devices == 1 ? ">= 0.90" : ">= 0.80") : ""});
            figures.push_back({"e2e", what + " latency median",
                               percentileMs(outcome.latencies, 0.5), "ms", 1e3 * slowest,
                               "slowest stage",
                               percentileMs(outcome.latencies, 0.5) / (1e3 * slowest), ""});
            figures.push_back({"e2e", what + " latency p99", percentileMs(outcome.latencies, 0.99),
                               "ms", 1e3 * slowest, "slowest stage",
                               percentileMs(outcome.latencies, 0.99) / (1e3 * slowest), ""});
            out << "e2e " << what << ": sent " << outcome.sent << ", fetched " << outcome.fetches
                << " times, delivered " << outcome.delivered << " new frames in "
                << outcome.windowSeconds << " s, mediator CPU " << outcome.mediatorCpuPerSecond
                << " s/s\n";
            printTrouble(out, outcome.mediatorTrouble);
        }
        out << "e2e " << (compress ? "LZ4" : "raw") << " stages, median of " << bursts.size()
            << " bursts around the runs: compress " << stages.compress * 1e3 << " ms, send "
            << stages.deviceSend * 1e3 << " ms, receipt " << stages.receipt * 1e3 << " ms, decode "
            << stages.decode * 1e3 << " ms per frame\n";
    }
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

}  // namespace quorlane::bench
