// quorlane-record's reading of a finished or cut recording: --info and --export.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorlane::tools {

// Prints the cameras, their frame counts, duration and rate. Reads a file
// cut short up to its last whole chunk, and says so. Throws RecordingError.
void printInfo(const std::string& path);

// --max-files: the PLY files one export writes at most.
constexpr std::uint64_t kDefaultExportFiles = 10000;

struct ExportCount {
    std::uint64_t written = 0;
    std::uint64_t beyondCap = 0;  // frames to export that found the cap reached
};

// Writes DIR/SN-INDEX.ply for every every-th frame of each camera (of sn
// only, when given), at most maxFiles of them; counts the frames past the
// cap without writing them. Throws RecordingError.
ExportCount exportPly(const std::string& path, const std::string& dir,
                      const std::optional<std::string>& sn, std::uint64_t every,
                      std::uint64_t maxFiles);

}  // namespace quorlane::tools
