/*
 * quorlane.h - the whole public interface of the Quorlane library.
 *
 * Quorlane carries coloured point-cloud frames from depth-camera "device"
 * programs over TCP through a relay (the "mediator") to viewers ("render"
 * programs). A process takes one role by calling one init function; every
 * other function works on the one connection object that the init function
 * created, until kinect_disconnect destroys it.
 *
 * Threading: the library starts no thread and takes no lock. Make one call at
 * a time; only kinect_set_timeouts, kinect_set_log_handler and kinect_version
 * may be called from any thread at any time. All sockets block; a call
 * returns when its bytes are sent or received or the connection fails, or
 * when a deadline set with kinect_set_timeouts passes.
 *
 * Diagnostics: every operation writes human-readable lines to standard output,
 * or to the caller's function given to kinect_set_log_handler.
 *
 * Buffers: sizes are not passed. Each function below states the room that its
 * buffers need. Buffers passed in stay the caller's; pointers are never null
 * unless a function says that null is allowed.
 *
 * Result codes: each function lists the codes it returns. Besides those, every
 * function that works on the connection object returns 12 when there is
 * none; a "pending init failure code" is the code (8 to 11) that the failed
 * init of the current object returned, which such a function returns at once
 * without acting.
 */
#ifndef QUORLANE_H
#define QUORLANE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#if defined(QUORLANE_BUILDING)
#define QUORLANE_API __declspec(dllexport)
#elif defined(QUORLANE_STATIC)
#define QUORLANE_API
#else
#define QUORLANE_API __declspec(dllimport)
#endif
#else
#define QUORLANE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes: every function returns one. Never renumbered. ---- */
#define KINECT_OK 0             /* success */
#define KINECT_ERR_SEND 1       /* a send call failed */
#define KINECT_ERR_RECV 2       /* a receive failed, or the peer closed early */
#define KINECT_ERR_SYNC 3       /* a frame header lacks the 0x7F 0x7F sync bytes */
#define KINECT_ERR_DECOMPRESS 4 /* LZ4 decompression of an upload failed */
#define KINECT_ERR_NO_DEVICE 5  /* no such fetched device */
/*      6 and 7 are unused. */
#define KINECT_ERR_STARTUP                                                        \
    8                                 /* socket start-up, name resolution, socket \
                                         creation or allocation failed in init */
#define KINECT_ERR_BIND 9             /* binding the listening socket failed */
#define KINECT_ERR_LISTEN 10          /* listening failed */
#define KINECT_ERR_CONNECT 11         /* no address of the mediator accepted */
#define KINECT_ERR_NO_OBJECT 12       /* no connection object: call an init first */
#define KINECT_ERR_FRAME_TOO_LARGE 13 /* frame larger than the frame capacity */
#define KINECT_ERR_NO_MEMORY                  \
    14 /* memory ran out inside the call (the \
          init functions report it as 8) */
#define KINECT_ERR_TIMEOUT                           \
    15 /* a message did not move within its deadline \
          (kinect_set_timeouts) */

/* Frame capacity: the largest frame, compressed or not, in bytes. */
#define KINECT_FRAME_CAPACITY 0x21C000u
/* Bytes of one device SN: 12 characters, no terminator. */
#define KINECT_SN_LENGTH 12
/* The most points that a frame within the capacity can hold. */
#define KINECT_MAX_FRAME_POINTS 245758u

/*
 * ---- The point frame: the payload that a device uploads ----
 * The library carries a device's frame bytes to every render client unchanged
 * (LZ4 compression on the way is undone). The device program builds them:
 *
 *   offset 0            KinectPointFrameHead: headNum, then 4 bytes of the
 *                       program's own, carried and never read
 *   offset 8            headNum KinectPoint records, the head points
 *   offset 8 + 9*h      KinectBodyRunHead: bodyNum, then bodyParam, a float
 *                       that the mediator only logs
 *   offset 16 + 9*h     bodyNum KinectPoint records, the body points
 *
 * All fields are little-endian and nothing is aligned: on x86-64 the records
 * below can be written into the frame as they are. A frame is well-formed
 * when it holds at least KINECT_POINT_FRAME_SIZE(headNum, bodyNum) bytes
 * (16 for an empty one); bytes behind that are carried, never read.
 *
 * A point is x, y, z in millimetres and three colour bytes, kept in their
 * order (the library does not say which is red). A render client decodes
 * x, y, z into metres (times 0.001f) and each colour byte into 0..1 (times
 * 0.003921569f, the float nearest 1/255), head points first.
 * Axes: the scene's camera space, x to the right, y up, z forward away from
 * the camera. This is a left-handed frame: a right-handed viewer such as
 * Open3D or PCL shows the mirror image unless x is negated.
 *
 * dataType, given by the device's init, is carried with every frame and not
 * otherwise interpreted, except that a render client decodes the points only
 * of frames whose dataType is not 0; a frame of dataType 0 arrives with no
 * vertices. A frame that is not well-formed is not decoded either.
 */
