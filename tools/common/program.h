// What the host programs share at run time: stopping on a signal,
// server addresses, SNs, pacing and back-off.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "quorlane.h"

namespace quorlane::tools {

using Clock = std::chrono::steady_clock;

// Runs a program's body; an exception that escapes it is reported on standard
// error as "program: stopped by an error: ..." and the exit status is 1.
int runReportingErrors(const char* program, int (*body)(int, char**), int argc, char** argv);

// One line "program: message" on standard error, program being the name
// given to runReportingErrors.
void report(const std::string& message);

// What every program does once its options are read: the stop handlers are
// installed, and a closed standard output no longer kills it.
void startProgram();

// True once SIGINT or SIGTERM arrived; the programs' loops check it.
bool stopRequested();

// From now on a stop signal also shuts down every socket of the process, so
// that a library call blocked in a receive or send returns at once and the
// program's loop sees the stop. For programs whose sockets are all the
// library's, or may all end on a stop. Does nothing on Windows.
void endBlockedCallsOnStop();

struct ServerAddress {
    std::string host;
    int port = 0;
};

// "HOST:PORT" exactly: HOST is an IPv4 address or a host name, so it holds
// no colon (the mediator listens on IPv4 only), and PORT is 1..65535 in
// decimal digits. Nothing for any other text.
std::optional<ServerAddress> parseServerAddress(const std::string& text);

// The rule for an SN on the command line, as --help states it.
constexpr const char* kSNRule = "1 to 12 printable ASCII characters, space included";

// The empty string when text is a usable device SN (kSNRule), else why not.
std::string checkDeviceSN(const std::string& text);

// "HOST:PORT", for messages.
std::string addressText(const ServerAddress& address);

// A result code's name and number, for messages.
std::string describeResult(std::int32_t result);

// Why a library call failed, in a few words: "timed out" for
// KINECT_ERR_TIMEOUT, "connection refused or no answer" for
// KINECT_ERR_CONNECT.
std::string resultReason(std::int32_t result);

// A back-off delay for messages: "250 ms", "2 s".
std::string delayText(std::chrono::milliseconds delay);

// An SN of exactly KINECT_SN_LENGTH bytes as text, ending at a zero byte:
// the raw bytes, for comparing and keying. Print it with printableSN.
std::string snText(const char* sn);

// Text from a peer made safe to print: every byte that is not printable ASCII
// (below 0x20, 0x7F and above) and the backslash become "\xNN".
std::string printableText(const std::string& text);

// The SN's bytes up to the first zero byte (12 at most), as printableText.
std::string printableSN(const char* sn);

// The scene seed that belongs to a device SN: its leading decimal digits as a
// number (0 when it has none), folded to 32 bits. quorlane-device uses it when
// no seed is given, and quorlane-render checks frames against it.
std::uint32_t seedForSN(const std::string& sn);

// An SN as the library reads it: the text padded with zeros to 12 bytes and
// terminated, since the library reads 12 bytes whatever the text's length.
struct PaddedSN {
    char bytes[KINECT_SN_LENGTH + 1] = {};
    explicit PaddedSN(const std::string& sn);
};

// Sleeps in short slices, returning early when a stop is requested.
void sleepUnlessStopped(std::chrono::milliseconds duration);

// Waits, in short slices, until the socket is readable; false on a stop
// request or when waiting failed.
bool waitReadableUnlessStopped(KinectSocketHandle socket);

// Ticks at a fixed rate; a tick that is late is not caught up.
class Pacer {
public:
    explicit Pacer(double perSecond);
    void waitForNextTick();

private:
    Clock::duration mPeriod;
    Clock::time_point mNext;
};

// Reconnection delays: 250 ms doubling to 5 s, back to the start on reset().
class Backoff {
public:
    std::chrono::milliseconds next();
    void reset() { mDelay = kFirst; }

private:
    static constexpr std::chrono::milliseconds kFirst{250};
    static constexpr std::chrono::milliseconds kLast{5000};
    std::chrono::milliseconds mDelay = kFirst;
};

// Counts events and bytes, and tells their rates since the last look.
class RateMeter {
public:
    void add(double bytes) {
        ++mEvents;
        mBytes += bytes;
    }
    // Events and megabytes per second since the previous call, then restarts.
    struct Rates {
        double perSecond = 0;
        double megabytesPerSecond = 0;
    };
    Rates take();

private:
    Clock::time_point mSince = Clock::now();
    double mEvents = 0;
    double mBytes = 0;
};

}  // namespace quorlane::tools
