// Moving bytes: the exact-length receive and the whole send.
#include <algorithm>
#include <cstring>
#include <vector>

#include "kinect_socket.h"

namespace quorlane {

std::int32_t KinectSocket::receiveData(std::uint32_t* outReceived, std::uint8_t* buffer,
                                       SocketHandle socket, std::int32_t length) {
    if (length > 0) std::memset(buffer, 0, static_cast<std::size_t>(length));
    return receiveUncleared(outReceived, buffer, socket, length);
}

std::int32_t KinectSocket::receiveUncleared(std::uint32_t* outReceived, std::uint8_t* buffer,
                                            SocketHandle socket, std::int32_t length) {
    *outReceived = 0;
    // An empty receive counts as a close. The socket is not asked for zero
    // bytes: a blocking TCP receive of nothing waits for data on Linux.
    int received = length > 0 ? platform::recvOnce(socket, buffer, length) : 0;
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

int KinectSocket::sendWhole(SocketHandle socket, const void* data, int length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    int sent = 0;
    do {
        int result = platform::sendOnce(socket, bytes + sent, length - sent);
        if (result < 0) return result;
        // A blocking send that takes nothing of a non-empty block has failed.
        if (result == 0 && length > 0) return -1;
        sent += result;
    } while (sent < length);
    return sent;
}

std::int32_t KinectSocket::discardData(SocketHandle socket, std::uint32_t length) {
    constexpr std::uint32_t kChunk = 64 * 1024;
    std::vector<std::uint8_t> chunk(std::min(length, kChunk));
    std::uint32_t received = 0;
    while (length > 0) {
        std::uint32_t part = std::min(length, kChunk);
        std::int32_t result =
            receiveData(&received, chunk.data(), socket, static_cast<std::int32_t>(part));
        if (result != KINECT_OK) return result;
        length -= part;
    }
    return KINECT_OK;
}

}  // namespace quorlane
