// POSIX poll and socket options, or their Winsock counterparts.
#include "socket_wait.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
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

bool setTimeout(KinectSocketHandle socket, int option, int timeoutMs) {
#ifdef _WIN32
    const DWORD value = static_cast<DWORD>(timeoutMs);
    return ::setsockopt(native(socket), SOL_SOCKET, option, reinterpret_cast<const char*>(&value),
                        sizeof value) == 0;
#else
    timeval value{};
    value.tv_sec = timeoutMs / 1000;
    value.tv_usec = static_cast<decltype(value.tv_usec)>(timeoutMs % 1000) * 1000;
    return ::setsockopt(native(socket), SOL_SOCKET, option, &value, sizeof value) == 0;
#endif
}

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

bool setSocketTimeouts(KinectSocketHandle socket, int timeoutMs) {
    const bool receive = setTimeout(socket, SO_RCVTIMEO, timeoutMs);
    const bool send = setTimeout(socket, SO_SNDTIMEO, timeoutMs);
    return receive && send;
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

}  // namespace quorlane::tools