#define KINECT_POINT_SIZE 9u
#define KINECT_HEAD_POINTS_OFFSET 8u
#define KINECT_BODY_RUN_HEAD_SIZE 8u
#define KINECT_POINT_FRAME_MIN_SIZE 16u
#define KINECT_POINT_FRAME_SIZE(headNum, bodyNum) \
    (KINECT_POINT_FRAME_MIN_SIZE + KINECT_POINT_SIZE * ((headNum) + (bodyNum)))

/* A socket handle: the platform's socket as an unsigned 64-bit value. */
typedef uint64_t KinectSocketHandle;
#define KINECT_INVALID_SOCKET (~(KinectSocketHandle)0)

/* Client types of the client hello. */
#define KINECT_CLIENT_DEVICE 1
#define KINECT_CLIENT_RENDER 2

/* Render commands, read by kinect_parse_render_cmd. */
#define KINECT_CMD_FETCH_ALL_DEVICES 1
#define KINECT_CMD_QUERY_AVAILABLE_DEVICES 2
#define KINECT_CMD_BIND_DEVICE 3
#define KINECT_CMD_UNBIND_DEVICE 4

#pragma pack(push, 1)

/* One point of a point frame, 9 bytes. */
typedef struct KinectPoint {
    int16_t x; /* millimetres, to the right */
    int16_t y; /* millimetres, up */
    int16_t z; /* millimetres, forward from the camera */
    uint8_t colour[3];
} KinectPoint;

/* The start of a point frame, 8 bytes. */
typedef struct KinectPointFrameHead {
    uint32_t headNum; /* head points that follow */
    uint8_t programOwn[4];
} KinectPointFrameHead;

/* Between the head points and the body points, 8 bytes. */
typedef struct KinectBodyRunHead {
    uint32_t bodyNum; /* body points that follow */
    float bodyParam;
} KinectBodyRunHead;

/*
 * The mediator program's record of one device's latest frame, 72 bytes.
 * The mediator program sets dataType and deviceSN from the device's hello and
 * points frameBuffer at a buffer of at least KINECT_FRAME_CAPACITY bytes that
 * it owns. The library writes dataSize, frameIndex, frameInfo and the frame
 * bytes, and never touches the bytes marked as the program's own.
 */
typedef struct KinectDeviceFrame {
    uint8_t programOwn0[10];
    uint8_t dataType;
    char deviceSN[KINECT_SN_LENGTH];
    uint8_t programOwn1[9];
    uint32_t dataSize;   /* bytes of frame data now in frameBuffer */
    uint32_t frameIndex; /* frame index of the last header received */
    uint8_t programOwn2[2];
    uint8_t frameInfo[21]; /* the KinectFrameInfo block that a fetch forwards */
    uint8_t programOwn3[1];
    uint8_t* frameBuffer;
} KinectDeviceFrame;

/*
 * One fetched and decoded device frame on the render side, 56 bytes.
 * vertices holds 6 floats per point (x, y, z in metres, then the three colour
 * components in 0..1), head points first, then body points.
 */
typedef struct KinectDecodedFrame {
    uint8_t deviceNum; /* devices of the fetch; the same in every element */
    uint8_t dataType;
    char deviceSN[KINECT_SN_LENGTH];
    uint8_t zero0[2]; /* always zero: ends deviceSN when read as text */
    uint32_t frameIndex;
    uint32_t vertexNum;          /* head points */
    uint32_t secondaryVertexNum; /* body points */
    uint8_t zero1[4];
    float* vertices;       /* null when the payload was not decoded */
    uint32_t trianglesNum; /* always 0 */
    uint8_t zero2[4];
    uint8_t* triangles; /* always null */
} KinectDecodedFrame;

