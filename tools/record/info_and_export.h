// quorlane-record's reading of a finished or cut recording: --info and --export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlane::tools {

// Prints the cameras, their frame counts, duration and rate. Reads a file
// cut short up to its last whole chunk, and says so. Throws RecordingError.
void printInfo(const std::string& path);

// Writes DIR/SN-INDEX.ply for every every-th frame of each camera (of sn
// only, when given); returns the files written. Throws RecordingError.
std::uint64_t exportPly(const std::string& path, const std::string& dir,
                        const std::optional<std::string>& sn, std::uint64_t every);

}  // namespace quorlane::tools
