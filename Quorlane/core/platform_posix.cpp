// POSIX half of the platform layer.
#include "platform.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlane::platform {
namespace {

std::atomic<int> gOutstandingStartups{0};

// kInvalidSocket, all ones, narrows to -1, which the socket calls refuse with EBADF.
int native(SocketHandle socket) { return static_cast<int>(socket); }

// Every negative descriptor becomes the one invalid value, so callers compare with kInvalidSocket
// alone.
SocketHandle handle(int fd) { return fd < 0 ? kInvalidSocket : static_cast<SocketHandle>(fd); }

// Linux refuses a one-byte option value, so an int holding 1 is passed.
int setFlagOption(SocketHandle socket, int level, int name) {
    int on = 1;
    return ::setsockopt(native(socket), level, name, &on, sizeof on);
}

int resolve(const char* host, const char* service, const addrinfo& hints, addrinfo** out) {
    int result = ::getaddrinfo(host, service, &hints, out);
    // After a failure the content of out is unspecified; null keeps freeAddresses from freeing a
    // list that was never made.
    if (result != 0) *out = nullptr;
    return result;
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

// errno belongs to the calling thread and may be overwritten by its next system call, so read it
// straight after the failure.
int lastSocketError() { return errno; }

int resolveClient(const char* host, const char* service, addrinfo** out) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo would list each address once for every type it knows.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return resolve(host, service, hints, out);
}

int resolveServer(const char* service, addrinfo** out) {
    addrinfo hints{};
    hints.ai_flags = AI_PASSIVE;
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    return resolve(nullptr, service, hints, out);
}

void freeAddresses(addrinfo* list) {
    // Frees the whole list at once; entries reached through nextAddress end with it.
    if (list != nullptr) ::freeaddrinfo(list);
}

const addrinfo* nextAddress(const addrinfo* address) { return address->ai_next; }

SocketHandle openSocketFor(const addrinfo* address) {
    // Close-on-exec is set in the same call that creates the socket, so a program started by
    // another thread cannot inherit it in between.
    return handle(::socket(address->ai_family, address->ai_socktype | SOCK_CLOEXEC,
                           address->ai_protocol));
}

int connectTo(SocketHandle socket, const addrinfo* address) {
    int result;
    do {
        result = ::connect(native(socket), address->ai_addr, address->ai_addrlen);
    } while (result < 0 && errno == EINTR);
    return result;
}

int bindTo(SocketHandle socket, const addrinfo* address) {
    return ::bind(native(socket), address->ai_addr, address->ai_addrlen);
}

int listenWithMaxBacklog(SocketHandle socket) { return ::listen(native(socket), SOMAXCONN); }

// Not repeated on EINTR: Linux has released the descriptor by then, and its number may already
// belong to another open file.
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

std::uint16_t localPort(SocketHandle socket) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    // Also tells the port the system chose for a socket bound to port 0.
    if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&local), &length) != 0) return 0;
    if (local.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    if (local.ss_family == AF_INET6)
        return ntohs(reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return 0;
}

int sendOnce(SocketHandle socket, const void* data, int length) {
    ssize_t sent;
    do {
        // May take fewer than length bytes; the count returned says how many. EINTR is reported
        // only when nothing was taken, so the retry cannot send bytes twice.
        sent = ::send(native(socket), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    } while (sent < 0 && errno == EINTR);
    return static_cast<int>(sent);
}

int recvOnce(SocketHandle socket, void* buffer, int length) {
    ssize_t received;
    do {
        // 0 for a non-zero length means the peer has closed its sending side; it is not an error
        // and leaves errno alone.
        received = ::recv(native(socket), buffer, static_cast<size_t>(length), 0);
    } while (received < 0 && errno == EINTR);
    return static_cast<int>(received);
}

std::int64_t steadyNanoseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Widened before the product, which a 32-bit time_t could not hold: 5 s and 20 ns give
    // 5000000020.
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::tm localTimeNow() {
    std::time_t now = std::time(nullptr);
    // localtime_r fills this local struct, where localtime would share one static result between
    // threads.
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

}  // namespace quorlane::platform