#pragma pack(pop)

#if defined(__cplusplus)
#define QUORLANE_STATIC_ASSERT(cond, msg) static_assert(cond, msg)
#else
#define QUORLANE_STATIC_ASSERT(cond, msg) _Static_assert(cond, msg)
#endif
QUORLANE_STATIC_ASSERT(sizeof(void*) == 8, "Quorlane records need 64-bit pointers");
QUORLANE_STATIC_ASSERT(sizeof(KinectPoint) == KINECT_POINT_SIZE, "KinectPoint is 9 bytes");
QUORLANE_STATIC_ASSERT(offsetof(KinectPoint, colour) == 6, "colour at 6");
QUORLANE_STATIC_ASSERT(sizeof(KinectPointFrameHead) == KINECT_HEAD_POINTS_OFFSET,
                       "head points at 8");
QUORLANE_STATIC_ASSERT(sizeof(KinectBodyRunHead) == KINECT_BODY_RUN_HEAD_SIZE,
                       "KinectBodyRunHead is 8 bytes");
QUORLANE_STATIC_ASSERT(offsetof(KinectBodyRunHead, bodyParam) == 4, "bodyParam at 4");
QUORLANE_STATIC_ASSERT(KINECT_POINT_FRAME_MIN_SIZE ==
                           KINECT_HEAD_POINTS_OFFSET + KINECT_BODY_RUN_HEAD_SIZE,
                       "an empty point frame is its two counts");
QUORLANE_STATIC_ASSERT(KINECT_MAX_FRAME_POINTS ==
                           (KINECT_FRAME_CAPACITY - KINECT_POINT_FRAME_MIN_SIZE) /
                               KINECT_POINT_SIZE,
                       "the most points that fit the capacity");
QUORLANE_STATIC_ASSERT(sizeof(KinectDeviceFrame) == 72, "KinectDeviceFrame is 72 bytes");
QUORLANE_STATIC_ASSERT(offsetof(KinectDeviceFrame, dataType) == 10, "dataType at 10");
QUORLANE_STATIC_ASSERT(offsetof(KinectDeviceFrame, deviceSN) == 11, "deviceSN at 11");
QUORLANE_STATIC_ASSERT(offsetof(KinectDeviceFrame, dataSize) == 32, "dataSize at 32");
QUORLANE_STATIC_ASSERT(offsetof(KinectDeviceFrame, frameIndex) == 36, "frameIndex at 36");
QUORLANE_STATIC_ASSERT(offsetof(KinectDeviceFrame, frameInfo) == 42, "frameInfo at 42");
QUORLANE_STATIC_ASSERT(offsetof(KinectDeviceFrame, frameBuffer) == 64, "frameBuffer at 64");
QUORLANE_STATIC_ASSERT(sizeof(KinectDecodedFrame) == 56, "KinectDecodedFrame is 56 bytes");
QUORLANE_STATIC_ASSERT(offsetof(KinectDecodedFrame, dataType) == 1, "dataType at 1");
QUORLANE_STATIC_ASSERT(offsetof(KinectDecodedFrame, deviceSN) == 2, "deviceSN at 2");
QUORLANE_STATIC_ASSERT(offsetof(KinectDecodedFrame, frameIndex) == 16, "frameIndex at 16");
QUORLANE_STATIC_ASSERT(offsetof(KinectDecodedFrame, vertexNum) == 20, "vertexNum at 20");
QUORLANE_STATIC_ASSERT(offsetof(KinectDecodedFrame, secondaryVertexNum) == 24,
                       "secondaryVertexNum at 24");
QUORLANE_STATIC_ASSERT(offsetof(KinectDecodedFrame, vertices) == 32, "vertices at 32");
QUORLANE_STATIC_ASSERT(offsetof(KinectDecodedFrame, trianglesNum) == 40, "trianglesNum at 40");
QUORLANE_STATIC_ASSERT(offsetof(KinectDecodedFrame, triangles) == 48, "triangles at 48");

