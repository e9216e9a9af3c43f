// The --upstream options: mediators whose devices this mediator relays, each
// optionally limited to some of their SNs.
#pragma once

#include <CLI/CLI.hpp>
#include <string>
#include <vector>

#include "program.h"

namespace quorlane::tools {

struct UpstreamOption {
    ServerAddress address;
    std::vector<std::string> boundSNs;  // empty: every device of the upstream
};

// Adds --upstream HOST:PORT (repeatable), --upstream-bind SN,..., which
// applies to the --upstream before it, and --max-relayed N, the most devices
// relayed from each upstream. On Windows --upstream is refused as a usage
// error (checkUpstream).
void addUpstreamOptions(CLI::App& app, std::vector<UpstreamOption>& upstreams, int& maxRelayed);

// Per platform: empty when this platform relays the upstream that text
// names, else why not; Windows relays none.
std::string checkUpstream(const std::string& text);

}  // namespace quorlane::tools
