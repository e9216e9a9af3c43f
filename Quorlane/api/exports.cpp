// The exported C functions and the one global connection object. Every export
// is a firewall: it checks that an object exists, makes the pending-error
// check where the function has one, and lets no exception out.
#include <new>
#include <string>

#include "fetched_frames.h"
#include "kinect_socket.h"
#include "log_output.h"
#include "operations.h"
#include "timeouts.h"
#include "wire.h"

using quorlane::KinectSocket;
using quorlane::protocol::FetchedFrames;
namespace protocol = quorlane::protocol;

namespace {

// The connection object of the process: the core object and what the
// protocol keeps of its fetches.
struct Connection {
    // Arguments are taken by value and handed straight to a KinectSocket constructor, so their
    // number picks the overload: address and port let a null address decide the role, while a
    // leading Role states it outright.
    template <typename... Arguments>
    explicit Connection(Arguments... arguments) : socket(arguments...) {}
    // Declared before fetched, so it is built first and destroyed last; fetched goes away while
    // the socket object still exists.
    KinectSocket socket;
    FetchedFrames fetched;
};

// Null until an init call succeeds in allocating, and again after kinect_disconnect. An object
// whose connect or listen failed is still kept here, because its error code is what checked hands
// to later calls.
Connection* gConnection = nullptr;

// The callable's own result passes through unchanged. Since the function is noexcept, an exception
// that got past the catch would end the process instead of reaching the C caller.
template <typename Call>
std::int32_t guarded(Call&& call) noexcept {
    try {
        return call();
    } catch (...) {
        // Only allocation can throw inside the library.
        return KINECT_ERR_NO_MEMORY;
    }
}

// With no object there is no mLogStream to compose the line in, so it goes directly to log_output.
// Building the string may throw; that is swallowed so that the caller still gets
// KINECT_ERR_NO_OBJECT.
std::int32_t noObject(const char* function) noexcept {
    try {
        quorlane::log_output::write(std::string(function) + " Failed since no connection object\n");
    } catch (...) {
    }
    return KINECT_ERR_NO_OBJECT;
}

// Runs operation on the object, or reports that there is none.
template <typename Operation>
std::int32_t unchecked(const char* function, Operation&& operation) noexcept {
    if (gConnection == nullptr) return noObject(function);
    // Capturing by reference is enough here and in the exports below, as the lambda runs before
    // the function returns.
    return guarded([&] { return operation(*gConnection); });
}

// As unchecked, but a pending init failure is returned without calling.
template <typename Operation>
std::int32_t checked(const char* function, Operation&& operation) noexcept {
    if (gConnection == nullptr) return noObject(function);
    // The code was set during construction and stays for the object's life. After a refused
    // connect, for example, init returned KINECT_ERR_CONNECT, and a later kinect_bind_device
    // returns the same code without touching a socket.
    const std::int32_t pending = gConnection->socket.getErrorCode();
    if (pending != KINECT_OK) return pending;
    return guarded([&] { return operation(*gConnection); });
}

// Constructs the global object from the constructor's arguments. When the
// object itself cannot be allocated there is none, and the result is 8 as for
// a failed start-up.
template <typename... Arguments>
std::int32_t construct(Arguments... arguments) noexcept {
    try {
        gConnection = new Connection(arguments...);
    } catch (...) {
        // A throw leaves the assignment above undone, so null is stored here; later exports then
        // answer KINECT_ERR_NO_OBJECT.
        gConnection = nullptr;
        return KINECT_ERR_STARTUP;
    }
    // A failed connect or listen does not throw: the object exists and carries its code, which
    // becomes the result of the init call.
    return gConnection->socket.getErrorCode();
}

}  // namespace