/*
 * ---- The render extension: new frames only, frames as sent ----
 * A render client of this library may ask the mediator for two things that
 * a mediator of the plain protocol never offers and never sees:
 *
 *   KINECT_RENDER_NEW_FRAMES_ONLY  a fetch reply carries only the devices
 *       with a frame that this client has not been sent yet; the mediator
 *       holds the fetch (as long as it holds fetches at all) until one has.
 *   KINECT_RENDER_AS_SENT  each frame travels to the client as the device
 *       uploaded it: an LZ4 block when it came compressed. The library
 *       decompresses and decodes it; what a fetch returns is the same.
 *
 * Handshake, all of it in bytes a plain peer never reads or never gets:
 *   Request: the render hello (client type 2) carries the requested bits in
 *       its dataType byte and KINECT_RENDER_EXTENSION_TAG in its 12 SN bytes.
 *       A plain mediator reads neither for a render client. A hello that
 *       asks for nothing is the plain hello, 2 and 13 zero bytes.
 *   Grant: the mediator's first all-devices reply to such a client begins
 *       with a grant block in place of device 0: a 21-byte KinectFrameInfo
 *       whose dataType holds the granted bits, whose SN is the tag, whose
 *       dataSize is KINECT_RENDER_GRANT_MARK and whose frameIndex is 0; no
 *       payload follows it, and the count byte includes it. A plain
 *       mediator never sends a dataSize above the frame capacity, so the
 *       client tells the two apart from the bytes alone, without waiting.
 *       A first reply without a grant block, a count of 0 included, grants
 *       nothing. The grant block takes one of the 255 places of the first
 *       reply; a device that did not fit comes in the next one.
 *   As sent: in every reply to a client granted KINECT_RENDER_AS_SENT, a
 *       block whose dataSize has KINECT_AS_SENT_LZ4 set is followed by an
 *       LZ4 block of (dataSize & ~KINECT_AS_SENT_LZ4) bytes that inflates
 *       to the point frame; without the bit the payload is the frame itself.
 *   New frames only: the reply's layout does not change, only which devices
 *       it carries. A device left out has sent nothing new since this
 *       client's last reply that carried it.
 * Bound devices, the device list and every other exchange stay as they are.
 */
#define KINECT_RENDER_NEW_FRAMES_ONLY 0x1u
#define KINECT_RENDER_AS_SENT 0x2u
/* The 12 SN bytes of a render hello that asks for the extension. */
#define KINECT_RENDER_EXTENSION_TAG "quorlane-ext"
/* The dataSize of the grant block. */
#define KINECT_RENDER_GRANT_MARK 0xFFFFFFFFu
/* The dataSize bit of an as-sent block that carries an LZ4 block. */
#define KINECT_AS_SENT_LZ4 0x80000000u

/* ==== Start and stop ==================================================== */

/*
 * Device role: connect to the mediator at serverAddress (host name or numeric
 * address) and serverPort, then announce the camera: dataType and the first
 * 12 bytes of KinectSN (a shorter text is padded with zeros on the wire).
 * Returns 0; 11 when no address of the mediator accepted the connection; 8
 * when socket start-up, name resolution or socket creation failed, or memory
 * ran out (never 14); later calls then return that 8 or 11. 1 when the hello
 * could not be sent; 15 when it was not sent within the send deadline. Leaves
 * an object behind, except when memory for the object itself ran out: end it
 * with kinect_disconnect, which is harmless without one.
 */
QUORLANE_API int32_t kinect_init_device(const char* serverAddress, int32_t serverPort,
                                        const char* KinectSN, uint8_t dataType);

/* Render role: as kinect_init_device, announcing a render client. */
QUORLANE_API int32_t kinect_init_render(const char* serverAddress, int32_t serverPort);

/*
 * Render role asking for the render extension (see above): as
 * kinect_init_render, with the option bits in options (bits other than
 * KINECT_RENDER_NEW_FRAMES_ONLY and KINECT_RENDER_AS_SENT are ignored).
 * Options 0 is kinect_init_render, byte for byte and line for line. The
 * call waits for no answer: what the mediator granted is known once the
 * first fetch has read its reply (kinect_render_options). Returns as
 * kinect_init_render.
 */
QUORLANE_API int32_t kinect_init_render_with(const char* serverAddress, int32_t serverPort,
                                             uint32_t options);

