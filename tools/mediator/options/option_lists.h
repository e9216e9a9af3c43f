// Comma-separated lists on the command line: --allow-sn and --upstream-bind.
#pragma once

#include <string>
#include <vector>

namespace quorlane::tools {

// The parts of "A,B,...", in order.
std::vector<std::string> splitList(const std::string& text);
// Empty when every part of the list is a valid SN, else "SN: why not".
std::string checkSNList(const std::string& text);

}  // namespace quorlane::tools
