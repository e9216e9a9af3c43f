// KinectSocket: the one connection object of a process, in one of three roles.
// A client (device or render) owns its connected socket; the mediator owns its
// listening socket and serves every client through the socket passed in.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <streambuf>
#include <vector>

#include "deadline.h"
#include "platform.h"
#include "quorlane.h"
#include "reusable_buffer.h"

namespace quorlane {

using platform::SocketHandle;

class KinectSocket {
public:
    enum class Role { Client, Server };
    // Client: connects to address. Server: listens on address, or on every
    // local IPv4 address when address is null or empty.
    KinectSocket(Role role, const char* address, std::int32_t port);
    // A null serverAddress selects the server role on every local address.
    KinectSocket(const char* serverAddress, std::int32_t serverPort);
    virtual ~KinectSocket();
    KinectSocket(const KinectSocket&) = delete;
    KinectSocket& operator=(const KinectSocket&) = delete;

    std::int32_t getErrorCode() const { return mErrorCode; }
    SocketHandle getConnectSocket() const { return mConnectSocket; }

    // Exact-length receive: 0 when all length bytes arrived, 15 when they did
    // not within the receive deadline, 2 otherwise.
    std::int32_t receiveData(std::uint32_t* outReceived, std::uint8_t* buffer, SocketHandle socket,
                             std::int32_t length);

    void flushLog();
    std::int32_t logToFile(const char* fileNamePrefix);

    // Client hello.
    std::int32_t sendClientInfo(bool bKinectDevice, std::uint8_t dataType, const char* KinectSN);
    std::int32_t acceptAndReceiveClientInfo(SocketHandle* outClientSocket,
                                            std::uint8_t* outClientType, std::uint8_t* outDataType,
                                            char* outDeviceSN, std::uint64_t* outSNKey);

    // Frame upload.
    std::int32_t sendKinectFrameData(const std::uint8_t* data, std::uint32_t totalDataSize,
                                     std::uint32_t frameIndex, std::uint8_t compressMethod);
    std::int32_t recvKinectFrameData(KinectDeviceFrame* frame, SocketHandle clientSocket);

    // Render commands.
    std::int32_t sendKinectMsgType(std::uint8_t msgType);
    std::int32_t bindKinectDevice(const char* deviceSN);
    std::int32_t unbindKinectDevice();
    std::int32_t parseRenderCmd(std::uint8_t* cmd, SocketHandle clientSocket);
    std::int32_t recvBindSN(char* sn, SocketHandle clientSocket);

    // Device list.
    std::int32_t queryAvailableDevices(std::uint8_t* outAvailableDeviceNum,
                                       char* outAvailableDeviceSNArray);
    std::int32_t sendAvailableDevices(SocketHandle clientSocket, std::uint8_t availableDeviceNum,
                                      const char* availableDeviceSNArray);

    // All-devices broadcast.
    std::int32_t sendAllDevicesData(SocketHandle clientSocket, std::uint8_t deviceNum,
                                    const KinectDeviceFrame* deviceFrames);
    std::int32_t fetchAllDevices(std::uint8_t* outDeviceNum,
                                 KinectDecodedFrame** outKinectDataArray, bool bDumpFrame);

    // Fetched frame access.
    std::int32_t fetchAllDevicesAllocated(std::uint8_t* outDeviceNum, bool bDumpFrame);
    std::int32_t fetchOneDeviceAllocated(char* outDeviceSN, std::uint8_t* outDataType,
                                         std::uint32_t* outFrameIndex, std::uint32_t* outVertexNum,
                                         float* outVertices, std::uint32_t* outSecondaryVertexNum,
                                         std::uint32_t* outTrianglesNum, std::uint8_t* outTriangles,
                                         std::int32_t deviceIdx);

    // Releases a fetched array and every vertices and triangles array in it.
    static void releaseDecodedFrames(KinectDecodedFrame* array);

private:
    std::int32_t initSocket();
    std::int32_t initServerSocket();
    void allocateSendBuffer();
    void releaseSendBuffer();

    // What sendWhole and sendPart return when the send deadline passed.
    static constexpr int kSendTimedOut = -2;

