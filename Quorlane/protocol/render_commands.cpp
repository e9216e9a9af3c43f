// Render commands: one-byte codes from a render client, and device binding.
#include <cstring>

#include "kinect_socket.h"
#include "wire.h"

namespace quorlane {

std::int32_t KinectSocket::sendKinectMsgType(std::uint8_t msgType) {
    std::int64_t sent = sendWhole(mConnectSocket, &msgType, 1);
    mLogStream << "KinectSocket::sendKinectMsgType msgType=" << static_cast<int>(msgType)
               << ". sentBytes=" << sent << "\n";
    flushLog();
    // Tested ahead of the general error so that a timeout reaches the caller as its own code and
    // not as KINECT_ERR_SEND.
    if (sendTimedOut(sent, "KinectSocket::sendKinectMsgType send msg")) return KINECT_ERR_TIMEOUT;
    if (sent < 0) {
        mLogStream << "KinectSocket::sendKinectMsgType send msg meet error\n";
        flushLog();
        return KINECT_ERR_SEND;
    }
    return KINECT_OK;
}

// Sends the bind command as two writes, the code byte and then the SN field. If the second fails,
// the code byte has already gone out. deviceSN must be a non-null, terminated string, since it is
// also streamed to the log.
std::int32_t KinectSocket::bindKinectDevice(const char* deviceSN) {
    mLogStream << "KinectSocket::bindKinectDevice start deviceSN=" << deviceSN << "\n";
    flushLog();
    std::int32_t result =
        sendKinectMsgType(static_cast<std::uint8_t>(wire::KinectMsgType::BindDevice));
    // An SN without its code in front would be read by parseRenderCmd as command bytes.
    if (result != KINECT_OK) return result;
    // Only up to the terminator: a shorter SN is padded with zeros.
    char sn[wire::kSnLength] = {};
    std::memcpy(sn, deviceSN, snText(deviceSN).size());
    // The whole field goes out whatever the SN's length, because recvBindSN waits for exactly
    // kSnLength bytes. A 12-character SN fills it and leaves no terminator, hence the explicit
    // size.
    std::int64_t sent = sendWhole(mConnectSocket, sn, sizeof sn);
    mLogStream << "NelgraveKinectSocket::bindKinectDevice sent deviceSN=" << deviceSN
               << " sentBytes=" << sent << "\n";
    flushLog();
    if (sendTimedOut(sent, "NelgraveKinectSocket::bindKinectDevice send msg")) {
        return KINECT_ERR_TIMEOUT;
    }
    if (sent < 0) {
        mLogStream << "NelgraveKinectSocket::bindKinectDevice send msg meet error\n";
        flushLog();
        return KINECT_ERR_SEND;
    }
    mLogStream << "KinectSocket::bindKinectDevice done successfully\n";
    flushLog();
    return KINECT_OK;
}

// The code byte is the whole message; no SN follows it, unlike a bind.
std::int32_t KinectSocket::unbindKinectDevice() {
    mLogStream << "KinectSocket::unbindKinectDevice start\n";
    flushLog();
    return sendKinectMsgType(static_cast<std::uint8_t>(wire::KinectMsgType::UnbindDevice));
}

// On failure cmd stays 0, which matches no KinectMsgType since those start at 1. A received byte
// is passed on without a check that it is a known code, so the caller has to handle unknown
// values.
std::int32_t KinectSocket::parseRenderCmd(std::uint8_t* cmd, SocketHandle clientSocket) {
    *cmd = 0;
    std::uint8_t code = 0;
    std::uint32_t received = 0;
    std::int32_t result = receiveData(&received, &code, clientSocket, 1);
    if (result != KINECT_OK) return result;
    *cmd = code;
    mLogStream << "NelgraveKinectSocket::parseRenderCmd cmd=" << static_cast<unsigned>(code)
               << "\n";
    flushLog();
    return KINECT_OK;
}

// sn must have room for kSnLength bytes. No terminator is added, so an SN of full length has none
// and must be read with its length bounded, as the log line does through snText.
std::int32_t KinectSocket::recvBindSN(char* sn, SocketHandle clientSocket) {
    mLogStream << "KinectSocket::recvBindSN start\n";
    flushLog();
    std::uint32_t received = 0;
    std::int32_t result = receiveData(&received, reinterpret_cast<std::uint8_t*>(sn), clientSocket,
                                      static_cast<std::int32_t>(wire::kSnLength));
    if (result != KINECT_OK) return result;
    mLogStream << "Brackwater::recvBindSN done successfully bound sn= " << snText(sn) << "\n";
    flushLog();
    return KINECT_OK;
}

}  // namespace quorlane
