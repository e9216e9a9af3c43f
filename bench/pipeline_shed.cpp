// quorlane-bench-pipeline shed: more render clients than the mediator can
// serve, beside devices that must keep their rate.
#include <ostream>

#include "bench_support.h"
#include "pipeline_commands.h"
#include "pipeline_harness.h"

namespace quorlane::bench {

// More render clients than the mediator can serve: 16 device roles at 30
// frames/s and 64 quorlane-render asking for 30 fetches a second. The
// devices keep their rate; the renders get what is left. The devices stand
// for cameras with machines of their own: they are roles, whose frames are
// made before the run (quorlane-device makes each scene frame as it goes),
// at nice -5 where this program may raise it, so that the 64 renders on
// the same machine do not take the CPU their compression needs, which no
// mediator could give back. What is measured is whether the mediator keeps
// receiving them.
void shed(std::ostream& out) {
    Run run{16, 0, true, 30, 30, 10, 2};
    run.renderPrograms = 64;
    run.deviceNice = -5;
    const Outcome roles = runRoles(run);
    const double sent = static_cast<double>(roles.sent) / roles.windowSeconds;
    out << "shed 16x64: mediator CPU " << roles.mediatorCpuPerSecond << " s/s, devices sent "
        << sent << " frames/s, renders fetched " << roles.programsFetchesPerSecond
        << " times/s and got " << roles.programsDeliveredPerSecond << " new frames/s\n";
    printTrouble(out, roles.mediatorTrouble);
    printFigureHeader(out);
    printFigure(out, {"shed", "16x64 frames sent", sent, "frames/s", 480, "16 devices x 30",
                      sent / 480, ">= 0.98"});
    printFigure(
        out, {"shed", "16x64 frames delivered", roles.programsDeliveredPerSecond, "frames/s",
              16 * 64 * 30, "16 x 64 x 30", roles.programsDeliveredPerSecond / (16 * 64 * 30), ""});
}

}  // namespace quorlane::bench
