/*
 * Binds a loopback listener to a port the kernel picks, then connects to it until one connect
 * stalls, which marks the queue as full. Every socket opened for this stays open, as does each one
 * acceptWithin takes, until the destructor closes them with the listener.
 */
#include "full_listener.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quorlane::test {

FullListener::FullListener() {
    mSocket = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(mSocket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(mSocket, 0) != 0 ||
        ::getsockname(mSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return;
    }
    // address held port 0 for the bind; getsockname has put the kernel's choice in it, which the
    // connects below need.
    mPort = ntohs(address.sin_port);
    // Bounded: the queue holds one or two on the kernels in use.
    for (int i = 0; i < 8; ++i) {
        if (!connectWithin(address, 200)) {
            mFull = true;
            break;
        }
    }
}

FullListener::~FullListener() {
    for (int fd : mSockets) ::close(fd);
    ::close(mSocket);
}

void FullListener::acceptWithin(int timeoutMs) {
    pollfd entry{mSocket, POLLIN, 0};
    if (::poll(&entry, 1, timeoutMs) != 1) return;
    const int fd = ::accept(mSocket, nullptr, nullptr);
    if (fd >= 0) mSockets.push_back(fd);
}

bool FullListener::connectWithin(const sockaddr_in& address, int timeoutMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    mSockets.push_back(fd);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
        return true;
    }
    pollfd entry{fd, POLLOUT, 0};
    if (::poll(&entry, 1, timeoutMs) != 1) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // Writable only means that the connect has ended; SO_ERROR tells whether it succeeded.
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

}  // namespace quorlane::test
