/*
 * Accepts an upstream when parseServerAddress() can read its text, else says why.
 */
#include "upstream/upstream_options.h"

namespace quorlane::tools {

std::string checkUpstream(const std::string& text) {
    return parseServerAddress(text) ? std::string() : "wants HOST:PORT, got " + text;
}

}  // namespace quorlane::tools
