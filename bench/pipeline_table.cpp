// quorlane-bench-pipeline table: the roles at 30 frames/s over a grid of
// device and render counts.
#include <cstdio>
#include <ostream>

#include "pipeline_commands.h"
#include "pipeline_harness.h"

namespace quorlane::bench {

// The mediator's CPU and the frames delivered for {1, 4, 16} devices x {1, 2,
// 4, 8} render roles, all at 30 frames/s.
void scalingTable(std::ostream& out) {
    constexpr double kFps = 30;
    out << "devices  renders  mediator CPU s/s  fetches/s per render  delivered / at the asked "
           "rate\n";
    for (const int devices : {1, 4, 16}) {
        for (const int renders : {1, 2, 4, 8}) {
            const Outcome roles = runRoles(Run{devices, renders, true, kFps, kFps, 4, 1});
            char line[128];
            std::snprintf(
                line, sizeof line, "%7d  %7d  %16.3f  %20.1f  %.3f\n", devices, renders,
                roles.mediatorCpuPerSecond,
                static_cast<double>(roles.fetches) / roles.windowSeconds / renders,
                static_cast<double>(roles.delivered) / static_cast<double>(roles.couldSee));
            out << line;
            printTrouble(out, roles.mediatorTrouble);
        }
    }
}

}  // namespace quorlane::bench
