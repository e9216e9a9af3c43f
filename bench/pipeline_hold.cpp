// quorlane-bench-pipeline hold [MS...]: renders fetching as fast as they
// can, with and without the mediator's hold.
#include <ostream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "pipeline_commands.h"
#include "pipeline_harness.h"

namespace quorlane::bench {

// Render roles fetching as fast as they can from one device at 30 frames/s,
// with the mediator's hold off and then at each of holds (-1: its default):
// its CPU, the fetches and the new frames.
void hold(std::ostream& out, const std::vector<int>& holds) {
    std::vector<Figure> figures;
    double cpuWithout = 0;
    std::vector<int> runs{0};
    runs.insert(runs.end(), holds.begin(), holds.end());
    for (const int holdMs : runs) {
        Run run{1, 2, true, 30, 0, 5, 1};
        run.holdMs = holdMs;
        const Outcome roles = runRoles(run);
        const std::string what =
            holdMs < 0 ? "default hold" : "--hold-ms " + std::to_string(holdMs);
        out << "hold " << what << ": mediator CPU " << roles.mediatorCpuPerSecond << " s/s, "
            << static_cast<double>(roles.fetches) / roles.windowSeconds << " fetches/s, "
            << static_cast<double>(roles.delivered) / roles.windowSeconds << " new frames/s of "
            << static_cast<double>(roles.sent) / roles.windowSeconds << " sent\n";
        printTrouble(out, roles.mediatorTrouble);
        if (holdMs == 0) cpuWithout = roles.mediatorCpuPerSecond;
        const double offered = 2.0 * static_cast<double>(roles.sent);
        figures.push_back({"hold", "1x2 " + what + " mediator CPU", roles.mediatorCpuPerSecond,
                           "s/s", cpuWithout, "--hold-ms 0",
                           roles.mediatorCpuPerSecond / cpuWithout, ""});
        figures.push_back({"hold", "1x2 " + what + " frames delivered",
                           static_cast<double>(roles.delivered) / roles.windowSeconds, "frames/s",
                           offered / roles.windowSeconds, "frames sent x 2",
                           static_cast<double>(roles.delivered) / offered, ""});
    }
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

}  // namespace quorlane::bench
