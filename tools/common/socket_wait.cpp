// The part of socket_wait.h that is the same on every platform, on the calls
// of socket_native.h; linux/socket_wait.cpp and windows/socket_wait.cpp hold
// the rest.
#include "socket_wait.h"

#include <chrono>

#include "socket_native.h"

namespace quorlane::tools {

// Entry i of the poll array always stands for sockets[i], which is how the results find their way
// back.
int waitForSockets(std::vector<SocketWait>& sockets, int timeoutMs) {
    std::vector<PollEntry> entries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        entries[i].fd = native(sockets[i].socket);
        entries[i].events = POLLIN;
        // Cleared before the poll, so a time-out or failure leaves no stale true from an earlier
        // call.
        sockets[i].ready = false;
    }
    const int result = pollSockets(entries.data(), entries.size(), timeoutMs);
    if (result < 0) return interrupted() ? 0 : -1;
    int ready = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        // Poll reports hang-up, error and an invalid descriptor without being asked. They count as
        // ready, or a caller would keep waiting on a dead socket.
        sockets[i].ready = (entries[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        ready += sockets[i].ready ? 1 : 0;
    }
    return ready;
}

std::uint16_t localPort(KinectSocketHandle socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool peerIPv4(KinectSocketHandle socket, std::uint32_t* address, std::uint16_t* port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(native(socket), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return false;
    *address = ntohl(peer.sin_addr.s_addr);
    *port = ntohs(peer.sin_port);
    return true;
}

bool peerClosed(KinectSocketHandle socket) {
    char byte = 0;
    // A receive gives 0 only for an orderly close. A waiting byte gives 1 and a failure a negative
    // number, so both answer false.
    return peekNow(socket, &byte, 1) == 0;
}

void shutDownAndDrain(KinectSocketHandle socket, int timeoutMs) {
    (void)::shutdown(native(socket), kShutDownSending);
    // One deadline covers the whole drain, so a peer that keeps sending cannot extend it.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<SocketWait> waits{{socket}};
    char discard[4096];
    for (;;) {
        // Rounded up: a drain of 1 ms still gets its one wait.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        // The test for 0 comes first because poll takes a negative time-out as no limit. An
        // interrupted wait returns 0 and ends the drain early.
        if (left.count() <= 0 || waitForSockets(waits, static_cast<int>(left.count())) <= 0) return;
        if (::recv(native(socket), discard, sizeof discard, 0) <= 0) return;
    }
}

std::string peekWaiting(KinectSocketHandle socket, std::size_t maxBytes) {
    std::vector<SocketWait> waits{{socket}};
    // A time-out of 0 only looks. The peek runs after a positive answer, since on Windows it could
    // block otherwise.
    if (socket == KINECT_INVALID_SOCKET || waitForSockets(waits, 0) <= 0) return {};
    std::string bytes(maxBytes, '\0');
    const int got = peekNow(socket, bytes.data(), maxBytes);
    // A closed peer (0) and a failed peek (negative) both give the empty string.
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

}  // namespace quorlane::tools
