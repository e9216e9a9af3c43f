/*
 * Splits comma-separated option text and checks its parts as SNs, stopping at the first bad one.
 */
#include "options/option_lists.h"

#include <sstream>

#include "program.h"

namespace quorlane::tools {

std::vector<std::string> splitList(const std::string& text) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    // "A,,B" yields an empty middle part, but "A," yields only A, and empty text yields none.
    for (std::string part; std::getline(stream, part, ',');) parts.push_back(part);
    return parts;
}

std::string checkSNList(const std::string& text) {
    for (const std::string& sn : splitList(text)) {
        std::string error = checkDeviceSN(sn);
        if (!error.empty()) return error.insert(0, sn + ": ");
    }
    return {};
}

}  // namespace quorlane::tools
