// Device list exchange: a count and packed 12-byte SNs, mediator to render.
#include "operations.h"
#include "wire.h"

namespace quorlane::protocol {

std::int32_t queryAvailableDevices(KinectSocket& connection, std::uint8_t* outAvailableDeviceNum,
                                   char* outAvailableDeviceSNArray) {
    *outAvailableDeviceNum = 0;
    connection.log() << "KinectSocket::queryAvailableDevices start \n";
    connection.flushLog();
    std::int32_t result = sendKinectMsgType(
        connection, static_cast<std::uint8_t>(wire::KinectMsgType::QueryAvailableDevices));
    if (result != KINECT_OK) {
        connection.log() << "KinectSocket::queryAvailableDevices Failed for sendKinectMsgType\n";
        connection.flushLog();
        return result;
    }
    std::uint8_t count = 0;
    std::uint32_t received = 0;
    result = connection.receiveData(&received, &count, connection.getConnectSocket(), 1);
    if (result != KINECT_OK) return result;
    connection.log() << "KinectSocket::queryAvailableDevices available device num="
                     << static_cast<unsigned>(count) << "\n";
    connection.flushLog();
    if (count == 0) return KINECT_OK;
    *outAvailableDeviceNum = count;
    result = connection.receiveData(
        &received, reinterpret_cast<std::uint8_t*>(outAvailableDeviceSNArray),
        connection.getConnectSocket(), static_cast<std::int32_t>(wire::kSnLength * count));
    if (result != KINECT_OK) return result;
    connection.log() << "KinectSocket::queryAvailableDevices done successfully\n";
    connection.flushLog();
    return KINECT_OK;
}

std::int32_t sendAvailableDevices(KinectSocket& connection, SocketHandle clientSocket,
                                  std::uint8_t availableDeviceNum,
                                  const char* availableDeviceSNArray) {
    connection.log() << "KinectSocket::sendAvailableDevices start availableDeviceNum="
                     << static_cast<unsigned>(availableDeviceNum) << "\n";
    connection.flushLog();
    std::int64_t sent = connection.sendWhole(clientSocket, &availableDeviceNum, 1);
    if (connection.sendTimedOut(sent,
                                "KinectSocket::sendAvailableDevices send availableDeviceNum")) {
        return KINECT_ERR_TIMEOUT;
    }
    if (sent < 0) {
        connection.log()
            << "KinectSocket::sendAvailableDevices send availableDeviceNum with error: " << sent
            << "\n";
        connection.flushLog();
        return KINECT_ERR_SEND;
    }
    sent = connection.sendWhole(clientSocket, availableDeviceSNArray,
                                static_cast<std::uint32_t>(wire::kSnLength * availableDeviceNum));
    if (connection.sendTimedOut(sent,
                                "KinectSocket::sendAvailableDevices send availableDeviceSNArray")) {
        return KINECT_ERR_TIMEOUT;
    }
    if (sent < 0) {
        connection.log()
            << "KinectSocket::sendAvailableDevices send availableDeviceSNArray with error: " << sent
            << "\n";
        connection.flushLog();
        return KINECT_ERR_SEND;
    }
    connection.log() << "KinectSocket::sendAvailableDevices done successfully\n";
    connection.flushLog();
    return KINECT_OK;
}

}  // namespace quorlane::protocol
