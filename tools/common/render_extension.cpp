/*
 * Connects to a mediator with or without asking for render options, and reads back whether one of
 * them was granted.
 */
#include "render_extension.h"

#include "quorlane.h"

namespace quorlane::tools {

void addPlainOption(CLI::App& app, bool& plain) {
    app.add_flag("--plain", plain,
                 "ask the mediator for no render extension: every reply carries every device, "
                 "decompressed by the mediator");
}

std::int32_t connectRender(const ServerAddress& server, bool plain) {
    if (plain) return kinect_init_render(server.host.c_str(), server.port);
    return kinect_init_render_with(server.host.c_str(), server.port,
                                   KINECT_RENDER_NEW_FRAMES_ONLY | KINECT_RENDER_AS_SENT);
}

// A failed query counts as not granted. The bit is tested alone, so the answer holds whatever
// other options were granted.
bool newFramesOnlyGranted() {
    std::uint32_t granted = 0;
    return kinect_render_options(&granted) == KINECT_OK &&
           (granted & KINECT_RENDER_NEW_FRAMES_ONLY) != 0;
}

}  // namespace quorlane::tools
