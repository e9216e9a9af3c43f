// Construction and destruction of the connection object.
#include "kinect_socket.h"

#include <cstring>
#include <iostream>
#include <new>

namespace quorlane {

KinectSocket::KinectSocket(const char* serverAddress, std::int32_t serverPort)
    : KinectSocket(serverAddress != nullptr ? Role::Client : Role::Server, serverAddress,
                   serverPort) {}

KinectSocket::KinectSocket(Role role, const char* address, std::int32_t port)
    : mRole(role),
      mServerAddress(address),
      mServerPort(port),
      mErrorCode(KINECT_OK),
      mSendBuffer(nullptr),
      mSavedCoutBuffer(nullptr),
      mConnectSocket(0) {
    mLogStream << "KinectSocket::KinectSocket start\n";
    flushLog();
    if (mRole == Role::Client) {
        initSocket();
    } else {
        initServerSocket();
    }
    if (mErrorCode == KINECT_OK) allocateSendBuffer();
    mLogStream << "KinectSocket::KinectSocket done mErrorCode = " << mErrorCode << "\n";
    flushLog();
}

KinectSocket::~KinectSocket() {
    mLogStream << "KinectSocket::~KinectSocket start mErrorCode=" << mErrorCode << "\n";
    flushLog();
    // Only an object whose connect or listen succeeded holds the send buffer,
    // its socket and a socket-library start-up.
    if (mSendBuffer != nullptr) {
        releaseSendBuffer();
        platform::closeSocket(mConnectSocket);
        platform::cleanup();
    }
    mLogStream << "KinectSocket::~KinectSocket done"
               << "\n";
    flushLog();
    if (mLogFile.is_open()) {
        std::cout.rdbuf(mSavedCoutBuffer);
        mLogFile.close();
    }
}

// The send buffer starts 16 bytes into a 4 KiB page: the kernel copies from a
// page-aligned source markedly slower. The 8 bytes before the buffer hold the
// start of the allocation.
void KinectSocket::allocateSendBuffer() {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kIntoPage = 16;
    auto* block = new (std::nothrow) std::uint8_t[KINECT_FRAME_CAPACITY + kPage + kIntoPage];
    if (block == nullptr) {
        // Without its work buffer the object cannot serve: it fails as a
        // start-up failure would, with its socket closed.
        mErrorCode = KINECT_ERR_STARTUP;
        mLogStream << "KinectSocket::KinectSocket Failed for allocating mSendBuffer\n";
        flushLog();
        platform::closeSocket(mConnectSocket);
        mConnectSocket = platform::kInvalidSocket;
        platform::cleanup();
        return;
    }
    auto address = reinterpret_cast<std::uintptr_t>(block);
    std::uintptr_t aligned = (address + kPage - 1) / kPage * kPage + kIntoPage;
    mSendBuffer = block + (aligned - address);
    std::memcpy(mSendBuffer - sizeof block, &block, sizeof block);
}

void KinectSocket::releaseSendBuffer() {
    std::uint8_t* block = nullptr;
    std::memcpy(&block, mSendBuffer - sizeof block, sizeof block);
    delete[] block;
    mSendBuffer = nullptr;
}

}  // namespace quorlane
