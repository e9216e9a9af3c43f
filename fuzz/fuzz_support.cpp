#include "fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>

#include <utility>

#include "quorlane.h"

namespace quorlane::fuzz {
namespace {

class NullBuffer : public std::streambuf {
protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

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
test::RawPeer connectRender(std::uint32_t options) {
    static test::RawListener listener;
    check(listener.port() != 0, "listen failed");
    check(kinect_init_render_with("127.0.0.1", listener.port(), options) == KINECT_OK,
          "render init failed");
    test::RawPeer accepted = listener.accept();
    check(accepted.valid(), "accept failed");
    return accepted;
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
    return quorlane::platform::localPort(listener);
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s (errno %d)\n", what, errno);
    std::abort();
}

void closeAbortively(int socket) {
    linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(socket);
}

Peer::Peer(test::RawPeer connection, const std::uint8_t* data, std::size_t size, bool drain)
    : mConnection(std::move(connection)) {
    check(mConnection.valid(), "connect failed");
    const int socket = static_cast<int>(mConnection.handle());
    mSender = std::thread([socket, data, size] {
        sendAll(socket, data, size);
        ::shutdown(socket, SHUT_WR);
    });
    if (drain) mDrainer = std::thread([socket] { drainUntilClosed(socket); });
}

Peer::~Peer() { stop(); }

void Peer::stop() {
    if (!mConnection.valid()) return;
    const int socket = static_cast<int>(mConnection.release());
    ::shutdown(socket, SHUT_RDWR);
    mSender.join();
    if (mDrainer.joinable()) mDrainer.join();
    closeAbortively(socket);
}

RenderSession::RenderSession(const std::uint8_t* data, std::size_t size, std::uint32_t options)
    : mMediator(connectRender(options), data, size, false) {}

RenderSession::~RenderSession() {
    // The mediator's end goes first and abortively, so that the render end
    // is reset and neither lingers.
    mMediator.stop();
    kinect_disconnect();
}

}  // namespace quorlane::fuzz
