// Mends a recording that is cut short (writer killed, disk full) or damaged:
// every whole chunk, those after a damaged part included, is written again
// into a new, complete file. The recording itself is only read.
#pragma once

#include <cstdint>
#include <string>

namespace quorlane::recording {

struct Recovered {
    bool complete = false;  // the file was whole: nothing was written
    std::string fault;      // else what is wrong with it, the first fault
    std::uint64_t framesKept = 0;
    // Frames known lost: by the summary's count when it is whole, else by
    // the message indexes of damaged chunks. The frames of a chunk that
    // was being written when the file was cut short are not known.
    std::uint64_t framesSkipped = 0;
    bool cutShort = false;
};

// Where a recording's mended copy goes unless told: "x.mcap" gives
// "x.recovered.mcap".
std::string recoveredPath(const std::string& path);

// Reads the recording at path and, when it is not whole, writes its frames
// into a new file at out. Throws RecordingError when path cannot be read as
// a recording, when a file is at out already, or when out cannot be
// written (nothing is left at out then).
Recovered recoverRecording(const std::string& path, const std::string& out);

}  // namespace quorlane::recording
