/*
 * Collects what std::cout receives in one in-memory stream from construction to destruction, and
 * answers the queries from a copy of the text so far.
 */
#include "log_capture.h"

namespace quorlane::test {

LogCapture::LogCapture() : mPrevious(std::cout.rdbuf(mCaptured.rdbuf())) {}

// Runs before mCaptured is destroyed, so std::cout is not left with a dead buffer. Nested captures
// must end in reverse order.
LogCapture::~LogCapture() { std::cout.rdbuf(mPrevious); }

std::vector<std::string> LogCapture::lines() const {
    std::vector<std::string> result;
    std::istringstream stream(mCaptured.str());
    std::string line;
    while (std::getline(stream, line)) result.push_back(line);
    return result;
}

bool LogCapture::hasLine(const std::string& line) const {
    for (const std::string& captured : lines()) {
        if (captured == line) return true;
    }
    return false;
}

bool LogCapture::contains(const std::string& piece) const {
    return mCaptured.str().find(piece) != std::string::npos;
}

}  // namespace quorlane::test
