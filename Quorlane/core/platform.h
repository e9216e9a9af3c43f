// The platform layer: the few socket and clock services the library uses, as
// plain BSD-style calls, blocking unless a socket is switched to
// non-blocking. linux/platform.cpp and windows/platform.cpp implement it;
// nothing else in the library names a platform API.
#pragma once

#include <cstdint>
#include <ctime>
#include <type_traits>

#include "quorlane.h"

struct addrinfo;

namespace quorlane::platform {

// The handles go out through the C interface as they are.
using SocketHandle = std::uint64_t;
constexpr SocketHandle kInvalidSocket = ~SocketHandle{0};
static_assert(std::is_same_v<SocketHandle, KinectSocketHandle>, "one socket handle type");
static_assert(kInvalidSocket == KINECT_INVALID_SOCKET, "one invalid socket value");

// Starts the socket library (version 2.2 on Winsock); 0 or the start-up
// function's error. Every successful start-up is ended by one cleanup().
int startup();
void cleanup();
// Successful start-ups not yet ended by cleanup(), counted on every platform.
int outstandingStartups();

// The last socket error of the calling thread (errno / WSAGetLastError).
int lastSocketError();

// Name resolution. Client: any family, stream, TCP. Server: passive IPv4,
// every local address when host is null. Returns 0 or the resolver's error.
int resolveClient(const char* host, const char* service, addrinfo** out);
int resolveServer(const char* host, const char* service, addrinfo** out);
void freeAddresses(addrinfo* list);
const addrinfo* nextAddress(const addrinfo* address);

SocketHandle openSocketFor(const addrinfo* address);
int connectTo(SocketHandle socket, const addrinfo* address);  // 0 on success
int bindTo(SocketHandle socket, const addrinfo* address);     // 0 on success
int listenWithMaxBacklog(SocketHandle socket);                // 0 on success
int closeSocket(SocketHandle socket);

// Switches an option on; returns the option call's own result (0 on success).
int enableKeepAlive(SocketHandle socket);
int disableNagle(SocketHandle socket);

// Accepts one IPv4 connection; the peer's address and port (host order) are
// stored in ipv4 (network byte order, a.b.c.d) and port. kInvalidSocket on
// failure. The accepted socket is blocking, also from a non-blocking listener.
SocketHandle acceptIPv4(SocketHandle listenSocket, std::uint8_t ipv4[4], std::uint16_t* port);

// The local port a socket is bound to, or 0.
std::uint16_t localPort(SocketHandle socket);

// One send / receive call. send never raises SIGPIPE; both retry on EINTR.
int sendOnce(SocketHandle socket, const void* data, int length);
int recvOnce(SocketHandle socket, void* buffer, int length);
// sendOnce that takes only what fits into the socket's buffer now, also on a
// blocking socket; fails with lastCallWouldBlock() when nothing fits.
int sendWithoutWaiting(SocketHandle socket, const void* data, int length);

// Switches a socket between blocking and non-blocking mode; 0 on success.
int setBlocking(SocketHandle socket, bool blocking);
// True when the last failed call on a non-blocking socket would have waited
// (a connect still in progress, an accept or send that found nothing to do).
bool lastCallWouldBlock();
// The error that a non-blocking connect ended with (SO_ERROR); 0 when none.
int pendingError(SocketHandle socket);

enum class Readiness { Readable, Writable };
// Waits at most timeoutMs (-1: for ever) until socket is readable or
// writable; a socket in error or closed by its peer counts as ready, so that
// the next call on it reports what happened. 1 ready, 0 the time passed or a
// signal came first, -1 the wait itself failed (such as for a socket that is
// not open).
int waitFor(SocketHandle socket, Readiness readiness, int timeoutMs);

// A steady clock on the high-resolution performance counter, in nanoseconds.
std::int64_t steadyNanoseconds();

// The current calendar time as local time.
std::tm localTimeNow();

}  // namespace quorlane::platform
