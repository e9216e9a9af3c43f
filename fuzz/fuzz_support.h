// Shared pieces of the fuzzers: a silent log, loopback connections (the
// tests' loopback peers) that leave nothing behind in TIME_WAIT, a peer that
// plays the fuzz bytes on its own thread, a check that stops the run
// when an invariant breaks, and the render fuzzers' fetches and their checks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

#include "loopback.h"
#include "quorlane.h"

namespace quorlane::fuzz {

// Sends everything written to standard output (the library's log) into
// nothing for the rest of the process.
void silenceLog();

// Starts the process's mediator object on a port the system chose, with the
// log silenced, and returns the port.
std::uint16_t startMediator();

// Stops the process with a message, so that the fuzzing engine keeps the input.
[[noreturn]] void fail(const char* what);
inline void check(bool condition, const char* what) {
    if (!condition) fail(what);
}

// Closes with a reset instead of a FIN, so that neither end lingers in
// TIME_WAIT: thousands of connections a second would use up the ports.
void closeAbortively(int socket);

// Plays the bytes a peer sends: all of them, then the sending direction is
// shut down. With drain, whatever comes back is read and dropped until the
// connection ends, so that the library never blocks on a full socket.
class Peer {
public:
    Peer(test::RawPeer connection, const std::uint8_t* data, std::size_t size, bool drain);
    ~Peer();
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    // Ends both directions at once and waits for the threads; the socket is
    // then closed abortively.
    void stop();

private:
    test::RawPeer mConnection;
    std::thread mSender;
    std::thread mDrainer;
};

// A render object connected to a loopback mediator played by a Peer: made
// for one input, since the object's connection cannot be rewound. The peer
// sends the fuzz bytes as the mediator's replies; the few command bytes the
// render side sends fit the socket's buffer and are left unread. options:
// the render extension's options its hello asks for (0 a plain hello).
class RenderSession {
public:
    RenderSession(const std::uint8_t* data, std::size_t size, std::uint32_t options = 0);
    ~RenderSession();
    RenderSession(const RenderSession&) = delete;
    RenderSession& operator=(const RenderSession&) = delete;

private:
    Peer mMediator;
};

// What an element of an all-devices fetch's array holds: its count, no
// triangles, no more points than a frame holds, vertices only for a payload
// of a data type other than 0; every vertex is read, so that an array
// shorter than its counts is caught.
void checkDecodedElement(const KinectDecodedFrame& element, std::uint8_t count);

// kinect_fetch_all_devices_data into an array it owns, each element checked
// and the array released; the fetch's result.
std::int32_t fetchIntoOwnArray();

// What kinect_fetch_one_device_allocated gave for device i, copied into
// room for any frame's vertices; a device copied has no more points than a
// frame holds.
struct CopiedDevice {
    std::int32_t result;
    std::uint32_t vertexNum;
    std::uint32_t secondaryVertexNum;
    std::uint32_t trianglesNum;
};
CopiedDevice copyDevice(std::int32_t i);

}  // namespace quorlane::fuzz
