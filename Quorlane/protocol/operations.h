// The protocol's operations on the connection object: each builds its
// messages from blocks that the object sends and receives, and logs its
// lines. One group per exchange, each defined in the file named for it; the
// render side of the all-devices exchange is FetchedFrames
// (fetched_frames.h), which keeps what it fetched.
#pragma once

#include <cstdint>

#include "kinect_socket.h"

namespace quorlane::protocol {

// The client hello (client_hello.cpp).
std::int32_t sendClientInfo(KinectSocket& connection, bool bKinectDevice, std::uint8_t dataType,
                            const char* KinectSN, std::uint32_t renderOptions = 0);
std::int32_t acceptAndReceiveClientInfo(KinectSocket& connection, SocketHandle* outClientSocket,
                                        std::uint8_t* outClientType, std::uint8_t* outDataType,
                                        char* outDeviceSN, std::uint64_t* outSNKey);

// The frame upload (frame_upload.cpp).
std::int32_t sendKinectFrameData(KinectSocket& connection, const std::uint8_t* data,
                                 std::uint32_t totalDataSize, std::uint32_t frameIndex,
                                 std::uint8_t compressMethod);
std::int32_t recvKinectFrameData(KinectSocket& connection, KinectDeviceFrame* frame,
                                 SocketHandle clientSocket);
std::int32_t recvKinectFrameDataAsSent(KinectSocket& connection, KinectDeviceFrame* frame,
                                       SocketHandle clientSocket, std::uint8_t* outCompressMethod);

// The render commands (render_commands.cpp).
std::int32_t sendKinectMsgType(KinectSocket& connection, std::uint8_t msgType);
std::int32_t bindKinectDevice(KinectSocket& connection, const char* deviceSN);
std::int32_t unbindKinectDevice(KinectSocket& connection);
std::int32_t parseRenderCmd(KinectSocket& connection, std::uint8_t* cmd, SocketHandle clientSocket);
std::int32_t recvBindSN(KinectSocket& connection, char* sn, SocketHandle clientSocket);

// The device list (device_list.cpp).
std::int32_t queryAvailableDevices(KinectSocket& connection, std::uint8_t* outAvailableDeviceNum,
                                   char* outAvailableDeviceSNArray);
std::int32_t sendAvailableDevices(KinectSocket& connection, SocketHandle clientSocket,
                                  std::uint8_t availableDeviceNum,
                                  const char* availableDeviceSNArray);

// The mediator's all-devices reply (all_devices.cpp).
std::int32_t sendAllDevicesData(KinectSocket& connection, SocketHandle clientSocket,
                                std::uint8_t deviceNum, const KinectDeviceFrame* deviceFrames);

}  // namespace quorlane::protocol
