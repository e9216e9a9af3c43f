// Device -> mediator -> render over loopback, the mediator always being the
// quorlane-mediator program, with every library log silenced.
//   quorlane-bench-pipeline e2e    1, 2, 4 and 8 devices LZ4 and 1 raw, each
//                                  with a render role of its own, sending and
//                                  fetching as fast as they can: frames/s per
//                                  device beside the device's compression and
//                                  send, and the latency from
//                                  kinect_send_frame_data to the frame decoded
//   quorlane-bench-pipeline scale  16 x 4 and 4 x 2 at 30 fps: the mediator's
//                                  CPU beside its floor and the frames
//                                  delivered beside those the renders could
//                                  have got, with the host programs; then the
//                                  same load with this program's roles, for
//                                  latency
//   quorlane-bench-pipeline table  mediator CPU and frames delivered for {1,
//                                  4, 16} devices x {1, 2, 4, 8} renders
//   quorlane-bench-pipeline hold [MS...]  renders fetching as fast as they
//                                  can from one 30 fps device, without the
//                                  mediator's hold and with each MS (default:
//                                  its default)
//   quorlane-bench-pipeline shed   16 devices, 64 quorlane-render: the devices'
//                                  rate when the renders ask for too much
// The roles are this program's own devices and renders, forked processes
// that call only the public API and share send times through shared memory,
// indexed by frame index, on CLOCK_MONOTONIC, which is system-wide. The
// programs' paths come from the build.
// Each sub-command is in the file named after it (pipeline_e2e.cpp, ...),
// over the harness of pipeline_harness.h.
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "pipeline_commands.h"

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "e2e") {
            quorlane::bench::endToEnd(std::cout);
        } else if (mode == "scale") {
            quorlane::bench::scale(std::cout);
        } else if (mode == "table") {
            quorlane::bench::scalingTable(std::cout);
        } else if (mode == "hold") {
            std::vector<int> holds;
            for (int i = 2; i < argc; ++i) holds.push_back(std::stoi(argv[i]));
            quorlane::bench::hold(std::cout, holds.empty() ? std::vector<int>{-1} : holds);
        } else if (mode == "shed") {
            quorlane::bench::shed(std::cout);
        } else {
            std::cerr << "usage: quorlane-bench-pipeline e2e|scale|table|hold [MS...]|shed\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "quorlane-bench-pipeline: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
