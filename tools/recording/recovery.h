// Mends a recording whose writer was killed or ran out of disk: its whole
// chunks are written again into a complete file (summary, footer) that
// replaces it; the frames of a chunk cut short are lost.
#pragma once

#include <cstdint>
#include <string>

namespace quorlane::recording {

struct Recovered {
    std::uint64_t frames = 0;
    bool wasCutShort = false;  // false: the file was complete and is left alone
};

// Throws RecordingError when path cannot be read as a recording or the
// mended file cannot be written (path is then left as it was).
Recovered recoverRecording(const std::string& path);

}  // namespace quorlane::recording
