/*
 * Gives fuzz targets both ends of a connection to the library: raw loopback peers send it the
 * input bytes, and checks on what comes back abort the process when a rule is broken. A
 * RenderSession connects the library's render end to a Peer, whose thread sends the input while
 * the caller fetches and has the decoded elements checked. The input is borrowed, not copied, so
 * it must outlive the Peer's stop(). The listener, the silenced std::cout and the vertex array of
 * copyDevice are shared by the whole process and stay from one input to the next.
 */
#include "fuzz_support.h"

#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>

#include <utility>
#include <vector>

#include "quorlane.h"

namespace quorlane::fuzz {
namespace {

class NullBuffer : public std::streambuf {
protected:
    // not_eof keeps the result from reading as EOF, which would set badbit on the stream.
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
};

void sendAll(int socket, const std::uint8_t* data, std::size_t size) {
    while (size > 0) {
        // Without MSG_NOSIGNAL, a send after the other end has closed would raise SIGPIPE and end
        // the process.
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
    // Connecting before accepting works on one thread because the kernel completes the handshake
    // from the listen backlog.
    check(kinect_init_render_with("127.0.0.1", listener.port(), options) == KINECT_OK,
          "render init failed");
    test::RawPeer accepted = listener.accept();
    check(accepted.valid(), "accept failed");
    return accepted;
}

// Keeps the socket's receive buffer from filling up, which would block the library's sends.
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

// SIGABRT makes the fuzzer keep the input as a crash. The errno shown may be left over from an
// earlier call.
void fail(const char* what) {
    std::fprintf(stderr, "fuzz check failed: %s (errno %d)\n", what, errno);
    std::abort();
}

void closeAbortively(int socket) {
    // Lingering on for zero seconds makes close drop unsent data and send a reset, so no TIME_WAIT
    // entries pile up over many runs.
    linger reset{1, 0};
    ::setsockopt(socket, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(socket);
}

Peer::Peer(test::RawPeer connection, const std::uint8_t* data, std::size_t size, bool drain)
    : mConnection(std::move(connection)) {
    check(mConnection.valid(), "connect failed");
    const int socket = static_cast<int>(mConnection.handle());
    // The write side is shut down after the last byte, so a library read that wants more sees the
    // end of the stream instead of waiting.
    mSender = std::thread([socket, data, size] {
        sendAll(socket, data, size);
        ::shutdown(socket, SHUT_WR);
    });
    if (drain) mDrainer = std::thread([socket] { drainUntilClosed(socket); });
}

Peer::~Peer() { stop(); }

// Shutdown comes first because it wakes threads blocked in send or recv. The descriptor is closed
// only after the joins, or its number could be reused under a running thread. A second call
// returns at once.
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

namespace {

constexpr std::size_t kFloatsPerVertex = 6;

float sumOf(const float* vertices, std::uint64_t vertexCount) {
    float sum = 0.0f;
    for (std::uint64_t i = 0; i < kFloatsPerVertex * vertexCount; ++i) sum += vertices[i];
    return sum;
}

}  // namespace

void checkDecodedElement(const KinectDecodedFrame& element, std::uint8_t count) {
    check(element.deviceNum == count || element.deviceNum == 0, "element has another deviceNum");
    check(element.trianglesNum == 0 && element.triangles == nullptr, "element has triangles");
    // Widened to 64 bits: in 32 bits, 4294967295 + 1 would wrap to 0 and pass the limit.
    const std::uint64_t vertexCount = std::uint64_t{element.vertexNum} + element.secondaryVertexNum;
    check(vertexCount <= KINECT_MAX_FRAME_POINTS, "element has more points than a frame holds");
    if (element.vertices == nullptr) {
        check(vertexCount == 0, "counts without vertices");
        return;
    }
    check(element.dataType != 0, "a payload of data type 0 was decoded");
    // Reading every float lets a sanitizer catch a short or unset array; volatile keeps the sum
    // from being optimised away.
    volatile float sum = sumOf(element.vertices, vertexCount);
    (void)sum;
}

std::int32_t fetchIntoOwnArray() {
    std::uint8_t count = 0;
    KinectDecodedFrame* frames = nullptr;
    const std::int32_t result = kinect_fetch_all_devices_data(&count, &frames, false);
    // Checked whatever the result, so a failed fetch must also leave count and array in agreement.
    check((count == 0) == (frames == nullptr), "an array without a count, or the reverse");
    for (unsigned i = 0; i < count; ++i) checkDecodedElement(frames[i], count);
    kinect_free_devices_data(frames);
    return result;
}

// The index goes to the library unchecked, and each call overwrites the shared vertices.
CopiedDevice copyDevice(std::int32_t i) {
    // The documented room for any frame's vertices.
    static std::vector<float> vertices(kFloatsPerVertex * KINECT_MAX_FRAME_POINTS);
    char sn[KINECT_SN_LENGTH];
    std::uint8_t dataType = 0;
    std::uint32_t frameIndex = 0;
    CopiedDevice copied{};
    copied.result = kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &copied.vertexNum,
                                                      vertices.data(), &copied.secondaryVertexNum,
                                                      &copied.trianglesNum, nullptr, i);
    if (copied.result == KINECT_OK)
        check(
            std::uint64_t{copied.vertexNum} + copied.secondaryVertexNum <= KINECT_MAX_FRAME_POINTS,
            "a copied device has more points than a frame holds");
    return copied;
}

}  // namespace quorlane::fuzz
