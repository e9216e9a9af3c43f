// Deadlines on whole blocks of bytes, and the socket waits, connect and
// accept that they bound.
#pragma once

#include <cstdint>

#include "platform.h"

namespace quorlane {

// A point in time some milliseconds after construction; 0 milliseconds make
// a deadline that never passes and costs no clock reading.
class Deadline {
public:
    explicit Deadline(std::int32_t milliseconds);

    bool bounded() const { return mEndNanoseconds != 0; }
    // Whole milliseconds left, rounded up; 0 once the deadline has passed.
    int remainingMs() const;

private:
    std::int64_t mEndNanoseconds;
};

// Milliseconds between a steady-clock reading and now, as logged.
double elapsedMilliseconds(std::int64_t startNanoseconds);

enum class Wait { Ready, TimedOut, Failed };

// Waits until socket is ready or the bounded deadline passes.
Wait waitWithin(platform::SocketHandle socket, platform::Readiness readiness,
                const Deadline& deadline);

// As waitWithin; an unbounded deadline returns Ready at once, inline, so
// that the blocking path costs no call.
inline Wait waitUntil(platform::SocketHandle socket, platform::Readiness readiness,
                      const Deadline& deadline) {
    return deadline.bounded() ? waitWithin(socket, readiness, deadline) : Wait::Ready;
}

// platform::connectTo bounded by deadline: a non-blocking connect, a wait
// for writability and the connect's own result, the socket blocking again
// afterwards. 0 on success; an unbounded deadline connects as connectTo.
int connectWithin(platform::SocketHandle socket, const addrinfo* address, const Deadline& deadline);

// platform::acceptIPv4 bounded by deadline. Other processes may accept on
// copies of the same listening socket and take a connection that this one
// saw waiting, so a bounded accept never blocks: the listener is switched to
// non-blocking (and stays so) and the accept is tried again whenever it
// finds nothing, until the deadline passes (*timedOut set, kInvalidSocket
// returned). An unbounded accept on a listener left non-blocking waits for
// ever, as a blocking accept would.
platform::SocketHandle acceptWithin(platform::SocketHandle listenSocket, const Deadline& deadline,
                                    std::uint8_t ipv4[4], std::uint16_t* port, bool* timedOut);

}  // namespace quorlane