/*
 * *granted receives the option bits that the mediator granted this render
 * client: 0 until the first fetch (kinect_fetch_all_devices_data or
 * kinect_fetch_all_devices_allocated) has read the count and first block of
 * its reply, and from then on the grant, which never changes. Always 0 for
 * a client that asked for nothing, a plain mediator, or an object of another
 * role. Returns 0; a pending init failure code (*granted is then not
 * touched).
 */
QUORLANE_API int32_t kinect_render_options(uint32_t* granted);

/*
 * Mediator role: bind and listen on serverPort on all local IPv4 addresses
 * (0 lets the platform choose a port). *outListenSocket receives the listening
 * socket, which the library keeps and closes; after a failure it receives the
 * invalid socket value, or 0 when no socket was created.
 * Returns 0, 8, 9 (port in use) or 10.
 */
QUORLANE_API int32_t kinect_init_mediator(KinectSocketHandle* outListenSocket, int32_t serverPort);

/*
 * Mediator role on one local address: as kinect_init_mediator, but listens on
 * listenAddress only, a numeric IPv4 address or a host name that resolves to
 * one ("127.0.0.1" takes connections from this machine alone). A null or
 * empty listenAddress listens on every local IPv4 address, exactly as
 * kinect_init_mediator. Returns 0; 8 when the address does not resolve to an
 * IPv4 address (or start-up, socket creation or allocation failed); 9 when
 * it cannot be bound (not an address of this machine, or the port is in
 * use); 10.
 */
QUORLANE_API int32_t kinect_init_mediator_at(const char* listenAddress,
                                             KinectSocketHandle* outListenSocket,
                                             int32_t serverPort);

/*
 * Destroys the connection object: closes its socket and releases the frames
 * that it keeps. Accepted client sockets stay open; they are the mediator
 * program's. Always returns 0, also when no object is present.
 */
QUORLANE_API int32_t kinect_disconnect(void);

/*
 * Deadlines on whole messages, in milliseconds; 0 waits for ever (the
 * default). A process-wide setting: it may be called with or without a
 * connection object, and applies to the object's sockets now and to every
 * socket it creates or accepts later. A receive that has not got all the
 * bytes of its block (a hello, a header, a payload, a command, a reply's
 * part) within receiveMs fails with KINECT_ERR_TIMEOUT (15), and so does a
 * send that has not sent all of its block within sendMs, however the bytes
 * trickle. The connect of kinect_init_device and kinect_init_render is
 * bounded by sendMs (an address that does not answer in time counts as one
 * that refused); the accept of kinect_accept_and_recv_client_info waits at
 * most receiveMs for a connection, and never blocks on a listening socket
 * that other processes accept on too. After a time-out the stream may be
 * out of step: the caller closes that connection. Negative values are taken
 * as 0. Returns 0.
 */
QUORLANE_API int32_t kinect_set_timeouts(int32_t receiveMs, int32_t sendMs);

/* ==== Diagnostics and version ========================================== */

/*
 * Receives one log line: its text without the line end, never null, valid
 * only during the call. context is the value given with the handler. An
 * empty line of the log arrives as "". It runs on the thread of the library
 * call that logs, inside that call. The handler must not call back into the
 * library and must not throw; an exception that it throws anyway is caught
 * and that line dropped.
 */
typedef void (*KinectLogHandler)(void* context, const char* line);

/*
 * Routes every log line of the process to handler, one call per line in the
 * order logged, instead of standard output (or the file that output was
 * redirected to). A null handler restores standard output. A process-wide
 * setting: it may be called with or without a connection object. Setting it
 * while a call runs on another thread is safe: each message (the lines logged
 * together) goes whole to the old or the new handler, always with that
 * handler's own context; a line being
 * delivered when kinect_set_log_handler returns may still reach the old
 * handler, so keep the old context valid until the other thread's call has
 * returned. Returns 0.
 */
QUORLANE_API int32_t kinect_set_log_handler(KinectLogHandler handler, void* context);

/*
 * The library's version as text, "MAJOR.MINOR.PATCH" (for example "1.0.0"),
 * the same as in its pkg-config file and CMake package. Static storage,
 * never null.
 */
QUORLANE_API const char* kinect_version(void);

/* ==== Device ============================================================ */

/*
 * Uploads one frame of totalDataSize bytes with the caller's frameIndex.
 * compressMethod 0 sends it as it is; any other value compresses it with LZ4
 * (a frame that LZ4 cannot fit into the capacity goes out uncompressed with
 * method 0). Returns 0; 1 when a send failed; 15 when the header or the
 * frame bytes were not sent within the send deadline; 13 when a frame to
 * compress is larger than KINECT_FRAME_CAPACITY and does not compress into it.
 */
