// Device list exchange: a count and packed 12-byte SNs, mediator to render.
#include "kinect_socket.h"
#include "wire.h"

namespace quorlane {

// Asks for the list of devices and answers such a request. The asking side sends a message type,
// then reads a one-byte count and, unless it is zero, that many SNs packed without separators. The
// answering side writes the same two parts in the same order, so a change to either method's
// layout must be made in both.
std::int32_t KinectSocket::queryAvailableDevices(std::uint8_t* outAvailableDeviceNum,
                                                 char* outAvailableDeviceSNArray) {
    *outAvailableDeviceNum = 0;
    mLogStream << "KinectSocket::queryAvailableDevices start \n";
    flushLog();
    std::int32_t result =
        sendKinectMsgType(static_cast<std::uint8_t>(wire::KinectMsgType::QueryAvailableDevices));
    if (result != KINECT_OK) {
        mLogStream << "KinectSocket::queryAvailableDevices Failed for sendKinectMsgType\n";
        flushLog();
        return result;
    }
    std::uint8_t count = 0;
    std::uint32_t received = 0;
    result = receiveData(&received, &count, mConnectSocket, 1);
    if (result != KINECT_OK) return result;
    mLogStream << "KinectSocket::queryAvailableDevices available device num="
               << static_cast<unsigned>(count) << "\n";
    flushLog();
    // With no devices there is no second part to wait for, and the caller's array is left
    // untouched.
    if (count == 0) return KINECT_OK;
    *outAvailableDeviceNum = count;
    // The caller's array must hold wire::kSnLength bytes per device: 3 devices take 36 bytes, and
    // the largest count, 255, takes 3060. The count has already been handed out, so it can be
    // non-zero although this read fails; the result has to be checked first.
    result = receiveData(&received, reinterpret_cast<std::uint8_t*>(outAvailableDeviceSNArray),
                         mConnectSocket, static_cast<std::int32_t>(wire::kSnLength * count));
    if (result != KINECT_OK) return result;
    mLogStream << "KinectSocket::queryAvailableDevices done successfully\n";
    flushLog();
    return KINECT_OK;
}

std::int32_t KinectSocket::sendAvailableDevices(SocketHandle clientSocket,
                                                std::uint8_t availableDeviceNum,
                                                const char* availableDeviceSNArray) {
    mLogStream << "KinectSocket::sendAvailableDevices start availableDeviceNum="
               << static_cast<unsigned>(availableDeviceNum) << "\n";
    flushLog();
    std::int64_t sent = sendWhole(clientSocket, &availableDeviceNum, 1);
    if (sendTimedOut(sent, "KinectSocket::sendAvailableDevices send availableDeviceNum")) {
        return KINECT_ERR_TIMEOUT;
    }
    if (sent < 0) {
        mLogStream << "KinectSocket::sendAvailableDevices send availableDeviceNum with error: "
                   << sent << "\n";
        flushLog();
        return KINECT_ERR_SEND;
    }
    // The length follows from the count sent just before, since the receiver sizes its second read
    // from that byte alone.
    sent = sendWhole(clientSocket, availableDeviceSNArray,
                     static_cast<std::uint32_t>(wire::kSnLength * availableDeviceNum));
    if (sendTimedOut(sent, "KinectSocket::sendAvailableDevices send availableDeviceSNArray")) {
        return KINECT_ERR_TIMEOUT;
    }
    if (sent < 0) {
        mLogStream << "KinectSocket::sendAvailableDevices send availableDeviceSNArray with error: "
                   << sent << "\n";
        flushLog();
        return KINECT_ERR_SEND;
    }
    mLogStream << "KinectSocket::sendAvailableDevices done successfully\n";
    flushLog();
    return KINECT_OK;
}

}  // namespace quorlane
