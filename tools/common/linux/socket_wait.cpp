// The Linux part of socket_wait.h: socket options, closing, and the scan of
// the process's descriptors that stops blocked calls.
#include "socket_wait.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include "socket_native.h"

namespace quorlane::tools {

bool sendAtOnce(KinectSocketHandle socket) {
    const int on = 1;
    return ::setsockopt(native(socket), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) == 0;
}

void closeSocket(KinectSocketHandle socket) {
    if (socket == KINECT_INVALID_SOCKET) return;
    ::close(native(socket));
}

bool deferAccept(KinectSocketHandle listenSocket, int seconds) {
    return ::setsockopt(native(listenSocket), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                        sizeof seconds) == 0;
}

void sendWithoutWaiting(KinectSocketHandle socket, const std::string& text) {
    (void)::send(native(socket), text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

namespace {

// Descriptors above this are not looked at: a process's sockets sit at the
// lowest free numbers, and the scan must stay short inside a signal handler.
constexpr int kMostDescriptorsScanned = 65536;
volatile std::sig_atomic_t gDescriptorsToScan = kMostDescriptorsScanned;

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

}  // namespace

void prepareShutDownEverySocket() { gDescriptorsToScan = descriptorLimit(); }

void shutDownEverySocket() {
    const int savedErrno = errno;
    const int count = gDescriptorsToScan;
    for (int descriptor = STDERR_FILENO + 1; descriptor < count; ++descriptor)
        (void)::shutdown(descriptor, SHUT_RDWR);  // ENOTSOCK or EBADF for the others
    errno = savedErrno;
}

KinectSocketHandle findConnectedSocket() {
    KinectSocketHandle found = KINECT_INVALID_SOCKET;
    const int count = descriptorLimit();
    for (int descriptor = 0; descriptor < count; ++descriptor) {
        if (!isConnectedStream(descriptor)) continue;
        if (found != KINECT_INVALID_SOCKET) return KINECT_INVALID_SOCKET;
        found = static_cast<KinectSocketHandle>(descriptor);
    }
    return found;
}

}  // namespace quorlane::tools
