// The client hello: a client announces itself once after connecting.
#include <cstring>

#include "deadline.h"
#include "kinect_socket.h"
#include "timeouts.h"
#include "wire.h"

namespace quorlane {

// Exchanges one fixed-size greeting per connection. The connecting side fills a zeroed message
// with its client type and, for a device, its data type and SN; the accepting side takes a
// connection, reads the same number of bytes and unpacks them. Both go through mConnectSocket,
// which is the connected stream in the sender but the listening socket in the accepter, so the
// accepter reads from the new handle instead.
std::int32_t KinectSocket::sendClientInfo(bool bKinectDevice, std::uint8_t dataType,
                                          const char* KinectSN) {
    mLogStream << "KinectSocket::sendClientInfo start bKinectDevice=" << bKinectDevice << "\n";
    flushLog();
    // A null SN goes out like an empty one, as all zeros, and the log and the copy below get a
    // valid pointer.
    if (KinectSN == nullptr) KinectSN = "";
    if (bKinectDevice) {
        mLogStream << "kinect dataType=" << static_cast<int>(dataType) << ", KinectSN=" << KinectSN
                   << "\n";
        flushLog();
    }
    std::uint8_t message[wire::hello::kSize] = {};
    if (bKinectDevice) {
        message[wire::hello::kClientType] =
            static_cast<std::uint8_t>(wire::KinectClientType::Device);
        message[wire::hello::kDataType] = dataType;
        // Only up to the terminator: a shorter SN is padded with zeros.
        std::memcpy(message + wire::hello::kDeviceSn, KinectSN, snText(KinectSN).size());
    } else {
        message[wire::hello::kClientType] =
            static_cast<std::uint8_t>(wire::KinectClientType::Render);
    }
    std::int64_t sent = sendWhole(mConnectSocket, message, sizeof message);
    mLogStream << "KinectSocket::initSocket sent head info msg. sentBytes=" << sent << "\n";
    flushLog();
    // Asked before the sign test, so that a timeout keeps its own error code instead of becoming a
    // general send error.
    if (sendTimedOut(sent, "KinectSocket::sendClientInfo")) return KINECT_ERR_TIMEOUT;
    if (sent < 0) return KINECT_ERR_SEND;
    mLogStream << "KinectSocket::sendClientInfo done successfully"
               << "\n";
    flushLog();
    return KINECT_OK;
}

// Clears the outputs before anything can fail. outDeviceSN must have room for wire::kSnLength
// bytes.
std::int32_t KinectSocket::acceptAndReceiveClientInfo(SocketHandle* outClientSocket,
                                                      std::uint8_t* outClientType,
                                                      std::uint8_t* outDataType, char* outDeviceSN,
                                                      std::uint64_t* outSNKey) {
    *outClientSocket = 0;
    *outClientType = 0;
    *outDataType = 0;
    std::memset(outDeviceSN, 0, wire::kSnLength);
    *outSNKey = 0;
    if (mErrorCode != KINECT_OK) {
        mLogStream << "\nKinectSocket::acceptAndReceiveClientInfo Failed since mErrorCode="
                   << mErrorCode << "\n";
        flushLog();
        return mErrorCode;
    }
    std::uint8_t ip[4] = {};
    std::uint16_t port = 0;
    bool timedOut = false;
    SocketHandle client =
        acceptWithin(mConnectSocket, Deadline(timeouts::receiveMs()), ip, &port, &timedOut);
    *outClientSocket = client;
    if (timedOut) {
        mLogStream << "KinectSocket::acceptAndReceiveClientInfo Failed since accept timed out\n";
        flushLog();
        return KINECT_ERR_TIMEOUT;
    }
    mLogStream << "KinectSocket::acceptAndReceiveClientInfo accept ip=" << int{ip[0]} << '.'
               << int{ip[1]} << '.' << int{ip[2]} << '.' << int{ip[3]} << ", port=" << port
               << ", clientSocket=" << client << "\n";
    flushLog();
    std::uint8_t message[wire::hello::kSize];
    std::uint32_t received = 0;
    // The accepted handle is already in outClientSocket here. When this read fails, this method
    // does not close it itself, so the caller still has to deal with it.
    std::int32_t result = receiveData(&received, message, client, sizeof message);
    if (result != KINECT_OK) return result;
    *outClientType = message[wire::hello::kClientType];
    // For other client types the data type, SN and key keep the zeros set at the start, whatever
    // the message holds there.
    if (*outClientType == static_cast<std::uint8_t>(wire::KinectClientType::Device)) {
        *outDataType = message[wire::hello::kDataType];
        // Copies the full field without adding a terminator, so an SN that fills it is not a C
        // string; the log line goes through snText.
        std::memcpy(outDeviceSN, message + wire::hello::kDeviceSn, wire::kSnLength);
        *outSNKey = snKey(outDeviceSN);
    }
    mLogStream << "KinectSocket::acceptAndReceiveClientInfo done outClientType="
               << static_cast<int>(*outClientType)
               << ", outDataType=" << static_cast<int>(*outDataType)
               << ", outDeviceSN=" << snText(outDeviceSN) << ", outSNKey=" << *outSNKey << "\n";
    flushLog();
    return KINECT_OK;
}

}  // namespace quorlane
