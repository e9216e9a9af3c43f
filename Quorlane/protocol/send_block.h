// One block's send as every operation makes it: sent whole within the send
// deadline, its failure told apart (the deadline passed, or the send failed)
// and logged in the operation's own words.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <utility>

#include "kinect_socket.h"

namespace quorlane::protocol {

// Writes one log line, without its "\n", about a send that returned sent.
using SendLine = std::function<void(std::ostream& log, std::int64_t sent)>;

// The log lines of one block's send.
struct SendLines {
    SendLines(const char* timedOutOperation, SendLine failedLine, SendLine sentLine = {})
        : operation(timedOutOperation), failed(std::move(failedLine)), sent(std::move(sentLine)) {}

    // A send whose deadline passed logs "<operation> Failed since send timed
    // out".
    const char* operation;
    // A send that failed otherwise logs this line; none when empty.
    SendLine failed;
    // Every send first logs this line, whatever it returned; none when empty.
    SendLine sent;
};

// The line text alone.
SendLine textLine(const char* text);
// The line text followed by what the send returned.
SendLine textAndResultLine(const char* text);

// Sends the length bytes at data whole on socket and logs the send as lines
// says. KINECT_OK, KINECT_ERR_TIMEOUT when the send deadline passed, or
// KINECT_ERR_SEND. *sends, when given, receives the number of sends made.
std::int32_t sendBlock(KinectSocket& connection, SocketHandle socket, const void* data,
                       std::uint32_t length, const SendLines& lines,
                       std::uint32_t* sends = nullptr);

}  // namespace quorlane::protocol