QUORLANE_API int32_t kinect_send_frame_data(const uint8_t* data, uint32_t totalDataSize,
                                            uint32_t frameIndex, uint8_t compressMethod);

/* ==== Mediator ========================================================== */

/*
 * Waits for one client, then reads its 14-byte hello. Outputs: the accepted
 * socket (now the caller's to close), the client type (1 device, 2 render),
 * for a device its data type, its SN (exactly 12 bytes, no terminator: give
 * 12 bytes of room) and the SN read as a decimal number. For a render client
 * whose hello asks for the render extension, the hello's option byte in
 * *outDataType and KINECT_RENDER_EXTENSION_TAG in outDeviceSN (the SN key
 * stays 0). Every output is 0 unless set. Returns 0; 2 when the hello did
 * not arrive; 15 when no client came within the receive deadline
 * (*outClientSocket is then KINECT_INVALID_SOCKET) or its hello did not
 * arrive within it; a pending init failure code.
 */
QUORLANE_API int32_t kinect_accept_and_recv_client_info(KinectSocketHandle* outClientSocket,
                                                        uint8_t* outClientType,
                                                        uint8_t* outDataType, char* outDeviceSN,
                                                        uint64_t* outSNKey);

/*
 * Receives one frame from a device socket into *frame, replacing the frame
 * that it held. Returns 0; 2 receive failed or peer closed; 15 the header or
 * the payload did not arrive within the receive deadline; 3 bad sync bytes;
 * 4 LZ4 payload did not decompress; 13 frame larger than the capacity (its
 * bytes are read and dropped, so the stream stays in step); a pending init
 * failure code. After a failure the record holds no frame (dataSize 0).
 */
QUORLANE_API int32_t kinect_recv_frame_data(KinectDeviceFrame* frame,
                                            KinectSocketHandle clientSocket);

/*
 * Receives one frame as kinect_recv_frame_data does, but keeps the payload
 * as the device uploaded it: *outCompressMethod receives the upload's method
 * byte (1 an LZ4 block, which is neither inflated nor checked here; any
 * other value a payload carried as it is, as kinect_recv_frame_data does).
 * For a method other than 1 the record holds what kinect_recv_frame_data
 * leaves in it. For method 1 dataSize is the block's size and the frameInfo
 * block is the as-sent block: its dataSize field has KINECT_AS_SENT_LZ4 set,
 * so that kinect_send_all_devices_data forwards the record only to clients
 * granted KINECT_RENDER_AS_SENT; a plain client needs the frame inflated by
 * the mediator program first. Unlike kinect_recv_frame_data it neither
 * clears the frame capacity nor copies the payload (it is received straight
 * into frameBuffer: after a failure the bytes there are undefined), and it
 * logs only its failures. Returns as kinect_recv_frame_data, never 4;
 * *outCompressMethod is 0 after a failure.
 */
QUORLANE_API int32_t kinect_recv_frame_data_as_sent(KinectDeviceFrame* frame,
                                                    KinectSocketHandle clientSocket,
                                                    uint8_t* outCompressMethod);

/* Reads one render command byte into *cmd (0 on failure). Returns 0, 2 or 15. */
QUORLANE_API int32_t kinect_parse_render_cmd(uint8_t* cmd, KinectSocketHandle clientSocket);

/* After command 3: reads the 12 SN bytes into sn (12 bytes of room). 0, 2 or 15. */
QUORLANE_API int32_t kinect_recv_bind_device(char* sn, KinectSocketHandle clientSocket);

/*
 * Answers command 1: the count, then per record its frameInfo block and its
 * frame bytes. The records are read, never written. Returns 0, 1 or 15 (the
 * reply was not sent within the send deadline: the client reads too slowly).
 */
QUORLANE_API int32_t kinect_send_all_devices_data(KinectSocketHandle clientSocket,
                                                  uint8_t deviceNum,
                                                  const KinectDeviceFrame* deviceFrames);

/* Answers command 2 with the count and availableDeviceNum x 12 SN bytes. 0, 1 or 15. */
QUORLANE_API int32_t kinect_send_available_devices(KinectSocketHandle clientSocket,
                                                   uint8_t availableDeviceNum,
                                                   const char* availableDeviceSNArray);

