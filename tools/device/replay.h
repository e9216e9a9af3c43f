// quorlane-device --replay: sends a recording's frames to a mediator as its
// cameras sent them, with their SNs, data types, frame indices and bytes,
// spaced as they were recorded.
#pragma once

#include <cstddef>
#include <string>

#include "library_log.h"
#include "program.h"

namespace quorlane::tools {

// --max-cameras: the cameras --all replays at most, a process each.
constexpr std::size_t kDefaultReplayCameras = 64;

struct ReplayOptions {
    ServerAddress server;
    std::string path;
    std::string sn;    // the camera's 12 raw bytes; empty with all
    bool all = false;  // every camera, a process each
    double speed = 1;
    bool loop = false;
    bool raw = false;
    LogOptions log;                                  // passed on to the processes of --all
    std::size_t maxCameras = kDefaultReplayCameras;  // with all: more is refused
};

// Replays until the recording ends (or, with loop, until stopped); the exit
// status.
int replayRecording(const ReplayOptions& options);

// Replays one camera in this process; the exit status.
int replayCamera(const ReplayOptions& options, const std::string& sn);

}  // namespace quorlane::tools
