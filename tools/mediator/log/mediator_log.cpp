/*
 * Writes the mediator's lines to standard error, asking a limiter keyed by address and kind before
 * it prints a line that a peer caused. What the limiter holds back comes out later as counts, when
 * summarize() empties it.
 */
#include "log/mediator_log.h"

#include <iostream>

#include "admission/peer_filter.h"

namespace quorlane::tools {
namespace {

const char* describe(LogKind kind) {
    switch (kind) {
        case LogKind::HelloFailed:
            return "hellos that failed";
        case LogKind::Refused:
            return "clients turned away";
        case LogKind::Connected:
            return "clients connected";
        case LogKind::Left:
            return "clients that left or were dropped";
        case LogKind::FrameDropped:
            return "frames dropped";
        case LogKind::Command:
            return "render commands";
    }
    return "lines";
}

}  // namespace

void MediatorLog::report(const std::string& line) {
    // A closed standard error only sets the stream's error state.
    std::cerr << "quorlane-mediator: " << line << std::endl;
}

void MediatorLog::report(LogKind kind, std::uint32_t ip, const std::string& line) {
    // With three lines per interval, five refusals of one address print three here and leave two
    // for summarize().
    if (mLimit.admit({ip, kind})) report(line);
}

void MediatorLog::summarize() {
    // The key holds no port, so 0 fills that field.
    for (const auto& [key, heldBack] : mLimit.takeHeldBack())
        report(std::string(describe(key.second)) + ": ... " + std::to_string(heldBack) +
               " more like this from " + PeerAddress{key.first, 0}.host());
}

}  // namespace quorlane::tools
