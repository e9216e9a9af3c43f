// KinectSocket: the one connection object of a process, in one of three roles,
// and the bytes it moves. A client (device or render) owns its connected
// socket; the mediator owns its listening socket and serves every client
// through the socket passed in. It sends and receives whole blocks and writes
// the log; the messages made of those blocks are the protocol layer's.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <streambuf>

#include "deadline.h"
#include "platform.h"
#include "quorlane.h"
#include "reusable_buffer.h"

namespace quorlane {

using platform::SocketHandle;

class KinectSocket {
public:
    enum class Role { Client, Server };
    // Client: connects to address. Server: listens on address, or on every
    // local IPv4 address when address is null or empty.
    KinectSocket(Role role, const char* address, std::int32_t port);
    // A null serverAddress selects the server role on every local address.
    KinectSocket(const char* serverAddress, std::int32_t serverPort);
    virtual ~KinectSocket();
    KinectSocket(const KinectSocket&) = delete;
    KinectSocket& operator=(const KinectSocket&) = delete;

    std::int32_t getErrorCode() const { return mErrorCode; }
    SocketHandle getConnectSocket() const { return mConnectSocket; }
    // A work buffer of the frame capacity, for a frame compressed before it
    // is sent.
    std::uint8_t* getSendBuffer() const { return mSendBuffer; }
    // Room kept from one received payload to the next, so that a stream of
    // frames allocates once.
    ReusableBuffer& receiveBuffer() { return mReceiveBuffer; }

    // The log: lines composed in log(), each ended by "\n", go out on
    // flushLog().
    std::ostream& log() { return mLogStream; }
    void flushLog();
    std::int32_t logToFile(const char* fileNamePrefix);

    // Exact-length receive: 0 when all length bytes arrived, 15 when they did
    // not within the receive deadline, 2 otherwise.
    std::int32_t receiveData(std::uint32_t* outReceived, std::uint8_t* buffer, SocketHandle socket,
                             std::int32_t length);
    // receiveData without clearing the buffer first, for a temporary buffer
    // that is released when the receive fails, so its zeros are never seen.
    std::int32_t receiveUncleared(std::uint32_t* outReceived, std::uint8_t* buffer,
                                  SocketHandle socket, std::int32_t length);
    // Reads and drops length bytes in bounded chunks, all within one receive
    // deadline; 0, 2 or 15.
    std::int32_t discardData(SocketHandle socket, std::uint32_t length);

    // What sendWhole returns when the send deadline passed.
    static constexpr int kSendTimedOut = -2;

    // Sends all length bytes within the send deadline, repeating the send for
    // the rest after a partial one; returns the total sent, kSendTimedOut, or
    // the negative result of a failed send. *sends, when given, receives the
    // number of sends made. Every block that the library sends goes through
    // here.
    std::int64_t sendWhole(SocketHandle socket, const void* data, std::uint32_t length,
                           std::uint32_t* sends = nullptr);

private:
    std::int32_t initSocket();
    std::int32_t initServerSocket();
    void allocateSendBuffer();
    void releaseSendBuffer();

    // One send of at most length bytes, waiting no longer than deadline: the
    // bytes taken, kSendTimedOut, or the negative result of a failed send.
    int sendPart(SocketHandle socket, const std::uint8_t* data, int length,
                 const Deadline& deadline);
    // receiveUncleared within a deadline the caller chose.
    std::int32_t receiveWithin(std::uint32_t* outReceived, std::uint8_t* buffer,
                               SocketHandle socket, std::int32_t length, const Deadline& deadline);
    // Logs the receive time-out line; returns 15.
    std::int32_t receiveTimedOut();

    Role mRole;
    // The client's mediator address, or the server's listen address.
    const char* mServerAddress;
    std::int32_t mServerPort;
    std::int32_t mErrorCode;
    std::ostringstream mLogStream;
    std::uint8_t* mSendBuffer;
    ReusableBuffer mReceiveBuffer;
    std::ofstream mLogFile;
    std::streambuf* mSavedCoutBuffer;
    SocketHandle mConnectSocket;
};

}  // namespace quorlane
