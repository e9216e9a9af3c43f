// Socket readiness and time-outs for the host programs. socket_wait.cpp (the
// part the same everywhere) with linux/ and windows/socket_wait.cpp are the
// only files of tools/common that name a platform's socket API.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "quorlane.h"

namespace quorlane::tools {

struct SocketWait {
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    // Set by waitForSockets: data or a connection is waiting, or the socket has
    // hung up or failed, so that the next receive returns without blocking.
    bool ready = false;
};

// Waits until at least one socket is ready or timeoutMs passes. Returns the
// number of ready sockets; 0 on time-out or when a signal interrupted the
// wait; -1 when the wait itself failed.
int waitForSockets(std::vector<SocketWait>& sockets, int timeoutMs);

// Switches Nagle's delay off, so that the small pieces of a reply (its count
// and each frame's info block) leave at once instead of waiting for the
// peer's acknowledgement. false when the option call failed.
bool sendAtOnce(KinectSocketHandle socket);

void closeSocket(KinectSocketHandle socket);

// The local port the socket is bound to, or 0.
std::uint16_t localPort(KinectSocketHandle socket);

// The peer's IPv4 address (host byte order) and port; false when the socket
// has no IPv4 peer.
bool peerIPv4(KinectSocketHandle socket, std::uint32_t* address, std::uint16_t* port);

// Asks the platform to hand a listening socket's connections to accept only
// once their first bytes arrived (Linux's TCP_DEFER_ACCEPT), waiting about
// seconds for them. false where the platform has no such option.
bool deferAccept(KinectSocketHandle listenSocket, int seconds);

// True when the peer closed its side in order and no byte is left to read;
// the socket must be readable, so that the look does not wait.
bool peerClosed(KinectSocketHandle socket);

// Sends text if the socket takes it at once, never waiting, never raising
// SIGPIPE: a parting word to a peer that is then closed.
void sendWithoutWaiting(KinectSocketHandle socket, const std::string& text);

// Ends the sending side, then reads and discards what the peer still sends
// until it closes or timeoutMs passes, so that a close does not reset the
// connection before the peer has read what it was sent.
void shutDownAndDrain(KinectSocketHandle socket, int timeoutMs);

}  // namespace quorlane::tools

// ---- Stopping blocked calls and finding the library's socket (clients) ----

namespace quorlane::tools {

// Learns how many descriptors shutDownEverySocket must look at; call it once
// before a signal handler may call shutDownEverySocket.
void prepareShutDownEverySocket();

// Shuts down both directions of every socket of the process except the
// standard streams, so that receives and sends blocked on them return.
// Async-signal-safe: a stop signal's handler calls it. Does nothing on
// Windows, where a blocked call ends by its deadline only.
void shutDownEverySocket();

// The process's one connected TCP socket (a client program's connection to
// its server); the invalid socket when there is none or more than one, and
// always on Windows, which has no descriptors to scan.
KinectSocketHandle findConnectedSocket();

// Up to maxBytes that have arrived on the socket and are waiting to be read,
// left in place (a peek); empty when nothing is waiting. Never waits.
std::string peekWaiting(KinectSocketHandle socket, std::size_t maxBytes);

}  // namespace quorlane::tools
