// Moving bytes: the exact-length receive and the whole send, each block
// bounded by its deadline when kinect_set_timeouts set one.
#include <algorithm>
#include <cstring>
#include <vector>

#include "deadline.h"
#include "kinect_socket.h"
#include "timeouts.h"

namespace quorlane {

std::int32_t KinectSocket::receiveData(std::uint32_t* outReceived, std::uint8_t* buffer,
                                       SocketHandle socket, std::int32_t length) {
    if (length > 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
    return receiveUncleared(outReceived, buffer, socket, length);
}

std::int32_t KinectSocket::receiveUncleared(std::uint32_t* outReceived, std::uint8_t* buffer,
                                            SocketHandle socket, std::int32_t length) {
    return receiveWithin(outReceived, buffer, socket, length, Deadline(timeouts::receiveMs()));
}

std::int32_t KinectSocket::receiveWithin(std::uint32_t* outReceived, std::uint8_t* buffer,
                                         SocketHandle socket, std::int32_t length,
                                         const Deadline& deadline) {
    *outReceived = 0;
    // An empty receive counts as a close. The socket is not asked for zero
    // bytes: a blocking TCP receive of nothing waits for data on Linux.
    int received = 0;
    if (length > 0) {
        if (waitUntil(socket, platform::Readiness::Readable, deadline) == Wait::TimedOut) {
            return receiveTimedOut();
        }
        received = platform::recvOnce(socket, buffer, length);
    }
    if (received < 0) {
        mLogStream << "Brackwater::receiveData Failed since recv package meet error\n";
        flushLog();
        return KINECT_ERR_RECV;
    }
    if (received == 0) {
        mLogStream << "Brackwater::receiveData Failed since recv package connection has closed\n";
        flushLog();
        return KINECT_ERR_RECV;
    }
    while (received < length) {
        if (waitUntil(socket, platform::Readiness::Readable, deadline) == Wait::TimedOut) {
            return receiveTimedOut();
        }
        int more = platform::recvOnce(socket, buffer + received, length - received);
        if (more <= 0) {
            mLogStream << "Brackwater::receiveData Failed since recv package meet error\n";
            flushLog();
            return KINECT_ERR_RECV;
        }
        received += more;
    }
    *outReceived = static_cast<std::uint32_t>(length);
    return KINECT_OK;
}

std::int32_t KinectSocket::receiveTimedOut() {
    mLogStream << "Brackwater::receiveData Failed since recv package timed out\n";
    flushLog();
    return KINECT_ERR_TIMEOUT;
}

std::int64_t KinectSocket::sendWhole(SocketHandle socket, const void* data, std::uint32_t length,
                                     std::uint32_t* sends) {
    // One send call takes an int count: a larger block goes in parts.
    constexpr std::uint32_t kLargestSend = 1u << 30;
    const Deadline deadline(timeouts::sendMs());
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::uint32_t sent = 0;
    std::uint32_t calls = 0;
    do {
        ++calls;
        if (sends != nullptr) *sends = calls;
        const int part = static_cast<int>(std::min(length - sent, kLargestSend));
        const int result = sendPart(socket, bytes + sent, part, deadline);
        if (result < 0) return result;
        // A blocking send that takes nothing of a non-empty block has failed.
        if (result == 0 && length > 0) return -1;
        sent += static_cast<std::uint32_t>(result);
    } while (sent < length);
    return sent;
}

int KinectSocket::sendPart(SocketHandle socket, const std::uint8_t* data, int length,
                           const Deadline& deadline) {
    if (!deadline.bounded()) return platform::sendOnce(socket, data, length);
    // A blocking send waits until the whole part is taken, however long the
    // peer leaves it, so a bounded send takes only what fits now.
    for (;;) {
        if (waitUntil(socket, platform::Readiness::Writable, deadline) == Wait::TimedOut) {
            return kSendTimedOut;
        }
        int result = platform::sendWithoutWaiting(socket, data, length);
        if (result >= 0 || !platform::lastCallWouldBlock()) return result;
    }
}

std::int32_t KinectSocket::discardData(SocketHandle socket, std::uint32_t length) {
    constexpr std::uint32_t kChunk = 64 * 1024;
    std::vector<std::uint8_t> chunk(std::min(length, kChunk));
    std::uint32_t received = 0;
    // The dropped bytes are one block: one deadline covers every chunk.
    const Deadline deadline(timeouts::receiveMs());
    while (length > 0) {
        std::uint32_t part = std::min(length, kChunk);
        std::int32_t result = receiveWithin(&received, chunk.data(), socket,
                                            static_cast<std::int32_t>(part), deadline);
        if (result != KINECT_OK) return result;
        length -= part;
    }
    return KINECT_OK;
}

}  // namespace quorlane
