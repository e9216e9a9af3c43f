// quorlane-device --replay: sends a recording's frames to a mediator as its
// cameras sent them, with their SNs, data types, frame indices and bytes,
// spaced as they were recorded.
#pragma once

#include <optional>
#include <string>

#include "program.h"

namespace quorlane::tools {

struct ReplayOptions {
    ServerAddress server;
    std::string path;
    std::optional<std::string> sn;  // the camera; nothing with all
    bool all = false;               // every camera, a process each
    double speed = 1;
    bool loop = false;
    bool raw = false;
};

// Replays until the recording ends (or, with loop, until stopped); the exit
// status.
int replayRecording(const ReplayOptions& options);

}  // namespace quorlane::tools
