/*
 * Asks the system for a socket option's current value and turns it into a yes or no, with one
 * helper covering both the Winsock and the POSIX form of getsockopt.
 */
#include "socket_options.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

namespace quorlane::test {
namespace {

// A failed query counts as off, so false can also mean that the socket was not valid.
bool optionOn(platform::SocketHandle socket, int level, int name) {
#if defined(_WIN32)
    DWORD value = 0;
    int length = sizeof value;
    if (getsockopt(static_cast<SOCKET>(socket), level, name, reinterpret_cast<char*>(&value),
                   &length) != 0) {
        return false;
    }
    // Winsock may report the option in a single byte.
    return length == 1 ? (value & 0xFF) != 0 : value != 0;
#else
    int value = 0;
    socklen_t length = sizeof value;
    if (getsockopt(static_cast<int>(socket), level, name, &value, &length) != 0) return false;
    // Any nonzero value is on, since some systems return a flag's bit and not 1.
    return value != 0;
#endif
}

}  // namespace

bool keepAliveEnabled(platform::SocketHandle socket) {
    return optionOn(socket, SOL_SOCKET, SO_KEEPALIVE);
}

bool nagleDisabled(platform::SocketHandle socket) {
    return optionOn(socket, IPPROTO_TCP, TCP_NODELAY);
}

}  // namespace quorlane::test
