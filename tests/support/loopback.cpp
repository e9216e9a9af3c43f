/*
 * Gives tests plain blocking-style send and receive loops over the platform layer's single calls.
 * A RawListener binds to a port chosen by the system, a RawPeer connects to that port, and accept
 * wraps the other end in a second RawPeer. Each object owns one socket handle, with kInvalidSocket
 * standing for none, and moving or releasing a peer hands that ownership on. Setup failures leave
 * the object without a socket instead of throwing.
 */
#include "loopback.h"

#include <string>

namespace quorlane::test {
namespace {

// Starts the socket library once for the whole test process (Winsock needs
// it before any socket call; the library's own start-ups are counted).
struct SocketLibrary {
    SocketLibrary() { platform::startup(); }
    ~SocketLibrary() { platform::cleanup(); }
};

// The static is built on the first call and destroyed at process exit, so repeated calls cost no
// further start-up.
void ensureSocketLibrary() { static SocketLibrary library; }

}  // namespace

RawPeer::RawPeer(RawPeer&& other) noexcept : mSocket(other.release()) {}

RawPeer& RawPeer::operator=(RawPeer&& other) noexcept {
    // Without this check a move onto itself would close the very socket it is meant to keep.
    if (this != &other) {
        close();
        mSocket = other.release();
    }
    return *this;
}

RawPeer::~RawPeer() { close(); }

RawPeer RawPeer::connectTo(std::uint16_t port) {
    ensureSocketLibrary();
    addrinfo* addresses = nullptr;
    if (platform::resolveClient("127.0.0.1", std::to_string(port).c_str(), &addresses) != 0) {
        return RawPeer();
    }
    SocketHandle socket = platform::openSocketFor(addresses);
    // A refused connection ends with the socket closed and the handle invalid, so the returned
    // peer reports valid() as false.
    if (socket != platform::kInvalidSocket && platform::connectTo(socket, addresses) != 0) {
        platform::closeSocket(socket);
        socket = platform::kInvalidSocket;
    }
    // Both opening and connecting read the address list, so it is freed after them, on success and
    // failure alike.
    platform::freeAddresses(addresses);
    return RawPeer(socket);
}

SocketHandle RawPeer::release() {
    SocketHandle socket = mSocket;
    mSocket = platform::kInvalidSocket;
    return socket;
}

bool RawPeer::send(const Bytes& bytes) { return send(bytes.data(), bytes.size()); }

bool RawPeer::send(const void* data, std::size_t length) {
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::size_t sent = 0;
    // One call may take just part of the data, so the rest is offered again from where it stopped:
    // after 600 of 1000 bytes, the next call gets 400.
    while (sent < length) {
        int result = platform::sendOnce(mSocket, bytes + sent, static_cast<int>(length - sent));
        if (result <= 0) return false;
        sent += static_cast<std::size_t>(result);
    }
    return true;
}

Bytes RawPeer::receive(std::size_t length) {
    Bytes bytes(length);
    std::size_t received = 0;
    while (received < length) {
        int result = platform::recvOnce(mSocket, bytes.data() + received,
                                        static_cast<int>(length - received));
        if (result <= 0) break;
        received += static_cast<std::size_t>(result);
    }
    // Cuts off the unfilled tail, so a short result shows in size() and not as trailing zeros.
    bytes.resize(received);
    return bytes;
}

Bytes RawPeer::receiveUntilClosed() {
    Bytes bytes;
    std::uint8_t chunk[65536];
    for (;;) {
        int result = platform::recvOnce(mSocket, chunk, sizeof chunk);
        // Zero means the peer closed and a negative result an error; both end the loop, and the
        // bytes gathered until then are returned.
        if (result <= 0) break;
        bytes.insert(bytes.end(), chunk, chunk + result);
    }
    return bytes;
}

void RawPeer::close() {
    if (mSocket != platform::kInvalidSocket) {
        platform::closeSocket(mSocket);
        mSocket = platform::kInvalidSocket;
    }
}

RawListener::RawListener() {
    ensureSocketLibrary();
    addrinfo* addresses = nullptr;
    // Port "0" asks the system for a free port, which localPort reads back once the socket is
    // bound.
    if (platform::resolveClient("127.0.0.1", "0", &addresses) != 0) return;
    mSocket = platform::openSocketFor(addresses);
    if (mSocket != platform::kInvalidSocket && (platform::bindTo(mSocket, addresses) != 0 ||
                                                platform::listenWithMaxBacklog(mSocket) != 0)) {
        platform::closeSocket(mSocket);
        mSocket = platform::kInvalidSocket;
    }
    platform::freeAddresses(addresses);
    if (mSocket != platform::kInvalidSocket) mPort = platform::localPort(mSocket);
}

RawListener::~RawListener() {
    if (mSocket != platform::kInvalidSocket) platform::closeSocket(mSocket);
}

RawPeer RawListener::accept() {
    std::uint8_t ip[4];
    std::uint16_t port = 0;
    return RawPeer(platform::acceptIPv4(mSocket, ip, &port));
}

// The listener closes on return, so another process could take the port before the caller uses it.
std::uint16_t unusedPort() {
    RawListener listener;
    return listener.port();
}

// Lowest byte first: 0x01020304 is appended as 04 03 02 01.
void appendU32(Bytes& bytes, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
}

// Appends exactly width bytes: "AB" at width 4 gives 41 42 00 00, and longer text is cut.
void appendText(Bytes& bytes, const std::string& text, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) {
        bytes.push_back(i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0);
    }
}

}  // namespace quorlane::test
