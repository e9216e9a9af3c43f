// Render commands: one-byte codes from a render client, and device binding.
#include <cstring>

#include "operations.h"
#include "send_block.h"
#include "sn.h"
#include "wire.h"

namespace quorlane::protocol {

// The byte goes out on the connect socket and no reply is read here. The sentBytes line is logged
// even when the send fails, so a negative sentBytes comes just before the timeout or error line.
std::int32_t sendKinectMsgType(KinectSocket& connection, std::uint8_t msgType) {
    return sendBlock(connection, connection.getConnectSocket(), &msgType, 1,
                     {"KinectSocket::sendKinectMsgType send msg",
                      textLine("KinectSocket::sendKinectMsgType send msg meet error"),
                      [msgType](std::ostream& log, std::int64_t sent) {
                          log << "KinectSocket::sendKinectMsgType msgType="
                              << static_cast<int>(msgType) << ". sentBytes=" << sent;
                      }});
}

// Two blocks in fixed order, the command byte and then the 12 SN bytes, matching parseRenderCmd
// followed by recvBindSN on the receiving side. No answer is read, so KINECT_OK means only that
// both were sent. deviceSN is also logged as a C string, so it needs a terminator even at 12
// characters.
std::int32_t bindKinectDevice(KinectSocket& connection, const char* deviceSN) {
    connection.log() << "KinectSocket::bindKinectDevice start deviceSN=" << deviceSN << "\n";
    connection.flushLog();
    std::int32_t result =
        sendKinectMsgType(connection, static_cast<std::uint8_t>(wire::KinectMsgType::BindDevice));
    // Without the command in front, the SN bytes would be taken for command codes.
    if (result != KINECT_OK) return result;
    // Only up to the terminator: a shorter SN is padded with zeros.
    char sn[wire::kSnLength] = {};
    // snText stops at 12 characters, so a longer SN is cut instead of overrunning sn: "12345"
    // copies 5 bytes and leaves 7 zeros.
    std::memcpy(sn, deviceSN, snText(deviceSN).size());
    result = sendBlock(connection, connection.getConnectSocket(), sn, sizeof sn,
                       {"NelgraveKinectSocket::bindKinectDevice send msg",
                        textLine("NelgraveKinectSocket::bindKinectDevice send msg meet error"),
                        [deviceSN](std::ostream& log, std::int64_t sent) {
                            log << "NelgraveKinectSocket::bindKinectDevice sent deviceSN="
                                << deviceSN << " sentBytes=" << sent;
                        }});
    // The command byte is already out, so a failure here leaves the exchange half done.
    if (result != KINECT_OK) return result;
    connection.log() << "KinectSocket::bindKinectDevice done successfully\n";
    connection.flushLog();
    return KINECT_OK;
}

std::int32_t unbindKinectDevice(KinectSocket& connection) {
    connection.log() << "KinectSocket::unbindKinectDevice start\n";
    connection.flushLog();
    return sendKinectMsgType(connection,
                             static_cast<std::uint8_t>(wire::KinectMsgType::UnbindDevice));
}

// On failure *cmd stays 0, which is no KinectMsgType code. Other byte values are passed on as
// received, so the caller decides about codes outside 1 to 4.
std::int32_t parseRenderCmd(KinectSocket& connection, std::uint8_t* cmd,
                            SocketHandle clientSocket) {
    *cmd = 0;
    std::uint8_t code = 0;
    std::uint32_t received = 0;
    std::int32_t result = connection.receiveData(&received, &code, clientSocket, 1);
    if (result != KINECT_OK) return result;
    *cmd = code;
    connection.log() << "NelgraveKinectSocket::parseRenderCmd cmd=" << static_cast<unsigned>(code)
                     << "\n";
    connection.flushLog();
    return KINECT_OK;
}

// Follows a BindDevice command. sn needs room for 12 bytes and gets no terminator when the SN
// fills them, so read it through snText.
std::int32_t recvBindSN(KinectSocket& connection, char* sn, SocketHandle clientSocket) {
    connection.log() << "KinectSocket::recvBindSN start\n";
    connection.flushLog();
    std::uint32_t received = 0;
    std::int32_t result =
        connection.receiveData(&received, reinterpret_cast<std::uint8_t*>(sn), clientSocket,
                               static_cast<std::int32_t>(wire::kSnLength));
    if (result != KINECT_OK) return result;
    connection.log() << "Brackwater::recvBindSN done successfully bound sn= " << snText(sn) << "\n";
    connection.flushLog();
    return KINECT_OK;
}

}  // namespace quorlane::protocol
