// POSIX poll and socket options, or their Winsock counterparts.
#include "socket_wait.h"

#include <chrono>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace quorlane::tools {
namespace {

#ifdef _WIN32
using NativeSocket = SOCKET;
using PollEntry = WSAPOLLFD;
int pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    return ::WSAPoll(entries, static_cast<ULONG>(count), timeoutMs);
}
bool interrupted() { return false; }
#else
using NativeSocket = int;
using PollEntry = pollfd;
int pollSockets(PollEntry* entries, std::size_t count, int timeoutMs) {
    return ::poll(entries, static_cast<nfds_t>(count), timeoutMs);
}
bool interrupted() { return errno == EINTR; }
#endif

NativeSocket native(KinectSocketHandle socket) { return static_cast<NativeSocket>(socket); }

}  // namespace

int waitForSockets(std::vector<SocketWait>& sockets, int timeoutMs) {
    std::vector<PollEntry> entries(sockets.size());
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        entries[i].fd = native(sockets[i].socket);
        entries[i].events = POLLIN;
        sockets[i].ready = false;
    }
    const int result = pollSockets(entries.data(), entries.size(), timeoutMs);
    if (result < 0) return interrupted() ? 0 : -1;
    int ready = 0;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        sockets[i].ready = (entries[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0;
        ready += sockets[i].ready ? 1 : 0;
    }
    return ready;
}

bool sendAtOnce(KinectSocketHandle socket) {
#ifdef _WIN32
    const char on = 1;
#else
    const int on = 1;
#endif
    return ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void closeSocket(KinectSocketHandle socket) {
    if (socket == KINECT_INVALID_SOCKET) return;
#ifdef _WIN32
    ::closesocket(native(socket));
#else
    ::close(native(socket));
#endif
}

std::uint16_t localPort(KinectSocketHandle socket) {
    sockaddr_in address{};
#ifdef _WIN32
    int length = sizeof address;
#else
    socklen_t length = sizeof address;
#endif
    if (::getsockname(native(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return 0;
    return ntohs(address.sin_port);
}

bool peerIPv4(KinectSocketHandle socket, std::uint32_t* address, std::uint16_t* port) {
    sockaddr_in peer{};
#ifdef _WIN32
    int length = sizeof peer;
#else
    socklen_t length = sizeof peer;
#endif
    if (::getpeername(native(socket), reinterpret_cast<sockaddr*>(&peer), &length) != 0 ||
        peer.sin_family != AF_INET)
        return false;
    *address = ntohl(peer.sin_addr.s_addr);
    *port = ntohs(peer.sin_port);
    return true;
}

bool deferAccept(KinectSocketHandle listenSocket, int seconds) {
#ifdef TCP_DEFER_ACCEPT
    return ::setsockopt(native(listenSocket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                        sizeof seconds) == 0;
#else
    (void)listenSocket;
    (void)seconds;
    return false;
#endif
}

bool peerClosed(KinectSocketHandle socket) {
    char byte = 0;
#ifdef _WIN32
    return ::recv(native(socket), &byte, 1, MSG_PEEK) == 0;
#else
    return ::recv(native(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
#endif
}

void sendWithoutWaiting(KinectSocketHandle socket, const std::string& text) {
#ifdef _WIN32
    u_long nonBlocking = 1;
    (void)::ioctlsocket(native(socket), FIONBIO, &nonBlocking);
    (void)::send(native(socket), text.data(), static_cast<int>(text.size()), 0);
    nonBlocking = 0;
    (void)::ioctlsocket(native(socket), FIONBIO, &nonBlocking);
#else
    (void)::send(native(socket), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
#endif
}

void shutDownAndDrain(KinectSocketHandle socket, int timeoutMs) {
#ifdef _WIN32
    (void)::shutdown(native(socket), SD_SEND);
#else
    (void)::shutdown(native(socket), SHUT_WR);
#endif
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<SocketWait> waits{{socket}};
    char discard[4096];
    for (;;) {
        // Rounded up: a drain of 1 ms still gets its one wait.
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || waitForSockets(waits, static_cast<int>(left.count())) <= 0) return;
        if (::recv(native(socket), discard, sizeof discard, 0) <= 0) return;
    }
}

}  // namespace quorlane::tools

// ---- Stopping blocked calls and finding the library's socket (clients) ----

#include <csignal>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

namespace quorlane::tools {
namespace {

// Descriptors above this are not looked at: a process's sockets sit at the
// lowest free numbers, and the scan must stay short inside a signal handler.
constexpr int kMostDescriptorsScanned = 65536;
volatile std::sig_atomic_t gDescriptorsToScan = kMostDescriptorsScanned;

#ifndef _WIN32
int descriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > static_cast<rlim_t>(kMostDescriptorsScanned))
        return kMostDescriptorsScanned;
    return static_cast<int>(limit.rlim_cur);
}

bool isConnectedStream(int descriptor) {
    struct stat status {};
    if (::fstat(descriptor, &status) != 0 || !S_ISSOCK(status.st_mode)) return false;
    int type = 0;
    socklen_t typeLength = sizeof type;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &typeLength) != 0 ||
        type != SOCK_STREAM)
        return false;
    sockaddr_storage peer{};
    socklen_t peerLength = sizeof peer;
    return ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0 &&
           (peer.ss_family == AF_INET || peer.ss_family == AF_INET6);
}
#endif

}  // namespace

void prepareShutDownEverySocket() {
#ifndef _WIN32
    gDescriptorsToScan = descriptorLimit();
#endif
}

void shutDownEverySocket() {
#ifndef _WIN32
    const int savedErrno = errno;
    const int count = gDescriptorsToScan;
    for (int descriptor = STDERR_FILENO + 1; descriptor < count; ++descriptor)
        (void)::shutdown(descriptor, SHUT_RDWR);  // ENOTSOCK or EBADF for the others
    errno = savedErrno;
#endif
}

KinectSocketHandle findConnectedSocket() {
    KinectSocketHandle found = KINECT_INVALID_SOCKET;
#ifndef _WIN32
    const int count = descriptorLimit();
    for (int descriptor = 0; descriptor < count; ++descriptor) {
        if (!isConnectedStream(descriptor)) continue;
        if (found != KINECT_INVALID_SOCKET) return KINECT_INVALID_SOCKET;
        found = static_cast<KinectSocketHandle>(descriptor);
    }
#endif
    return found;
}

std::string peekWaiting(KinectSocketHandle socket, std::size_t maxBytes) {
    std::vector<SocketWait> waits{{socket}};
    if (socket == KINECT_INVALID_SOCKET || waitForSockets(waits, 0) <= 0) return {};
    std::string bytes(maxBytes, '\0');
#ifdef _WIN32
    const int got = ::recv(native(socket), bytes.data(), static_cast<int>(maxBytes), MSG_PEEK);
#else
    const ssize_t got = ::recv(native(socket), bytes.data(), maxBytes, MSG_PEEK | MSG_DONTWAIT);
#endif
    bytes.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return bytes;
}

}  // namespace quorlane::tools
