// The all-devices reply: the mediator's answer to command 1, every device's
// latest frame. The render side of it is FetchedFrames.
#include "deadline.h"
#include "operations.h"
#include "point_frame.h"
#include "sn.h"

namespace quorlane::protocol {

std::int32_t sendAllDevicesData(KinectSocket& connection, SocketHandle clientSocket,
                                std::uint8_t deviceNum, const KinectDeviceFrame* deviceFrames) {
    connection.log() << "KinectSocket::sendAllDevicesData start deviceNum="
                     << static_cast<unsigned>(deviceNum) << "\n";
    connection.flushLog();
    const std::int64_t start = platform::steadyNanoseconds();
    std::int64_t sent = connection.sendWhole(clientSocket, &deviceNum, 1);
    if (connection.sendTimedOut(sent, "KinectSocket::sendAllDevicesData send deviceNum")) {
        return KINECT_ERR_TIMEOUT;
    }
    if (sent < 0) {
        connection.log() << "KinectSocket::sendAllDevicesData send deviceNum data with error: "
                         << sent << "\n";
        connection.flushLog();
        return KINECT_ERR_SEND;
    }
    if (deviceNum == 0) return KINECT_OK;
    for (unsigned i = 0; i < deviceNum; ++i) {
        const KinectDeviceFrame& record = deviceFrames[i];
        sent = connection.sendWhole(clientSocket, record.frameInfo, sizeof record.frameInfo);
        if (connection.sendTimedOut(sent, "KinectSocket::sendAllDevicesData sending info")) {
            return KINECT_ERR_TIMEOUT;
        }
        if (sent < 0) {
            connection.log() << "KinectSocket::sendAllDevicesData Failed sending info deviceSN="
                             << snText(record.deviceSN) << "\n";
            connection.flushLog();
            return KINECT_ERR_SEND;
        }
        connection.log() << "KinectSocket::sendAllDevicesData sent No." << i
                         << " info done dataType=" << static_cast<unsigned>(record.dataType)
                         << ", dataSize=" << record.dataSize << ", frameIndex=" << record.frameIndex
                         << ", deviceSN=" << snText(record.deviceSN) << "\n";
        connection.flushLog();
        if (record.dataSize == 0) continue;
        const point_frame::Summary summary =
            point_frame::readSummary(record.frameBuffer, record.dataSize);
        connection.log() << "Tip: KinectSocket::sendAllDevicesData frameIndex=" << record.frameIndex
                         << ", outDataSize=" << record.dataSize << ", headNum=" << summary.headNum
                         << ", bodyNum=" << summary.bodyNum << ", bodyParam=" << summary.bodyParam
                         << "\n";
        connection.flushLog();
        sent = connection.sendWhole(clientSocket, record.frameBuffer, record.dataSize);
        if (connection.sendTimedOut(sent, "KinectSocket::sendAllDevicesData sending data")) {
            return KINECT_ERR_TIMEOUT;
        }
        if (sent < 0) {
            connection.log() << "KinectSocket::sendAllDevicesData Failed sending data deviceSN="
                             << snText(record.deviceSN) << "\n";
            connection.flushLog();
            return KINECT_ERR_SEND;
        }
        // Goes out with the next flushed line.
        connection.log() << "KinectSocket::sendAllDevicesData sent No." << i
                         << " data done sentBytes=" << sent << "\n";
    }
    connection.log() << "KinectSocket::sendAllDevicesData done sent data used "
                     << elapsedMilliseconds(start) << " ms\n";
    connection.flushLog();
    return KINECT_OK;
}

}  // namespace quorlane::protocol
