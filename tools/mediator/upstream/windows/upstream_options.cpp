/*
 * Turns down every upstream text with the same refusal, whatever it holds.
 */
#include "upstream/upstream_options.h"

namespace quorlane::tools {

std::string checkUpstream(const std::string& /*text*/) {
    return "not available on Windows: run the relaying mediator on Linux";
}

}  // namespace quorlane::tools
