// The --record options: the recording a mediator writes of every frame it
// receives.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace quorlane::tools {

struct RecordOptions {
    std::string path;                 // empty: no recording
    std::vector<std::string> sns;     // --record-sn: only these (empty: every device)
    std::string extrinsics;           // --extrinsics: a file whose text goes into the metadata
    std::string format = "quorlane";  // --format: quorlane, ros2 or both
};

// Adds --record FILE.mcap, --record-sn SN (repeatable), --extrinsics FILE and
// --format FORM.
void addRecordOptions(CLI::App& app, RecordOptions& options);

}  // namespace quorlane::tools
