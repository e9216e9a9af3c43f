// Linux half of the platform layer (accept4 and SOCK_CLOEXEC are Linux calls).
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "native_socket.h"

namespace quorlane::platform {
namespace {

std::atomic<int> gOutstandingStartups{0};

SocketHandle handle(int fd) { return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd); }

// Linux refuses a one-byte option value, so an int holding 1 is passed.
int setFlagOption(SocketHandle socket, int level, int name) {
    int on = 1;
    return ::setsockopt(native(socket), level, name, &on, sizeof on);
}

}  // namespace

// POSIX sockets need no start-up; the calls only count, so that the pairing
// of start-up and clean-up can be checked on every platform.
int startup() {
    ++gOutstandingStartups;
    return 0;
}

void cleanup() { --gOutstandingStartups; }

int outstandingStartups() { return gOutstandingStartups; }

int lastSocketError() { return errno; }

SocketHandle openSocketFor(const addrinfo* address) {
    return handle(
        ::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC, address->ai_protocol));
}

int connectTo(SocketHandle socket, const addrinfo* address) {
    if (::connect(native(socket), address->ai_addr, address->ai_addrlen) == 0) return 0;
    if (errno != EINTR) return -1;
    // An interrupted connect goes on without the caller, and a second
    // connect would fail as already in progress: its end is awaited and its
    // own result read instead.
    pollfd entry{native(socket), POLLOUT, 0};
    while (::poll(&entry, 1, -1) < 0) {
        if (errno != EINTR) return -1;
    }
    const int error = pendingError(socket);
    if (error == 0) return 0;
    errno = error;
    return -1;
}

int bindTo(SocketHandle socket, const addrinfo* address) {
    return ::bind(native(socket), address->ai_addr, address->ai_addrlen);
}

int listenWithMaxBacklog(SocketHandle socket) { return ::listen(native(socket), SOMAXCONN); }

int closeSocket(SocketHandle socket) { return ::close(native(socket)); }

int enableKeepAlive(SocketHandle socket) { return setFlagOption(socket, SOL_SOCKET, SO_KEEPALIVE); }

int disableNagle(SocketHandle socket) { return setFlagOption(socket, IPPROTO_TCP, TCP_NODELAY); }

SocketHandle acceptIPv4(SocketHandle listenSocket, std::uint8_t ipv4[4], std::uint16_t* port) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd;
    do {
        fd = ::accept4(native(listenSocket), reinterpret_cast<sockaddr*>(&peer), &length,
                       SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    std::memcpy(ipv4, &peer.sin_addr.s_addr, 4);
    *port = ntohs(peer.sin_port);
    return handle(fd);
}

int sendOnce(SocketHandle socket, const void* data, int length) {
    ssize_t sent;
    do {
        sent = ::send(native(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
}

int sendWithoutWaiting(SocketHandle socket, const void* data, int length) {
    ssize_t sent;
    do {
        sent =
            ::send(native(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
}

int recvOnce(SocketHandle socket, void* buffer, int length) {
    ssize_t received;
    do {
        received = ::recv(native(socket), buffer, static_cast<size_t>(length), 0);
    } while (received < 0 && errno == EINTR);
    return static_cast<int>(received);
}

int setBlocking(SocketHandle socket, bool blocking) {
    const int flags = ::fcntl(native(socket), F_GETFL);
    if (flags < 0) return -1;
    const int wanted = blocking ? flags & ~O_NONBLOCK : flags | O_NONBLOCK;
    return wanted == flags ? 0 : ::fcntl(native(socket), F_SETFL, wanted);
}

bool lastCallWouldBlock() {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINPROGRESS;
}

int pendingError(SocketHandle socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return errno;
    return error;
}

int waitFor(SocketHandle socket, Readiness readiness, int timeoutMs) {
    // poll skips a negative descriptor instead of failing on it.
    if (native(socket) < 0) return -1;
    const short events = readiness == Readiness::Readable ? POLLIN : POLLOUT;
    pollfd entry{native(socket), events, 0};
    const int result = ::poll(&entry, 1, timeoutMs);
    if (result < 0) return errno == EINTR ? 0 : -1;
    return result > 0 ? 1 : 0;
}

std::int64_t steadyNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::tm localTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace quorlane::platform
