// Construction's connect step (client role) and listen step (server role).
#include <string>

#include "deadline.h"
#include "kinect_socket.h"
#include "timeouts.h"

namespace quorlane {

// Tries the resolved addresses in order and keeps the first that connects. Each failure path must
// release what it acquired, the socket-library start-up included, because the destructor cleans up
// only when a send buffer exists and the constructor allocates one only while mErrorCode is
// KINECT_OK.
std::int32_t KinectSocket::initSocket() {
    int startupError = platform::startup();
    if (startupError != 0) {
        mErrorCode = KINECT_ERR_STARTUP;
        mLogStream << "KinectSocket::initSocket Failed for WSAStartup errorCode=" << startupError
                   << "\n";
        // No cleanup on this path: the start-up itself failed, so there is nothing to undo.
        flushLog();
        return mErrorCode;
    }
    addrinfo* addresses = nullptr;
    // The resolver takes the port as text, so 8080 becomes "8080".
    const std::string service = std::to_string(mServerPort);
    int resolveError = platform::resolveClient(mServerAddress, service.c_str(), &addresses);
    if (resolveError != 0) {
        mErrorCode = KINECT_ERR_STARTUP;
        mLogStream << "KinectSocket::initSocket Failed for getaddrinfo errorCode=" << resolveError
                   << "\n";
        flushLog();
        platform::cleanup();
        return mErrorCode;
    }
    // Each address gets a new Deadline: with a send limit of 500 ms, three silent addresses can
    // take about 1500 ms.
    for (const addrinfo* address = addresses; address != nullptr;
         address = platform::nextAddress(address)) {
        mConnectSocket = platform::openSocketFor(address);
        // Failing to open a socket ends the whole search, unlike a failed connect, which moves on
        // to the next address.
        if (mConnectSocket == platform::kInvalidSocket) {
            mErrorCode = KINECT_ERR_STARTUP;
            mLogStream << "KinectSocket::initSocket Failed for socket errorCode="
                       << platform::lastSocketError() << "\n";
            flushLog();
            platform::freeAddresses(addresses);
            platform::cleanup();
            return mErrorCode;
        }
        mLogStream << "KinectSocket::initSocket create mConnectSocket=" << mConnectSocket << "\n";
        // A bounded connect to an address that does not answer in time fails
        // as one that refused.
        if (connectWithin(mConnectSocket, address, Deadline(timeouts::sendMs())) != 0) {
            mLogStream << "KinectSocket::initSocket Failed for connect " << mConnectSocket << "\n";
            flushLog();
            platform::closeSocket(mConnectSocket);
            // Marks this attempt as failed for the check after the loop. If the first address
            // refuses and the second connects, the next pass overwrites the mark; if the last one
            // refuses, it stands and yields KINECT_ERR_CONNECT.
            mConnectSocket = platform::kInvalidSocket;
            continue;
        }
        mLogStream << "KinectSocket::initSocket connect to mConnectSocket=" << mConnectSocket
                   << " successfully"
                   << "\n";
        flushLog();
        // The results of both socket options are only logged; a connection without them is still
        // used.
        int keepAlive = platform::enableKeepAlive(mConnectSocket);
        mLogStream << "NelgraveKinectSocket::NelgraveKinectSocket SET SO_KEEPALIVE result="
                   << keepAlive << "\n";
        flushLog();
        int noDelay = platform::disableNagle(mConnectSocket);
        mLogStream << "KinectSocket::KinectSocket SET TCP_NODELAY result=" << noDelay << "\n";
        flushLog();
        break;
    }
    // Freed only after the loop, since address points into this list.
    platform::freeAddresses(addresses);
    if (mConnectSocket == platform::kInvalidSocket) {
        mErrorCode = KINECT_ERR_CONNECT;
        mLogStream << "KinectSocket::initSocket unable to connect to server"
                   << "\n";
        flushLog();
        platform::cleanup();
        return mErrorCode;
    }
    mLogStream << "KinectSocket::initSocket done successfully mConnectSocket=" << mConnectSocket
               << "\n";
    flushLog();
    return KINECT_OK;
}

// Opens, binds and listens on the first resolved address, without trying others. The constructor
// ignores the return value and reads mErrorCode, so each failure must set it as well as return it.
std::int32_t KinectSocket::initServerSocket() {
    mLogStream << "KinectSocket::initServerSocket start mServerPort=" << mServerPort << "\n";
    flushLog();
    int startupError = platform::startup();
    if (startupError != 0) {
        mErrorCode = KINECT_ERR_STARTUP;
        mLogStream << "KinectSocket::initServerSocket failed with error: " << startupError << "\n";
        flushLog();
        return mErrorCode;
    }
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(mServerPort);
    // No listen address, or an empty one, listens on every local address.
    const char* host =
        mServerAddress != nullptr && mServerAddress[0] != '\0' ? mServerAddress : nullptr;
    int resolveError = platform::resolveServer(host, service.c_str(), &addresses);
    if (resolveError != 0) {
        mErrorCode = KINECT_ERR_STARTUP;
        mLogStream << "KinectSocket::initServerSocket getaddrinfo failed with error: "
                   << resolveError << "\n";
        flushLog();
        platform::cleanup();
        return mErrorCode;
    }
    mConnectSocket = platform::openSocketFor(addresses);
    if (mConnectSocket == platform::kInvalidSocket) {
        mErrorCode = KINECT_ERR_STARTUP;
        mLogStream << "KinectSocket::initServerSocket socket failed with error: "
                   << platform::lastSocketError() << "\n";
        flushLog();
        platform::freeAddresses(addresses);
        platform::cleanup();
        return mErrorCode;
    }
    mLogStream << "KinectSocket::initServerSocket create socket successfully mSocket="
               << mConnectSocket << "\n";
    flushLog();
    if (platform::bindTo(mConnectSocket, addresses) != 0) {
        mErrorCode = KINECT_ERR_BIND;
        // The error is read before the list is freed and the socket closed, as later system calls
        // may replace it.
        mLogStream << "KinectSocket::initServerSocket bind failed with error: "
                   << platform::lastSocketError() << "\n";
        flushLog();
        platform::freeAddresses(addresses);
        platform::closeSocket(mConnectSocket);
        mConnectSocket = platform::kInvalidSocket;
        platform::cleanup();
        return mErrorCode;
    }
    mLogStream << "KinectSocket::initServerSocket bind socket successfully\n";
    flushLog();
    // Bind was the last step to use the address list; listen needs just the socket.
    platform::freeAddresses(addresses);
    if (platform::listenWithMaxBacklog(mConnectSocket) != 0) {
        mErrorCode = KINECT_ERR_LISTEN;
        mLogStream << "Brackwater::initSocket listen failed with error: "
                   << platform::lastSocketError() << "\n";
        flushLog();
        // The socket is closed while the socket library is still up, then marked invalid, which is
        // the handle kinect_init_mediator_at passes to its caller.
        platform::closeSocket(mConnectSocket);
        mConnectSocket = platform::kInvalidSocket;
        platform::cleanup();
        return mErrorCode;
    }
    mLogStream << "Brackwater::initServerSocket done successfully\n";
    flushLog();
    return KINECT_OK;
}

}  // namespace quorlane
