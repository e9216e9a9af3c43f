/*
 * Sends one block and turns sendWhole's result into a status code, logging through callbacks that
 * write the line while logLine ends and flushes it.
 */
#include "send_block.h"

namespace quorlane::protocol {
namespace {

void logLine(KinectSocket& connection, const SendLine& line, std::int64_t sent) {
    line(connection.log(), sent);
    connection.log() << "\n";
    connection.flushLog();
}

}  // namespace

// Only the pointer is captured, so the text must outlive the returned line.
SendLine textLine(const char* text) {
    return [text](std::ostream& log, std::int64_t) { log << text; };
}

SendLine textAndResultLine(const char* text) {
    return [text](std::ostream& log, std::int64_t sent) { log << text << sent; };
}

std::int32_t sendBlock(KinectSocket& connection, SocketHandle socket, const void* data,
                       std::uint32_t length, const SendLines& lines, std::uint32_t* sends) {
    const std::int64_t sent = connection.sendWhole(socket, data, length, sends);
    if (lines.sent) logLine(connection, lines.sent, sent);
    if (sent >= 0) return KINECT_OK;
    // Tested before the failed line, so a timeout logs its own message and not the general error.
    if (sent == KinectSocket::kSendTimedOut) {
        connection.log() << lines.operation << " Failed since send timed out\n";
        connection.flushLog();
        return KINECT_ERR_TIMEOUT;
    }
    if (lines.failed) logLine(connection, lines.failed, sent);
    return KINECT_ERR_SEND;
}

}  // namespace quorlane::protocol
