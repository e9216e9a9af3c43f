/*
 * Shared groundwork for command-line programs: error reports, stop signals, checks of addresses
 * and SNs, result texts, waits and rates. A stop signal only sets a flag, which the waiting
 * functions look at between short waits and callers read through stopRequested. After
 * endBlockedCallsOnStop the signal also shuts the sockets down, for programs that sit in blocking
 * calls. runReportingErrors wraps the program's body and sets the name that report puts before its
 * messages.
 */
#include "program.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <thread>
#include <vector>

#include "socket_wait.h"

namespace quorlane::tools {
namespace {

const char* gProgramName = "quorlane";
// A type that a signal handler may write. Nothing sets it back to 0, so a stop request is final.
volatile std::sig_atomic_t gStopRequested = 0;
volatile std::sig_atomic_t gEndBlockedCalls = 0;

// The flag is set before the sockets are shut down, so that a call ended by the shutdown finds
// stopRequested() already true.
extern "C" void onStopSignal(int) {
    gStopRequested = 1;
    if (gEndBlockedCalls != 0) shutDownEverySocket();
}

// A closed standard output or error (a reader such as head that went away)
// then makes writes fail instead of killing the program.
void ignoreBrokenPipes() {
#ifdef SIGPIPE
    (void)std::signal(SIGPIPE, SIG_IGN);
#endif
}

void installStopHandlers() {
    (void)std::signal(SIGINT, onStopSignal);
    (void)std::signal(SIGTERM, onStopSignal);
}

}  // namespace

// Only the pointer to the name is kept, so the text must outlive later calls of report. Exceptions
// not derived from std::exception pass through.
int runReportingErrors(const char* program, int (*body)(int, char**), int argc, char** argv) {
    gProgramName = program;
    try {
        return body(argc, argv);
    } catch (const std::exception& error) {
        std::cerr << program << ": stopped by an error: " << error.what() << std::endl;
        return 1;
    }
}

void report(const std::string& message) {
    std::cerr << gProgramName << ": " << message << std::endl;
}

void startProgram() {
    ignoreBrokenPipes();
    installStopHandlers();
}

bool stopRequested() { return gStopRequested != 0; }

// The preparation comes first, because a signal may arrive as soon as the flag is set.
void endBlockedCallsOnStop() {
    prepareShutDownEverySocket();
    gEndBlockedCalls = 1;
}

// Splits at the last colon: "localhost:9000" gives the host and 9000. A host that still holds a
// colon or brackets is refused, which rules out IPv6 literals.
std::optional<ServerAddress> parseServerAddress(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return std::nullopt;
    ServerAddress address;
    address.host = text.substr(0, colon);
    if (address.host.find_first_of(":[] ") != std::string::npos) return std::nullopt;
    const std::string port = text.substr(colon + 1);
    // Only digits, and at most five, reach the conversion, so it sees no sign and nothing above
    // 99999. Leading zeros are accepted: "00080" is port 80.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    std::from_chars(port.data(), port.data() + port.size(), address.port);
    if (address.port < 1 || address.port > 65535) return std::nullopt;
    return address;
}

std::string checkDeviceSN(const std::string& text) {
    if (text.empty() || text.size() > KINECT_SN_LENGTH)
        return "an SN has 1 to 12 characters (printable ASCII, space included)";
    for (unsigned char c : text)
        if (c < 0x20 || c > 0x7E)
            return "an SN has printable ASCII characters only, space included";
    return {};
}

std::string addressText(const ServerAddress& address) {
    return address.host + ":" + std::to_string(address.port);
}

std::string describeResult(std::int32_t result) {
    // Indexed by the result code, so the order must follow the numeric values; the two unused
    // entries hold the places of 6 and 7. 15 gives "KINECT_ERR_TIMEOUT (15)", and -1 gives
    // "unknown result (-1)".
    static const char* const kNames[] = {"KINECT_OK",
                                         "KINECT_ERR_SEND",
                                         "KINECT_ERR_RECV",
                                         "KINECT_ERR_SYNC",
                                         "KINECT_ERR_DECOMPRESS",
                                         "KINECT_ERR_NO_DEVICE",
                                         "unused result 6",
                                         "unused result 7",
                                         "KINECT_ERR_STARTUP",
                                         "KINECT_ERR_BIND",
                                         "KINECT_ERR_LISTEN",
                                         "KINECT_ERR_CONNECT",
                                         "KINECT_ERR_NO_OBJECT",
                                         "KINECT_ERR_FRAME_TOO_LARGE",
                                         "KINECT_ERR_NO_MEMORY",
                                         "KINECT_ERR_TIMEOUT"};
    const bool known = result >= 0 && result < static_cast<std::int32_t>(std::size(kNames));
    return std::string(known ? kNames[result] : "unknown result") + " (" + std::to_string(result) +
           ")";
}

std::string resultReason(std::int32_t result) {
    switch (result) {
        case KINECT_ERR_SEND:
            return "the connection broke while sending";
        case KINECT_ERR_RECV:
            return "the connection closed or broke while receiving";
        case KINECT_ERR_SYNC:
            return "the bytes lost their frame boundaries";
        case KINECT_ERR_STARTUP:
            return "the address does not resolve or no socket could be made";
        case KINECT_ERR_CONNECT:
            return "connection refused or no answer";
        case KINECT_ERR_NO_OBJECT:
            return "not connected";
        case KINECT_ERR_FRAME_TOO_LARGE:
            return "a frame larger than the frame capacity";
        case KINECT_ERR_NO_MEMORY:
            return "out of memory";
        case KINECT_ERR_TIMEOUT:
            return "timed out";
        // Codes without a sentence of their own end here, even KINECT_OK, so ask only about
        // failures.
        default:
            return "failed";
    }
}

// Whole seconds are shortened: 2000 gives "2 s", 1500 stays "1500 ms".
std::string delayText(std::chrono::milliseconds delay) {
    if (delay.count() % 1000 == 0) return std::to_string(delay.count() / 1000) + " s";
    return std::to_string(delay.count()) + " ms";
}

// An SN of full length may have no terminating zero, so the length limit is tested before the
// character is read.
std::string snText(const char* sn) {
    std::size_t length = 0;
    while (length < KINECT_SN_LENGTH && sn[length] != '\0') ++length;
    return std::string(sn, length);
}

// The backslash is escaped too, so an escape in the output cannot be confused with the same
// characters in the input. A tab becomes \x09.
std::string printableText(const std::string& text) {
    static const char kHex[] = "0123456789abcdef";
    std::string printable;
    printable.reserve(text.size());
    for (const char c : text) {
        // Unsigned, so that the shift below gives an index from 0 to 15 for bytes above 0x7F as
        // well.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
            printable += c;
        } else {
            printable += "\\x";
            printable += kHex[byte >> 4];
            printable += kHex[byte & 0x0F];
        }
    }
    return printable;
}

