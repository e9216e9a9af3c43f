// Helpers for the frame-path tests: point frame payloads, wire blocks, a
// mediator record that owns its frame buffer, and the two ways of pairing the
// library with a raw peer (library mediator with raw clients, library client
// with a raw mediator).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "loopback.h"
#include "quorlane.h"

namespace quorlane::test {

// ---- Point frames ----------------------------------------------------------

struct Point {
    std::int16_t x, y, z;
    std::uint8_t colour[3];
};

void appendPoint(Bytes& bytes, const Point& point);
// headNum, 4 zero bytes, head records, bodyNum, bodyParam, body records.
Bytes pointFrame(const std::vector<Point>& head, const std::vector<Point>& body,
                 float bodyParam = 0.0f);
// n points whose fields vary from one point to the next.
std::vector<Point> samplePoints(std::size_t n, std::uint32_t seed);
// The six floats of each point by the scalar formula, head points first.
std::vector<float> expectedVertices(const std::vector<Point>& head,
                                    const std::vector<Point>& body = {});
std::uint32_t floatBits(float value);
// Every float of actual has the bits of the float at the same place in expected.
testing::AssertionResult sameBits(const float* actual, const std::vector<float>& expected);

Bytes noise(std::size_t size, std::uint32_t seed);
Bytes lz4Compress(const Bytes& frame);
// The decompressed block, or nothing when LZ4 fails within capacity bytes.
std::optional<Bytes> lz4Decompress(const Bytes& block, std::size_t capacity);

// ---- Wire blocks -----------------------------------------------------------

Bytes frameHeader(std::uint8_t compressMethod, std::uint32_t dataSize, std::uint32_t frameIndex);
Bytes frameInfo(std::uint8_t dataType, const std::string& sn, std::uint32_t dataSize,
                std::uint32_t frameIndex);
Bytes concat(std::initializer_list<Bytes> parts);
std::uint32_t sizeOf(const Bytes& bytes);

// One device block of an all-devices reply: its info and its payload.
struct DeviceBlock {
    std::uint8_t dataType;
    std::string sn;
    std::uint32_t frameIndex;
    Bytes payload;
};
Bytes allDevicesReply(const std::vector<DeviceBlock>& blocks);
// The block that grants a render client the extension's options.
Bytes grantBlock(std::uint8_t granted);
// One block of a reply to a client granted frames as sent: the payload, or
// with lz4 its LZ4 block flagged in the block's dataSize.
Bytes asSentBlock(const DeviceBlock& block, bool lz4);

// ---- Mediator record -------------------------------------------------------

// A KinectDeviceFrame as a mediator program keeps it: dataType and SN set, a
// frame buffer of the frame capacity, and the program's own bytes holding a
// pattern that the library must leave alone.
class DeviceRecord {
public:
    DeviceRecord(std::uint8_t dataType, const std::string& sn);
    DeviceRecord(const DeviceRecord&) = delete;
    DeviceRecord& operator=(const DeviceRecord&) = delete;

    KinectDeviceFrame* get() { return &mRecord; }
    const KinectDeviceFrame& record() const { return mRecord; }
    // Gives every field the library writes a stale value.
    void makeStale();
    // The dataSize bytes of frame data now held.
    Bytes frame() const;
    // True when every buffer byte from offset on is zero.
    bool zeroFrom(std::size_t offset) const;
    // True when the program's own bytes, dataType, SN and buffer pointer
    // are as the constructor left them.
    bool programBytesKept() const;
    bool frameInfoIsZero() const;

private:
    std::vector<std::uint8_t> mBuffer;
    KinectDeviceFrame mRecord;
    KinectDeviceFrame mOriginal;
};

// ---- Pairing the library with raw peers ------------------------------------

// The library as mediator on a port the system chooses.
class LibraryMediator {
public:
    LibraryMediator();
    std::int32_t initResult() const { return mInitResult; }
    std::uint16_t port() const { return mPort; }

    // A raw client that has sent its hello, and the mediator's end of it as
    // the library accepted it (closed when the test ends, as the mediator
    // program's own).
    struct Client {
        RawPeer peer;
        RawPeer accepted;
    };
    Client acceptDevice(std::uint8_t dataType, const std::string& sn);
    Client acceptRender();

private:
    Client accept(const Bytes& hello);
    std::int32_t mInitResult;
    std::uint16_t mPort = 0;
};

// A raw mediator for a library device or render client.
class RawMediator {
public:
    // Initialises the library's client role against this listener and
    // takes its hello; returns the init result.
    std::int32_t connectRender();
    // A render client asking for the render extension with options.
    std::int32_t connectRenderWith(std::uint32_t options);
    // The hello that the client sent.
    const Bytes& hello() const { return mHello; }
    std::int32_t connectDevice(const std::string& sn, std::uint8_t dataType);
    RawPeer& peer() { return mPeer; }

private:
    std::int32_t takeHello(std::int32_t initResult);
    RawListener mListener;
    RawPeer mPeer;
    Bytes mHello;
};

// Two connected raw sockets on loopback.
struct RawPair {
    RawPeer first;
    RawPeer second;
};
RawPair connectedPair();

// Sends bytes in pieces of pieceSize, pausing between them so that the
// receiver meets them in separate segments.
bool sendInPieces(RawPeer& peer, const Bytes& bytes, std::size_t pieceSize);

// A peer's part run on its own thread; joined at the latest when destroyed.
class PeerThread {
public:
    template <typename Work>
    explicit PeerThread(Work&& work) : mThread(std::forward<Work>(work)) {}
    ~PeerThread() { join(); }
    PeerThread(const PeerThread&) = delete;
    PeerThread& operator=(const PeerThread&) = delete;
    void join() {
        if (mThread.joinable()) mThread.join();
    }

private:
    std::thread mThread;
};

// Takes one fetch command and answers it with reply on a thread of its own,
// for replies larger than the socket buffers hold or cut short by a close.
enum class AfterReply { KeepOpen, Close };
PeerThread answerFetch(RawMediator& mediator, const Bytes& reply, AfterReply after);

// ---- Fixtures ----------------------------------------------------------------

// The library as a render client of a raw mediator; the log is captured from
// the client's first command on.
class RenderOfRawMediator : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    RawMediator mediator;
    LogCapture log;
};

// The library as mediator with one raw render client accepted; the log is
// captured from after the accept on.
class MediatorWithRender : public testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    LibraryMediator mediator;
    LibraryMediator::Client render;
    LogCapture log;
};

// ---- Log lines ---------------------------------------------------------------

// The captured lines equal patterns one by one; "<num>" in a pattern stands
// for a logged number that varies, such as a duration.
testing::AssertionResult logIs(const LogCapture& log, const std::vector<std::string>& patterns);
// Some captured line matches pattern as logIs matches one line.
testing::AssertionResult hasLineLike(const LogCapture& log, const std::string& pattern);

}  // namespace quorlane::test
