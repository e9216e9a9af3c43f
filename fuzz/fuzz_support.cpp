#include "fuzz_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <streambuf>
#include <sys/socket.h>
#include <unistd.h>

#include "quorlane.h"

namespace quorlane::fuzz {
namespace {

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

sockaddr_in loopbackAddress(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

int newSocket() {
    int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    check(socket >= 0, "socket failed");
    return socket;
}

void sendAll(int socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        ssize_t sent = ::send(socket, data, size, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        // The library's end went away: the rest is of no use to it.
        if (sent <= 0) return;
        data += sent;
        size -= static_cast<std::size_t>(sent);
    }
}

// Starts a render object against a listener kept for the whole process and
// returns the listener's end of the new connection.
int connectRender() {
    static const int listener = listenLoopback();
    check(kinect_init_render("127.0.0.1", portOf(listener)) == KINECT_OK, "render init failed");
    return acceptOne(listener);
}

void drainUntilClosed(int socket) {
    std::uint8_t chunk[65536];
    for (;;) {
        ssize_t received = ::recv(socket, chunk, sizeof chunk, 0);
        if (received < 0 && errno == EINTR) continue;
        if (received <= 0) return;
    }
}

}  // namespace

void silenceLog() {
    // Never destroyed: std::cout is flushed after static objects are gone.
    static NullBuffer* const nothing = new NullBuffer;
    std::cout.rdbuf(nothing);
}

std::uint16_t startMediator() {
    silenceLog();
    KinectSocketHandle listener = KINECT_INVALID_SOCKET;
    check(kinect_init_mediator(&listener, 0) == KINECT_OK, "mediator init failed");
    return portOf(static_cast<int>(listener));
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s (errno %d)\n", what, errno);
    std::abort();
}

int listenLoopback() {
    int listener = newSocket();
    sockaddr_in address = loopbackAddress(0);
    check(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0,
          "bind failed");
    check(::listen(listener, SOMAXCONN) == 0, "listen failed");
    return listener;
}

std::uint16_t portOf(int socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    check(::getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length) == 0,
          "getsockname failed");
    return ntohs(address.sin_port);
}

int connectLoopback(std::uint16_t port) {
    int socket = newSocket();
    sockaddr_in address = loopbackAddress(port);
    if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return socket;
    }
    // The engine's timer signals interrupt calls; an interrupted connect goes
    // on in the background.
    check(errno == EINTR, "connect failed");
    pollfd writable{socket, POLLOUT, 0};
    while (::poll(&writable, 1, -1) < 0) check(errno == EINTR, "poll failed");
    int error = 0;
    socklen_t length = sizeof error;
    check(::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0,
          "connect failed");
    return socket;
}

int acceptOne(int listener) {
    int socket;
    do {
        socket = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    } while (socket < 0 && errno == EINTR);
    check(socket >= 0, "accept failed");
    return socket;
}

void closeAbortively(int socket) {
    linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(socket);
}

Peer::Peer(int socket, const std::uint8_t* data, std::size_t size, bool drain)
    : mSocket(socket), mSender([socket, data, size] {
          sendAll(socket, data, size);
          ::shutdown(socket, SHUT_WR);
      }) {
    if (drain) mDrainer = std::thread([socket] { drainUntilClosed(socket); });
}

Peer::~Peer() { stop(); }

void Peer::stop() {
    if (mSocket < 0) return;
    ::shutdown(mSocket, SHUT_RDWR);
    mSender.join();
    if (mDrainer.joinable()) mDrainer.join();
    closeAbortively(mSocket);
    mSocket = -1;
}

RenderSession::RenderSession(const std::uint8_t* data, std::size_t size)
    : mMediator(connectRender(), data, size, false) {}

RenderSession::~RenderSession() {
    // The mediator's end goes first and abortively, so that the render end
    // is reset and neither lingers.
    mMediator.stop();
    kinect_disconnect();
}

}  // namespace quorlane::fuzz
