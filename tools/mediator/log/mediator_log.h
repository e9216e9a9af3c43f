// The mediator's report lines on standard error, "quorlane-mediator: ...".
// Lines that a peer causes are limited per peer address and kind: the first
// kLinesPerInterval of a kind are printed, the rest only counted, and
// summarize() prints one line per kind and address that had more.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "line_limit.h"

namespace quorlane::tools {

// What a line is about, for the limit. Values travel between the mediator's
// processes in one byte.
enum class LogKind : std::uint8_t {
    HelloFailed = 1,  // a hello that did not arrive or made no sense
    Refused,          // a hello refused or turned away
    Connected,
    Left,          // a client that left or was dropped
    FrameDropped,  // a device frame that did not decompress
    Command,       // what a render client asked for, unknown commands included
};

// Where lines caused by a peer go: the log, or the main process that keeps
// it. A session's reporter knows its one peer.
using Reporter = std::function<void(LogKind, std::uint32_t ip, const std::string&)>;
using PeerReporter = std::function<void(LogKind, const std::string&)>;

class MediatorLog {
public:
    static constexpr int kLinesPerInterval = 3;

    // A line about the mediator itself: always printed.
    void report(const std::string& line);
    // A line caused by the peer at address ip.
    void report(LogKind kind, std::uint32_t ip, const std::string& line);
    // "... N more like this from ADDR" for every kind and address whose lines
    // were held back since the last call; then the counts start again.
    void summarize();

private:
    LineLimit<std::pair<std::uint32_t, LogKind>> mLimit{kLinesPerInterval};
};

}  // namespace quorlane::tools