/* ==== Render ============================================================ */

/*
 * Asks the mediator for its devices. *outAvailableDeviceNum receives the count
 * and outAvailableDeviceSNArray the SNs, 12 bytes each, packed: give room for
 * 3060 bytes (255 devices). Returns 0, 1, 2, 15 or a pending init failure code.
 */
QUORLANE_API int32_t kinect_list_available_devices(uint8_t* outAvailableDeviceNum,
                                                   char* outAvailableDeviceSNArray);

/*
 * Asks the mediator to serve only this device from now on: sends command 3
 * and the first 12 bytes of deviceSN (a shorter text is padded with zeros).
 * The mediator does not answer; a device that is not online sends no
 * frames. Returns 0; 1 when a send failed; 15 when the command or the SN was
 * not sent within the send deadline; 12 without an object; a pending init
 * failure code.
 */
QUORLANE_API int32_t kinect_bind_device(const char* deviceSN);

/*
 * Asks the mediator to serve every device again: sends command 4. Returns 0;
 * 1 when the send failed; 15 when it was not sent within the send deadline;
 * 12 without an object; a pending init failure code.
 */
QUORLANE_API int32_t kinect_unbind_device(void);

/*
 * Fetches the latest frame of every device. *outDeviceNum receives the count;
 * when it is not 0, *outKinectDataArray receives a new array of that many
 * elements, also when a later step fails (elements not reached are empty).
 * The caller owns the array: release it with kinect_free_devices_data.
 * bDumpFrame also writes the frames to a text file in the current directory
 * (a name of more than 255 bytes, from many devices, is cut to 255 and ends
 * in a hash of the whole name). Returns 0; 1 send failed; 2 receive failed;
 * 15 a part of the exchange did not move within its deadline; 13 a device
 * announced a frame larger than the capacity; 14 out of memory; a pending
 * init failure code. A client that asked for the render extension: the
 * grant block is read and left out of the count and the array; with
 * KINECT_RENDER_NEW_FRAMES_ONLY granted only the devices with a new frame
 * are returned (a count of 0 when none came within the mediator's hold);
 * with KINECT_RENDER_AS_SENT granted an LZ4 block is inflated before it is
 * decoded; a block that does not inflate into the frame capacity leaves its
 * element with no vertices, the rest of the reply is still read, and the
 * fetch returns 4; a block larger than the capacity returns 13.
 */
QUORLANE_API int32_t kinect_fetch_all_devices_data(uint8_t* outDeviceNum,
                                                   KinectDecodedFrame** outKinectDataArray,
                                                   bool bDumpFrame);

/*
 * Releases an array from kinect_fetch_all_devices_data with every vertices and
 * triangles array in it. Null does nothing. Returns 0.
 */
QUORLANE_API int32_t kinect_free_devices_data(KinectDecodedFrame* array);

/*
 * Fetches as kinect_fetch_all_devices_data, but the connection object keeps
 * the frames (releasing the previous fetch first). *outDeviceNum receives the
 * count on success, 0 on failure. Read the frames with
 * kinect_fetch_one_device_allocated.
 */
QUORLANE_API int32_t kinect_fetch_all_devices_allocated(uint8_t* outDeviceNum, bool bDumpFrame);

/*
 * Copies device deviceIdx of the latest kept fetch into the caller's buffers:
 * outDeviceSN 12 bytes (no terminator), outVertices 24 bytes per point
 * (KINECT_MAX_FRAME_POINTS x 24 bytes covers any frame), outTriangles 6 bytes
 * per triangle (never any). A buffer whose count is 0 is not touched and may
 * be null.
 * Returns 0; 5 no such device; a pending init failure code.
 */
QUORLANE_API int32_t kinect_fetch_one_device_allocated(char* outDeviceSN, uint8_t* outDataType,
                                                       uint32_t* outFrameIndex,
                                                       uint32_t* outVertexNum, float* outVertices,
                                                       uint32_t* outSecondaryVertexNum,
                                                       uint32_t* outTrianglesNum,
                                                       uint8_t* outTriangles, int32_t deviceIdx);

#ifdef __cplusplus
}
#endif

#endif /* QUORLANE_H */