    // Sends all length bytes within the send deadline, repeating the send for
    // the rest after a partial one; returns the total sent, kSendTimedOut, or
    // the negative result of a failed send. *sends, when given, receives the
    // number of sends made. Every block that the library sends goes through
    // here.
    std::int64_t sendWhole(SocketHandle socket, const void* data, std::uint32_t length,
                           std::uint32_t* sends = nullptr);
    // One send of at most length bytes, waiting no longer than deadline: the
    // bytes taken, kSendTimedOut, or the negative result of a failed send.
    int sendPart(SocketHandle socket, const std::uint8_t* data, int length,
                 const Deadline& deadline);
    // True, after logging "<operation> Failed since send timed out", when a
    // failed send's result sent says its deadline passed.
    bool sendTimedOut(std::int64_t sent, const char* operation);
    // receiveData without clearing the buffer first, for a temporary buffer
    // that is released when the receive fails, so its zeros are never seen.
    std::int32_t receiveUncleared(std::uint32_t* outReceived, std::uint8_t* buffer,
                                  SocketHandle socket, std::int32_t length);
    // receiveUncleared within a deadline the caller chose.
    std::int32_t receiveWithin(std::uint32_t* outReceived, std::uint8_t* buffer,
                               SocketHandle socket, std::int32_t length, const Deadline& deadline);
    // Logs the receive time-out line; returns 15.
    std::int32_t receiveTimedOut();
    // Reads and drops length bytes in bounded chunks, all within one receive
    // deadline; 0, 2 or 15.
    std::int32_t discardData(SocketHandle socket, std::uint32_t length);

    std::int32_t compressData(std::uint8_t* dst, const std::uint8_t* src, std::uint32_t size);
    std::int32_t decompressData(std::uint8_t* dst, std::uint32_t* outSize, const std::uint8_t* src,
                                std::uint32_t compressedDataSize);

    // Where a fetch leaves the points of each payload: decoded into a new
    // vertex array per element, handed out with the array; or kept in the
    // store as received, decoded straight into the caller's buffer when
    // copied out, so that the floats are written once.
    enum class Decoding { IntoNewArrays, WhenCopiedOut };
    std::int32_t fetchFrames(std::uint8_t* outDeviceNum, KinectDecodedFrame** outKinectDataArray,
                             bool bDumpFrame, Decoding decoding);
    std::int32_t parseFrameInfo(std::uint32_t* oriDataSize, std::uint8_t* dataType, char* deviceSN,
                                std::uint32_t* frameIndex);
    std::int32_t parseFrameData(KinectDecodedFrame& element, std::uint32_t oriDataSize,
                                std::uint32_t deviceIdx, Decoding decoding);
    // The buffer that payload deviceIdx of a fetch is received into.
    std::uint8_t* payloadRoom(std::uint32_t deviceIdx, std::uint32_t size, Decoding decoding);
    // Decodes the points of the store's element deviceIdx from its kept
    // payload into dst.
    void decodeKept(std::size_t deviceIdx, const KinectDecodedFrame& element, float* dst) const;
    void dumpFrames(const KinectDecodedFrame* frames, std::uint8_t deviceNum, Decoding decoding);
    void releaseFetchedFrames();

    Role mRole;
    // The client's mediator address, or the server's listen address.
    const char* mServerAddress;
    std::int32_t mServerPort;
    std::int32_t mErrorCode;
    std::ostringstream mLogStream;
    std::uint8_t* mSendBuffer;
    std::ofstream mLogFile;
    std::streambuf* mSavedCoutBuffer;
    SocketHandle mConnectSocket;
    // The store of kept fetches: the elements, their count, and each
    // element's payload as received (its points are decoded when copied
    // out). The payloads' room is reused by the next kept fetch.
    KinectDecodedFrame* mKinectDataArray;
    std::uint8_t mDeviceNum;
    std::vector<ReusableBuffer> mKeptPayloads;
    // The payload being received by a fetch that hands its frames out.
    ReusableBuffer mPassingPayload;
};

// The 12 SN bytes as text: up to the first zero byte, at most 12 characters.
std::string snText(const char* sn);
// An SN text read as an unsigned decimal number, as stream extraction reads it.
std::uint64_t snKey(const char* sn);
// Milliseconds between two steady-clock readings, as logged.
double elapsedMilliseconds(std::int64_t startNanoseconds);

}  // namespace quorlane