extern "C" {

QUORLANE_API int32_t kinect_init_device(const char* serverAddress, int32_t serverPort,
                                        const char* KinectSN, uint8_t dataType) {
    // The two-argument form takes the role from the address, so serverAddress must be non-null to
    // get a client; null would build an object that listens on every local address.
    std::int32_t result = construct(serverAddress, serverPort);
    if (result != KINECT_OK) return result;
    // A failure to send the client info is returned but not stored in the object, so later checked
    // calls are not held back by it. The caller has to act on this result.
    return guarded(
        [&] { return protocol::sendClientInfo(gConnection->socket, true, dataType, KinectSN); });
}

QUORLANE_API int32_t kinect_init_render(const char* serverAddress, int32_t serverPort) {
    std::int32_t result = construct(serverAddress, serverPort);
    if (result != KINECT_OK) return result;
    // A render announces itself with the flag false, data type 0 and no serial number, where a
    // device passes true and its own values.
    return guarded(
        [&] { return protocol::sendClientInfo(gConnection->socket, false, 0, nullptr); });
}

QUORLANE_API int32_t kinect_init_render_with(const char* serverAddress, int32_t serverPort,
                                             uint32_t options) {
    // Bits outside kKnownOptions are dropped without an error. Masking once, up front, gives
    // requestOptions and sendClientInfo the same set.
    const std::uint32_t requested = options & quorlane::wire::extension::kKnownOptions;
    std::int32_t result = construct(serverAddress, serverPort);
    if (result != KINECT_OK) return result;
    // Has to follow the result check: fetched is part of the object, and after a failed allocation
    // gConnection is null.
    gConnection->fetched.requestOptions(requested);
    return guarded([&] {
        return protocol::sendClientInfo(gConnection->socket, false, 0, nullptr, requested);
    });
}

QUORLANE_API int32_t kinect_render_options(uint32_t* granted) {
    // __func__ is taken outside the lambda, where it names the export for the log line; inside, it
    // would name the lambda's call operator. When the check fails, the lambda does not run and
    // *granted keeps its old value.
    return checked(__func__, [&](Connection& c) {
        *granted = c.fetched.grantedOptions();
        return KINECT_OK;
    });
}

QUORLANE_API int32_t kinect_init_mediator(KinectSocketHandle* outListenSocket, int32_t serverPort) {
    // The null address makes the server listen on every local IPv4 address.
    return kinect_init_mediator_at(nullptr, outListenSocket, serverPort);
}

QUORLANE_API int32_t kinect_init_mediator_at(const char* listenAddress,
                                             KinectSocketHandle* outListenSocket,
                                             int32_t serverPort) {
    // The role is stated because a listen address is non-null, which the two-argument form would
    // read as a client. The handle is written on failure too, so success must be judged by the
    // result and not by the handle.
    std::int32_t result = construct(KinectSocket::Role::Server, listenAddress, serverPort);
    *outListenSocket = gConnection != nullptr ? gConnection->socket.getConnectSocket()
                                              : quorlane::platform::kInvalidSocket;
    return result;
}

QUORLANE_API int32_t kinect_disconnect(void) {
    // Deleting null does nothing, so a disconnect without an object, or a second one, also returns
    // KINECT_OK. For a live connection the destructor closes the socket.
    delete gConnection;
    gConnection = nullptr;
    return KINECT_OK;
}

// Needs no object: the deadlines are the process's, read by each call.
QUORLANE_API int32_t kinect_set_timeouts(int32_t receiveMs, int32_t sendMs) {
    // To bound the connect as well, set the timeouts before init: initSocket builds its deadlines
    // from the send value.
    quorlane::timeouts::set(receiveMs, sendMs);
    return KINECT_OK;
}

// Needs no object either: the handler is the process's, read by each flush.
QUORLANE_API int32_t kinect_set_log_handler(KinectLogHandler handler, void* context) {
    // A handler set before init also covers the lines logged during construction.
    quorlane::log_output::setHandler(handler, context);
    return KINECT_OK;
}

QUORLANE_API const char* kinect_version(void) { return QUORLANE_VERSION_TEXT; }

QUORLANE_API int32_t kinect_send_frame_data(const uint8_t* data, uint32_t totalDataSize,
                                            uint32_t frameIndex, uint8_t compressMethod) {
    return checked(__func__, [&](Connection& c) {
        return protocol::sendKinectFrameData(c.socket, data, totalDataSize, frameIndex,
                                             compressMethod);
    });
}

QUORLANE_API int32_t kinect_accept_and_recv_client_info(KinectSocketHandle* outClientSocket,
                                                        uint8_t* outClientType,
                                                        uint8_t* outDataType, char* outDeviceSN,
                                                        uint64_t* outSNKey) {
    // The mediator's calls go through unchecked, so a failed listen is not reported again here; it
    // has to be noticed from the init result.
    return unchecked(__func__, [&](Connection& c) {
        return protocol::acceptAndReceiveClientInfo(c.socket, outClientSocket, outClientType,
                                                    outDataType, outDeviceSN, outSNKey);
    });
}

QUORLANE_API int32_t kinect_recv_frame_data(KinectDeviceFrame* frame,
                                            KinectSocketHandle clientSocket) {
    // The object holds the listening socket, so the client to read from is named by clientSocket
    // on each call.
    return unchecked(__func__, [&](Connection& c) {
        return protocol::recvKinectFrameData(c.socket, frame, clientSocket);
    });
}

QUORLANE_API int32_t kinect_recv_frame_data_as_sent(KinectDeviceFrame* frame,
                                                    KinectSocketHandle clientSocket,
                                                    uint8_t* outCompressMethod) {
    return unchecked(__func__, [&](Connection& c) {
        return protocol::recvKinectFrameDataAsSent(c.socket, frame, clientSocket,
                                                   outCompressMethod);
    });
}

QUORLANE_API int32_t kinect_parse_render_cmd(uint8_t* cmd, KinectSocketHandle clientSocket) {
    return unchecked(__func__, [&](Connection& c) {
        return protocol::parseRenderCmd(c.socket, cmd, clientSocket);
    });
}

QUORLANE_API int32_t kinect_recv_bind_device(char* sn, KinectSocketHandle clientSocket) {
    return unchecked(
        __func__, [&](Connection& c) { return protocol::recvBindSN(c.socket, sn, clientSocket); });
}

QUORLANE_API int32_t kinect_send_all_devices_data(KinectSocketHandle clientSocket,
                                                  uint8_t deviceNum,
                                                  const KinectDeviceFrame* deviceFrames) {
    return unchecked(__func__, [&](Connection& c) {
        return protocol::sendAllDevicesData(c.socket, clientSocket, deviceNum, deviceFrames);
    });
}

QUORLANE_API int32_t kinect_send_available_devices(KinectSocketHandle clientSocket,
                                                   uint8_t availableDeviceNum,
                                                   const char* availableDeviceSNArray) {
    return unchecked(__func__, [&](Connection& c) {
        return protocol::sendAvailableDevices(c.socket, clientSocket, availableDeviceNum,
                                              availableDeviceSNArray);
    });
}

QUORLANE_API int32_t kinect_list_available_devices(uint8_t* outAvailableDeviceNum,
                                                   char* outAvailableDeviceSNArray) {
    // The client side needs no socket parameter, since the object owns the connection. A pending
    // init failure leaves both outputs unwritten.
    return checked(__func__, [&](Connection& c) {
        return protocol::queryAvailableDevices(c.socket, outAvailableDeviceNum,
                                               outAvailableDeviceSNArray);
    });
}

QUORLANE_API int32_t kinect_bind_device(const char* deviceSN) {
    return checked(__func__,
                   [&](Connection& c) { return protocol::bindKinectDevice(c.socket, deviceSN); });
}

QUORLANE_API int32_t kinect_unbind_device(void) {
    return checked(__func__, [&](Connection& c) { return protocol::unbindKinectDevice(c.socket); });
}

QUORLANE_API int32_t kinect_fetch_all_devices_data(uint8_t* outDeviceNum,
                                                   KinectDecodedFrame** outKinectDataArray,
                                                   bool bDumpFrame) {
    return checked(__func__, [&](Connection& c) {
        return c.fetched.fetchAllDevices(c.socket, outDeviceNum, outKinectDataArray, bDumpFrame);
    });
}

QUORLANE_API int32_t kinect_free_devices_data(KinectDecodedFrame* array) {
    // A static function takes the array, so there is no object check and the call goes through
    // with or without a connection.
    FetchedFrames::releaseDecodedFrames(array);
    return KINECT_OK;
}

QUORLANE_API int32_t kinect_fetch_all_devices_allocated(uint8_t* outDeviceNum, bool bDumpFrame) {
    // This export and kinect_fetch_one_device_allocated work on the same c.fetched, which lives as
    // long as the connection; disconnecting destroys it and a new init starts with a fresh one.
    return checked(__func__, [&](Connection& c) {
        return c.fetched.fetchAllDevicesAllocated(c.socket, outDeviceNum, bDumpFrame);
    });
}

QUORLANE_API int32_t kinect_fetch_one_device_allocated(char* outDeviceSN, uint8_t* outDataType,
                                                       uint32_t* outFrameIndex,
                                                       uint32_t* outVertexNum, float* outVertices,
                                                       uint32_t* outSecondaryVertexNum,
                                                       uint32_t* outTrianglesNum,
                                                       uint8_t* outTriangles, int32_t deviceIdx) {
    return checked(__func__, [&](Connection& c) {
        return c.fetched.fetchOneDeviceAllocated(c.socket, outDeviceSN, outDataType, outFrameIndex,
                                                 outVertexNum, outVertices, outSecondaryVertexNum,
                                                 outTrianglesNum, outTriangles, deviceIdx);
    });
}

}  // extern "C"
