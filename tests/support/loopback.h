// Raw TCP peers on loopback for tests: a listener on a port the system
// chooses and a connected peer that sends and receives exact bytes. Built on
// the library's platform layer so that the same tests run on every platform.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"

namespace quorlane::test {

using Bytes = std::vector<std::uint8_t>;
using platform::SocketHandle;

// A connected socket, closed when destroyed.
class RawPeer {
public:
    RawPeer() = default;
    explicit RawPeer(SocketHandle socket) : mSocket(socket) {}
    RawPeer(RawPeer&& other) noexcept;
    RawPeer& operator=(RawPeer&& other) noexcept;
    ~RawPeer();

    // Connects to 127.0.0.1:port; check valid() afterwards.
    static RawPeer connectTo(std::uint16_t port);

    bool valid() const { return mSocket != platform::kInvalidSocket; }
    SocketHandle handle() const { return mSocket; }
    // Gives up ownership: the socket is no longer closed by this object.
    SocketHandle release();

    // Sends every byte; false when a send failed.
    bool send(const Bytes& bytes);
    bool send(const void* data, std::size_t length);
    // Receives exactly length bytes; fewer when the peer closed or failed.
    Bytes receive(std::size_t length);
    // Receives until the peer closes the connection.
    Bytes receiveUntilClosed();
    void close();

private:
    SocketHandle mSocket = platform::kInvalidSocket;
};

// A listening socket on 127.0.0.1 and a port the system chose.
class RawListener {
public:
    RawListener();
    ~RawListener();
    RawListener(const RawListener&) = delete;
    RawListener& operator=(const RawListener&) = delete;

    std::uint16_t port() const { return mPort; }
    RawPeer accept();

private:
    SocketHandle mSocket = platform::kInvalidSocket;
    std::uint16_t mPort = 0;
};

// A port on which nothing listens right now (bound, then released).
std::uint16_t unusedPort();

// Little-endian helpers for building expected wire bytes.
void appendU32(Bytes& bytes, std::uint32_t value);
void appendText(Bytes& bytes, const std::string& text, std::size_t width);

}  // namespace quorlane::test
