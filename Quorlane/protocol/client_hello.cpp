// The client hello: a client announces itself once after connecting.
#include <cstring>

#include "deadline.h"
#include "operations.h"
#include "send_block.h"
#include "sn.h"
#include "timeouts.h"
#include "wire.h"

namespace quorlane::protocol {

std::int32_t sendClientInfo(KinectSocket& connection, bool bKinectDevice, std::uint8_t dataType,
                            const char* KinectSN, std::uint32_t renderOptions) {
    connection.log() << "KinectSocket::sendClientInfo start bKinectDevice=" << bKinectDevice
                     << "\n";
    connection.flushLog();
    if (KinectSN == nullptr) KinectSN = "";
    if (bKinectDevice) {
        connection.log() << "kinect dataType=" << static_cast<int>(dataType)
                         << ", KinectSN=" << KinectSN << "\n";
        connection.flushLog();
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
        if (renderOptions != 0) {
            // Bytes that a mediator without the extension never reads.
            message[wire::hello::kDataType] = static_cast<std::uint8_t>(renderOptions);
            std::memcpy(message + wire::hello::kDeviceSn, wire::extension::kTag, wire::kSnLength);
        }
    }
    const std::int32_t result =
        sendBlock(connection, connection.getConnectSocket(), message, sizeof message,
                  {"KinectSocket::sendClientInfo",
                   {},
                   textAndResultLine("KinectSocket::initSocket sent head info msg. sentBytes=")});
    if (result != KINECT_OK) return result;
    connection.log() << "KinectSocket::sendClientInfo done successfully"
                     << "\n";
    connection.flushLog();
    return KINECT_OK;
}

std::int32_t acceptAndReceiveClientInfo(KinectSocket& connection, SocketHandle* outClientSocket,
                                        std::uint8_t* outClientType, std::uint8_t* outDataType,
                                        char* outDeviceSN, std::uint64_t* outSNKey) {
    *outClientSocket = 0;
    *outClientType = 0;
    *outDataType = 0;
    std::memset(outDeviceSN, 0, wire::kSnLength);
    *outSNKey = 0;
    if (connection.getErrorCode() != KINECT_OK) {
        connection.log() << "\nKinectSocket::acceptAndReceiveClientInfo Failed since mErrorCode="
                         << connection.getErrorCode() << "\n";
        connection.flushLog();
        return connection.getErrorCode();
    }
    std::uint8_t ip[4] = {};
    std::uint16_t port = 0;
    bool timedOut = false;
    SocketHandle client = acceptWithin(connection.getConnectSocket(),
                                       Deadline(timeouts::receiveMs()), ip, &port, &timedOut);
    *outClientSocket = client;
    if (timedOut) {
        connection.log()
            << "KinectSocket::acceptAndReceiveClientInfo Failed since accept timed out\n";
        connection.flushLog();
        return KINECT_ERR_TIMEOUT;
    }
    connection.log() << "KinectSocket::acceptAndReceiveClientInfo accept ip=" << int{ip[0]} << '.'
                     << int{ip[1]} << '.' << int{ip[2]} << '.' << int{ip[3]} << ", port=" << port
                     << ", clientSocket=" << client << "\n";
    connection.flushLog();
    std::uint8_t message[wire::hello::kSize];
    std::uint32_t received = 0;
    std::int32_t result = connection.receiveData(&received, message, client, sizeof message);
    if (result != KINECT_OK) return result;
    *outClientType = message[wire::hello::kClientType];
    if (*outClientType == static_cast<std::uint8_t>(wire::KinectClientType::Device)) {
        *outDataType = message[wire::hello::kDataType];
        std::memcpy(outDeviceSN, message + wire::hello::kDeviceSn, wire::kSnLength);
        *outSNKey = snKey(outDeviceSN);
    } else if (*outClientType == static_cast<std::uint8_t>(wire::KinectClientType::Render) &&
               std::memcmp(message + wire::hello::kDeviceSn, wire::extension::kTag,
                           wire::kSnLength) == 0) {
        *outDataType = message[wire::hello::kDataType];
        std::memcpy(outDeviceSN, wire::extension::kTag, wire::kSnLength);
    }
    connection.log() << "KinectSocket::acceptAndReceiveClientInfo done outClientType="
                     << static_cast<int>(*outClientType)
                     << ", outDataType=" << static_cast<int>(*outDataType)
                     << ", outDeviceSN=" << snText(outDeviceSN) << ", outSNKey=" << *outSNKey
                     << "\n";
    connection.flushLog();
    return KINECT_OK;
}

}  // namespace quorlane::protocol
