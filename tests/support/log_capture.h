// Captures what the library writes to standard output while it lives, by
// swapping std::cout's stream buffer; the previous buffer comes back after.
#pragma once

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace quorlane::test {

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Everything captured so far.
    std::string text() const { return mCaptured.str(); }
    // The captured text split at "\n" (a trailing empty piece is dropped).
    std::vector<std::string> lines() const;
    // True when some captured line is exactly line.
    bool hasLine(const std::string& line) const;
    // True when the captured text contains piece.
    bool contains(const std::string& piece) const;
    void clear() { mCaptured.str(std::string()); }

private:
    std::ostringstream mCaptured;
    std::streambuf* mPrevious;
};

}  // namespace quorlane::test
