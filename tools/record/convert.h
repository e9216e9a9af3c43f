// quorlane-record --convert: a recording written again in another form (the
// standard one, drawn by robotics viewers), frame for frame.
#pragma once

#include <cstdint>
#include <string>

#include "ros2_form.h"

namespace quorlane::tools {

struct Converted {
    std::uint64_t frames = 0;  // in the new file
    std::uint64_t bytes = 0;
};

// Reads the whole recording at in and writes its frames, its metadata and
// (in the standard form) /tf_static of its extrinsics into out. Throws
// RecordingError when in is not a whole recording or out cannot be written.
Converted convertRecording(const std::string& in, const std::string& out,
                           recording::RecordingForm form);

}  // namespace quorlane::tools
