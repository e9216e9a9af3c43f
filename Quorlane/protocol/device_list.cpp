// Device list exchange: a count and packed 12-byte SNs, mediator to render.
#include "operations.h"
#include "send_block.h"
#include "wire.h"

namespace quorlane::protocol {

// Carries the list of connected devices across the socket, with one function for each end. The
// render end sends a request byte, reads a one-byte count and then that many SNs; the mediator end
// writes the same two blocks in the same order. Neither function keeps state, and each returns the
// first error it meets, so the order and sizes of the blocks have to change on both sides
// together.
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
    // A zero count ends the reply for this reader: the caller's array is left untouched and its
    // count stays at 0.
    if (count == 0) return KINECT_OK;
    *outAvailableDeviceNum = count;
    // Three devices give 12 * 3 = 36 bytes, with no terminators between the SNs, so the caller's
    // array needs room for the count the mediator reports, up to 255 entries. The count is already
    // stored here, so only KINECT_OK tells that the array is filled.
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
    std::int32_t result =
        sendBlock(connection, clientSocket, &availableDeviceNum, 1,
                  {"KinectSocket::sendAvailableDevices send availableDeviceNum",
                   textAndResultLine(
                       "KinectSocket::sendAvailableDevices send availableDeviceNum with error: ")});
    if (result != KINECT_OK) return result;
    // The length comes from the count just sent, which is how the reader knows where the list
    // ends.
    result = sendBlock(
        connection, clientSocket, availableDeviceSNArray,
        static_cast<std::uint32_t>(wire::kSnLength * availableDeviceNum),
        {"KinectSocket::sendAvailableDevices send availableDeviceSNArray",
         textAndResultLine(
             "KinectSocket::sendAvailableDevices send availableDeviceSNArray with error: ")});
    if (result != KINECT_OK) return result;
    connection.log() << "KinectSocket::sendAvailableDevices done successfully\n";
    connection.flushLog();
    return KINECT_OK;
}

}  // namespace quorlane::protocol
