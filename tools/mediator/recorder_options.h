// The --record options: the recording a mediator writes of every frame it
// receives.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

namespace quorlane::tools {

struct RecordOptions {
    std::string path;              // empty: no recording
    std::vector<std::string> sns;  // --record-sn: only these (empty: every device)
};

// Adds --record FILE.mcap and --record-sn SN (repeatable).
void addRecordOptions(CLI::App& app, RecordOptions& options);

}  // namespace quorlane::tools
