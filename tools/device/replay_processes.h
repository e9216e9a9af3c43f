// quorlane-device --replay --all: a process per camera, since the library
// keeps one connection object per process.
#pragma once

#include <string>
#include <vector>

#include "replay.h"

namespace quorlane::tools {

// Replays each camera of sns (12 raw bytes each) in a process of its own and
// waits for them, passing a stop on; the worst of their exit statuses.
int replayInProcesses(const ReplayOptions& options, const std::vector<std::string>& sns);

}  // namespace quorlane::tools
