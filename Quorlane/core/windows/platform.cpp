// Winsock half of the platform layer.
#include "native_socket.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace quorlane::platform {
namespace {

std::atomic<int> gOutstandingStartups{0};

SocketHandle handle(SOCKET socket) {
    return socket == INVALID_SOCKET ? kInvalidSocket : static_cast<SocketHandle>(socket);
}

// Winsock takes a one-byte option value holding 1, with a length of 1.
int setFlagOption(SocketHandle socket, int level, int name) {
    const char on = 1;
    return ::setsockopt(native(socket), level, name, &on, 1);
}

}  // namespace

int startup() {
    WSADATA data;
    int result = ::WSAStartup(MAKEWORD(2, 2), &data);
    if (result == 0) ++gOutstandingStartups;
    return result;
}

void cleanup() {
    --gOutstandingStartups;
    ::WSACleanup();
}

int outstandingStartups() { return gOutstandingStartups; }

int lastSocketError() { return ::WSAGetLastError(); }

SocketHandle openSocketFor(const addrinfo* address) {
    return handle(::socket(address->ai_family, address->ai_socktype, address->ai_protocol));
}

int connectTo(SocketHandle socket, const addrinfo* address) {
    return ::connect(native(socket), address->ai_addr, static_cast<int>(address->ai_addrlen));
}

int bindTo(SocketHandle socket, const addrinfo* address) {
    return ::bind(native(socket), address->ai_addr, static_cast<int>(address->ai_addrlen));
}

int listenWithMaxBacklog(SocketHandle socket) { return ::listen(native(socket), SOMAXCONN); }

int closeSocket(SocketHandle socket) { return ::closesocket(native(socket)); }

int enableKeepAlive(SocketHandle socket) { return setFlagOption(socket, SOL_SOCKET, SO_KEEPALIVE); }

int disableNagle(SocketHandle socket) { return setFlagOption(socket, IPPROTO_TCP, TCP_NODELAY); }

SocketHandle acceptIPv4(SocketHandle listenSocket, std::uint8_t ipv4[4], std::uint16_t* port) {
    sockaddr_in peer{};
    int length = sizeof peer;
    SOCKET client = ::accept(native(listenSocket), reinterpret_cast<sockaddr*>(&peer), &length);
    std::memcpy(ipv4, &peer.sin_addr.s_addr, 4);
    *port = ntohs(peer.sin_port);
    // Winsock hands a non-blocking listener's mode on to the accepted socket.
    if (client != INVALID_SOCKET) setBlocking(handle(client), true);
    return handle(client);
}

int sendOnce(SocketHandle socket, const void* data, int length) {
    return ::send(native(socket), static_cast<const char*>(data), length, 0);
}

// Winsock has no flag for one call that must not wait: the socket is
// non-blocking for the call alone.
int sendWithoutWaiting(SocketHandle socket, const void* data, int length) {
    if (setBlocking(socket, false) != 0) return SOCKET_ERROR;
    const int sent = sendOnce(socket, data, length);
    const int error = ::WSAGetLastError();
    if (setBlocking(socket, true) != 0) return SOCKET_ERROR;
    ::WSASetLastError(error);
    return sent;
}

int recvOnce(SocketHandle socket, void* buffer, int length) {
    return ::recv(native(socket), static_cast<char*>(buffer), length, 0);
}

int setBlocking(SocketHandle socket, bool blocking) {
    u_long nonBlocking = blocking ? 0 : 1;
    return ::ioctlsocket(native(socket), FIONBIO, &nonBlocking);
}

// A non-blocking connect in progress reports WSAEWOULDBLOCK too.
bool lastCallWouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }

int pendingError(SocketHandle socket) {
    int error = 0;
    int length = sizeof error;
    if (::getsockopt(native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                     &length) != 0) {
        return ::WSAGetLastError();
    }
    return error;
}

int waitFor(SocketHandle socket, Readiness readiness, int timeoutMs) {
    const SHORT events = readiness == Readiness::Readable ? POLLRDNORM : POLLWRNORM;
    WSAPOLLFD entry{native(socket), events, 0};
    const int result = ::WSAPoll(&entry, 1, timeoutMs);
    if (result == SOCKET_ERROR) return -1;
    return result > 0 ? 1 : 0;
}

// Nanoseconds as whole seconds plus the remaining counts scaled, so that the
// product never overflows for any counter frequency.
std::int64_t steadyNanoseconds() {
    LARGE_INTEGER frequency;
    LARGE_INTEGER counter;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&counter);
    const std::int64_t seconds = counter.QuadPart / frequency.QuadPart;
    const std::int64_t rest = counter.QuadPart % frequency.QuadPart;
    return seconds * 1000000000 + rest * 1000000000 / frequency.QuadPart;
}

std::tm localTimeNow() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_s(&local, &now);
    return local;
}

}  // namespace quorlane::platform
