// The all-devices reply: the mediator's answer to command 1, every device's
// latest frame. The render side of it is FetchedFrames.
#include "deadline.h"
#include "operations.h"
#include "point_frame.h"
#include "send_block.h"
#include "sn.h"
#include "wire.h"

namespace quorlane::protocol {

namespace {

// "<text>deviceSN=<the record's SN>".
SendLine snLine(const char* text, const KinectDeviceFrame& record) {
    return [text, &record](std::ostream& log, std::int64_t) {
        log << text << snText(record.deviceSN);
    };
}

}  // namespace

std::int32_t sendAllDevicesData(KinectSocket& connection, SocketHandle clientSocket,
                                std::uint8_t deviceNum, const KinectDeviceFrame* deviceFrames) {
    connection.log() << "KinectSocket::sendAllDevicesData start deviceNum="
                     << static_cast<unsigned>(deviceNum) << "\n";
    connection.flushLog();
    const std::int64_t start = platform::steadyNanoseconds();
    std::int32_t result = sendBlock(
        connection, clientSocket, &deviceNum, 1,
        {"KinectSocket::sendAllDevicesData send deviceNum",
         textAndResultLine("KinectSocket::sendAllDevicesData send deviceNum data with error: ")});
    if (result != KINECT_OK || deviceNum == 0) return result;
    for (unsigned i = 0; i < deviceNum; ++i) {
        const KinectDeviceFrame& record = deviceFrames[i];
        result = sendBlock(
            connection, clientSocket, record.frameInfo, sizeof record.frameInfo,
            {"KinectSocket::sendAllDevicesData sending info",
             snLine("KinectSocket::sendAllDevicesData Failed sending info deviceSN=", record)});
        if (result != KINECT_OK) return result;
        connection.log() << "KinectSocket::sendAllDevicesData sent No." << i
                         << " info done dataType=" << static_cast<unsigned>(record.dataType)
                         << ", dataSize=" << record.dataSize << ", frameIndex=" << record.frameIndex
                         << ", deviceSN=" << snText(record.deviceSN) << "\n";
        connection.flushLog();
        if (record.dataSize == 0) continue;
        // An LZ4 block as sent has no point counts to read.
        const bool lz4Block = (wire::readU32(record.frameInfo + wire::frame_info::kDataSize) &
                               wire::extension::kLz4Flag) != 0;
        const point_frame::Summary summary =
            lz4Block ? point_frame::Summary{}
                     : point_frame::readSummary(record.frameBuffer, record.dataSize);
        connection.log() << "Tip: KinectSocket::sendAllDevicesData frameIndex=" << record.frameIndex
                         << ", outDataSize=" << record.dataSize << ", headNum=" << summary.headNum
                         << ", bodyNum=" << summary.bodyNum << ", bodyParam=" << summary.bodyParam
                         << "\n";
        connection.flushLog();
        result = sendBlock(
            connection, clientSocket, record.frameBuffer, record.dataSize,
            {"KinectSocket::sendAllDevicesData sending data",
             snLine("KinectSocket::sendAllDevicesData Failed sending data deviceSN=", record)});
        if (result != KINECT_OK) return result;
        // Goes out with the next flushed line.
        connection.log() << "KinectSocket::sendAllDevicesData sent No." << i
                         << " data done sentBytes=" << record.dataSize << "\n";
    }
    connection.log() << "KinectSocket::sendAllDevicesData done sent data used "
                     << elapsedMilliseconds(start) << " ms\n";
    connection.flushLog();
    return KINECT_OK;
}

}  // namespace quorlane::protocol