std::string printableSN(const char* sn) { return printableText(snText(sn)); }

// copy adds no terminating zero and cuts a longer SN at KINECT_SN_LENGTH.
PaddedSN::PaddedSN(const std::string& sn) { sn.copy(bytes, KINECT_SN_LENGTH); }

// Uses the leading digits only; an SN that starts with another character gives 0. The upper half
// is folded in so that long numbers do not lose it: 4294967296 has a low half of 0 and a high half
// of 1, and gives 1.
std::uint32_t seedForSN(const std::string& sn) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sn.size() && sn[i] >= '0' && sn[i] <= '9'; ++i)
        value = value * 10 + static_cast<std::uint64_t>(sn[i] - '0');
    return static_cast<std::uint32_t>(value ^ (value >> 32));
}

// Sleeps in slices of at most 50 ms, so a stop request is noticed soon after it arrives.
void sleepUnlessStopped(std::chrono::milliseconds duration) {
    const Clock::time_point end = Clock::now() + duration;
    while (!stopRequested()) {
        const Clock::time_point now = Clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(
            std::min<Clock::duration>(end - now, std::chrono::milliseconds(50)));
    }
}

// false means either a stop request or a failed wait; stopRequested() tells them apart.
bool waitReadableUnlessStopped(KinectSocketHandle socket) {
    constexpr int kSliceMs = 200;  // between looks at a stop request
    std::vector<SocketWait> waits{{socket}};
    while (!stopRequested()) {
        const int ready = waitForSockets(waits, kSliceMs);
        if (ready < 0) return false;
        if (ready > 0) return true;
    }
    return false;
}

// perSecond must be above 0. 30 gives a period of about 33.3 ms, and the first tick is due one
// period after construction.
Pacer::Pacer(double perSecond)
    : mPeriod(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(1.0 / perSecond))),
      mNext(Clock::now() + mPeriod) {}

void Pacer::waitForNextTick() {
    const Clock::time_point now = Clock::now();
    if (now >= mNext) {
        // A late caller does not wait, and the missed ticks are dropped: the schedule starts again
        // from now instead of catching up in a burst.
        mNext = now + mPeriod;
        return;
    }
    sleepUnlessStopped(std::chrono::duration_cast<std::chrono::milliseconds>(mNext - now));
    // The cast above cuts off the part below a millisecond; this waits for the rest.
    if (!stopRequested()) std::this_thread::sleep_until(mNext);
    // Counted from the planned time, not from the wake-up, so that small delays do not add up.
    mNext += mPeriod;
}

// Returns the current delay and doubles the next one up to kLast: 1 s is followed by 2 s, then 4
// s, as far as that limit allows.
std::chrono::milliseconds Backoff::next() {
    const std::chrono::milliseconds delay = mDelay;
    mDelay = std::min(mDelay * 2, kLast);
    return delay;
}

// Averages since the previous call and starts a new interval. 60 events and 12,000,000 bytes in 2
// s give 30 per second and 6 MB/s.
RateMeter::Rates RateMeter::take() {
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - mSince).count();
    Rates rates;
    // With no time passed the rates keep their initial values, which avoids a division by zero.
    if (seconds > 0) {
        rates.perSecond = mEvents / seconds;
        rates.megabytesPerSecond = mBytes / seconds / 1e6;
    }
    mSince = now;
    mEvents = 0;
    mBytes = 0;
    return rates;
}

}  // namespace quorlane::tools
