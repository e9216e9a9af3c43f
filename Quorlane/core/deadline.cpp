/*
 * Turns a millisecond limit into a fixed steady-clock end time and bounds socket waits, connects
 * and accepts by it. Because the end is fixed, a loop that passes one Deadline to several waits
 * spends a single budget on them. Bounded connects and accepts switch the socket to non-blocking
 * and leave the waiting to waitUntil.
 */
#include "deadline.h"

namespace quorlane {
namespace {

constexpr std::int64_t kNanosecondsPerMs = 1000000;

}  // namespace

// Zero and negative limits both store 0, the mark of an unbounded deadline.
Deadline::Deadline(std::int32_t milliseconds)
    : mEndNanoseconds(
          milliseconds > 0 ? platform::steadyNanoseconds() + milliseconds * kNanosecondsPerMs : 0) {
}

int Deadline::remainingMs() const {
    const std::int64_t left = mEndNanoseconds - platform::steadyNanoseconds();
    // Rounding up reserves 0 for a passed deadline: 1,500,000 ns left give 2 ms, and 1 ns still
    // gives 1.
    return left > 0 ? static_cast<int>((left + kNanosecondsPerMs - 1) / kNanosecondsPerMs) : 0;
}

double elapsedMilliseconds(std::int64_t startNanoseconds) {
    return static_cast<double>(platform::steadyNanoseconds() - startNanoseconds) * 0.000001;
}

Wait waitWithin(platform::SocketHandle socket, platform::Readiness readiness,
                const Deadline& deadline) {
    for (;;) {
        const int left = deadline.remainingMs();
        if (left == 0) return Wait::TimedOut;
        const int result = platform::waitFor(socket, readiness, left);
        if (result > 0) return Wait::Ready;
        if (result < 0) return Wait::Failed;
    }
}

int connectWithin(platform::SocketHandle socket, const addrinfo* address,
                  const Deadline& deadline) {
    if (!deadline.bounded()) return platform::connectTo(socket, address);
    if (platform::setBlocking(socket, false) != 0) return -1;
    int result = platform::connectTo(socket, address);
    if (result != 0 && platform::lastCallWouldBlock()) {
        const bool answered =
            waitUntil(socket, platform::Readiness::Writable, deadline) == Wait::Ready;
        result = answered ? platform::pendingError(socket) : -1;
    }
    // Reached after a failed or timed-out wait too, so blocking mode is restored whatever the
    // connect's outcome.
    if (platform::setBlocking(socket, true) != 0) return -1;
    return result;
}

platform::SocketHandle acceptWithin(platform::SocketHandle listenSocket, const Deadline& deadline,
                                    std::uint8_t ipv4[4], std::uint16_t* port, bool* timedOut) {
    *timedOut = false;
    if (deadline.bounded() && platform::setBlocking(listenSocket, false) != 0) {
        return platform::kInvalidSocket;
    }
    for (;;) {
        if (waitUntil(listenSocket, platform::Readiness::Readable, deadline) == Wait::TimedOut) {
            *timedOut = true;
            return platform::kInvalidSocket;
        }
        const platform::SocketHandle client = platform::acceptIPv4(listenSocket, ipv4, port);
        if (client != platform::kInvalidSocket || !platform::lastCallWouldBlock()) return client;
        // Without a deadline waitUntil returned Ready without looking, so this wait keeps the
        // retry from spinning.
        if (!deadline.bounded()) platform::waitFor(listenSocket, platform::Readiness::Readable, -1);
    }
}

}  // namespace quorlane
