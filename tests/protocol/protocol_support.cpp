#include "protocol_support.h"

#include <lz4.h>

#include <chrono>
#include <cstring>
#include <random>
#include <regex>

namespace quorlane::test {

namespace {

// Low byte first, through the unsigned type so that the shift works on plain bits: -2 becomes
// 0xFFFE and is appended as FE FF.
void appendI16(Bytes& bytes, std::int16_t value) {
    const auto bits = static_cast<std::uint16_t>(value);
    bytes.push_back(static_cast<std::uint8_t>(bits));
    bytes.push_back(static_cast<std::uint8_t>(bits >> 8));
}

void appendFloat(Bytes& bytes, float value) { appendU32(bytes, floatBits(value)); }

// Computed in single precision with these exact factors, because sameBits compares the results bit
// for bit. A coordinate of 1500 gives about 1.5, a colour component of 255 about 1.
void appendDecoded(std::vector<float>& floats, const Point& point) {
    for (std::int16_t coordinate : {point.x, point.y, point.z}) {
        floats.push_back(static_cast<float>(coordinate) * 0.001f);
    }
    for (std::uint8_t component : point.colour) {
        floats.push_back(static_cast<float>(component) * 0.003921569f);
    }
}

}  // namespace

// Nine bytes a point, written field by field so that the struct's own layout in memory plays no
// part.
void appendPoint(Bytes& bytes, const Point& point) {
    appendI16(bytes, point.x);
    appendI16(bytes, point.y);
    appendI16(bytes, point.z);
    bytes.insert(bytes.end(), point.colour, point.colour + 3);
}

// With two head points and one body point, the body count stands at offset 8 + 2 * 9 = 26,
// bodyParam at 30, the body record at 34, and the frame is 43 bytes long. Both counts come from
// the vectors, so a frame with false counts has to be made by changing the bytes afterwards.
Bytes pointFrame(const std::vector<Point>& head, const std::vector<Point>& body, float bodyParam) {
    Bytes bytes;
    appendU32(bytes, static_cast<std::uint32_t>(head.size()));
    appendU32(bytes, 0);
    for (const Point& point : head) appendPoint(bytes, point);
    appendU32(bytes, static_cast<std::uint32_t>(body.size()));
    appendFloat(bytes, bodyParam);
    for (const Point& point : body) appendPoint(bytes, point);
    return bytes;
}

std::vector<Point> samplePoints(std::size_t n, std::uint32_t seed) {
    // The standard fixes the sequence of mt19937 for a given seed, so a seed yields the same
    // points on every platform. A point takes six draws, and the casts keep the low bits of each.
    std::mt19937 random(seed);
    std::vector<Point> points(n);
    for (Point& point : points) {
        point.x = static_cast<std::int16_t>(random());
        point.y = static_cast<std::int16_t>(random());
        point.z = static_cast<std::int16_t>(random());
        for (std::uint8_t& component : point.colour)
            component = static_cast<std::uint8_t>(random());
    }
    return points;
}

std::vector<float> expectedVertices(const std::vector<Point>& head,
                                    const std::vector<Point>& body) {
    std::vector<float> floats;
    for (const Point& point : head) appendDecoded(floats, point);
    for (const Point& point : body) appendDecoded(floats, point);
    return floats;
}

std::uint32_t floatBits(float value) {
    std::uint32_t bits;
    // Copying the bytes reads the representation without breaking the aliasing rules, as a pointer
    // cast would.
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// Stricter than ==, since 0.0 and -0.0 differ here, while a NaN equals a NaN of the same bits. The
// caller must supply at least expected.size() floats; floats beyond that are not looked at.
testing::AssertionResult sameBits(const float* actual, const std::vector<float>& expected) {
    for (std::size_t i = 0; i < expected.size(); ++i) {
        if (floatBits(actual[i]) != floatBits(expected[i])) {
            return testing::AssertionFailure()
                   << "float " << i << " (vertex " << i / 6 << ") has bits " << std::hex
                   << floatBits(actual[i]) << ", expected " << floatBits(expected[i]);
        }
    }
    return testing::AssertionSuccess();
}

Bytes noise(std::size_t size, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
    return bytes;
}

Bytes lz4Compress(const Bytes& frame) {
    // The bound is LZ4's worst case for this input size, so data that does not compress still
    // fits.
    Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(frame.size()))));
    int size = LZ4_compress_default(reinterpret_cast<const char*>(frame.data()),
                                    reinterpret_cast<char*>(block.data()),
                                    static_cast<int>(frame.size()), static_cast<int>(block.size()));
    // LZ4 returns 0 on failure, which comes out as an empty block.
    block.resize(size > 0 ? static_cast<std::size_t>(size) : 0);
    return block;
}

std::optional<Bytes> lz4Decompress(const Bytes& block, std::size_t capacity) {
    Bytes frame(capacity);
    int size = LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()),
                                   reinterpret_cast<char*>(frame.data()),
                                   static_cast<int>(block.size()), static_cast<int>(capacity));
    // A negative size means a malformed block or one that needs more than capacity bytes. A
    // shorter result is a success, and the frame is trimmed to it.
    if (size < 0) return std::nullopt;
    frame.resize(static_cast<std::size_t>(size));
    return frame;
}

Bytes frameHeader(std::uint8_t compressMethod, std::uint32_t dataSize, std::uint32_t frameIndex) {
    Bytes bytes{0x7F, 0x7F, compressMethod};
    appendU32(bytes, dataSize);
    appendU32(bytes, frameIndex);
    bytes.push_back(0x7F);
    return bytes;
}

// The SN takes a fixed width whatever its text, so the two numbers after it stay at fixed offsets.
Bytes frameInfo(std::uint8_t dataType, const std::string& sn, std::uint32_t dataSize,
                std::uint32_t frameIndex) {
    Bytes bytes{dataType};
    appendText(bytes, sn, KINECT_SN_LENGTH);
    appendU32(bytes, dataSize);
    appendU32(bytes, frameIndex);
    return bytes;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes bytes;
    for (const Bytes& part : parts) bytes.insert(bytes.end(), part.begin(), part.end());
    return bytes;
}

std::uint32_t sizeOf(const Bytes& bytes) { return static_cast<std::uint32_t>(bytes.size()); }

// The count goes out as one byte, so a list may hold up to 255 blocks. Each dataSize is taken from
// its payload, which keeps the stream in step from one block to the next.
Bytes allDevicesReply(const std::vector<DeviceBlock>& blocks) {
    Bytes bytes{static_cast<std::uint8_t>(blocks.size())};
    for (const DeviceBlock& block : blocks) {
        Bytes info = frameInfo(block.dataType, block.sn, sizeOf(block.payload), block.frameIndex);
        bytes.insert(bytes.end(), info.begin(), info.end());
        bytes.insert(bytes.end(), block.payload.begin(), block.payload.end());
    }
    return bytes;
}

Bytes grantBlock(std::uint8_t granted) {
    return frameInfo(granted, KINECT_RENDER_EXTENSION_TAG, KINECT_RENDER_GRANT_MARK, 0);
}

Bytes asSentBlock(const DeviceBlock& block, bool lz4) {
    const Bytes payload = lz4 ? lz4Compress(block.payload) : block.payload;
    const std::uint32_t size = sizeOf(payload) | (lz4 ? KINECT_AS_SENT_LZ4 : 0u);
    return concat({frameInfo(block.dataType, block.sn, size, block.frameIndex), payload});
}

DeviceRecord::DeviceRecord(std::uint8_t dataType, const std::string& sn)
    : mBuffer(KINECT_FRAME_CAPACITY) {
    // Zeroing the whole record first gives the fields not set below a known value and pads an SN
    // shorter than the field.
    std::memset(&mRecord, 0, sizeof mRecord);
    for (std::size_t i = 0; i < sizeof mRecord.programOwn0; ++i) {
        // The value changes with the position, so a write that shifts or repeats bytes shows up as
        // well as one that clears them.
        mRecord.programOwn0[i] = static_cast<std::uint8_t>(0xA0 + i);
    }
    for (std::size_t i = 0; i < sizeof mRecord.programOwn1; ++i) {
        mRecord.programOwn1[i] = static_cast<std::uint8_t>(0xB0 + i);
    }
    mRecord.programOwn2[0] = 0xC1;
    mRecord.programOwn2[1] = 0xC2;
    mRecord.programOwn3[0] = 0xD1;
    mRecord.dataType = dataType;
    std::memcpy(mRecord.deviceSN, sn.data(), std::min(sn.size(), sizeof mRecord.deviceSN));
    mRecord.frameBuffer = mBuffer.data();
    // The snapshot comes last, once the buffer pointer is set; taken earlier, programBytesKept
    // would report a change nobody made.
    mOriginal = mRecord;
}

// Touches none of the fields that programBytesKept compares, so that check still holds afterwards.
void DeviceRecord::makeStale() {
    mRecord.dataSize = 0xDEADBEEF;
    mRecord.frameIndex = 0xFEEDFACE;
    std::memset(mRecord.frameInfo, 0x5A, sizeof mRecord.frameInfo);
    std::fill(mBuffer.begin(), mBuffer.end(), 0xA5);
}

Bytes DeviceRecord::frame() const {
    // The cap keeps a dataSize beyond the buffer, such as the one makeStale sets, from reading
    // past its end.
    std::size_t size = std::min<std::size_t>(mRecord.dataSize, mBuffer.size());
    return Bytes(mBuffer.begin(), mBuffer.begin() + static_cast<std::ptrdiff_t>(size));
}

// An offset at or past the end leaves nothing to check and gives true.
bool DeviceRecord::zeroFrom(std::size_t offset) const {
    for (std::size_t i = offset; i < mBuffer.size(); ++i) {
        if (mBuffer[i] != 0) return false;
    }
    return true;
}

// Compares field by field because dataSize, frameIndex and frameInfo are the library's to change.
// The buffer is compared by address, not by content.
bool DeviceRecord::programBytesKept() const {
    const KinectDeviceFrame& a = mRecord;
    const KinectDeviceFrame& b = mOriginal;
    return std::memcmp(a.programOwn0, b.programOwn0, sizeof a.programOwn0) == 0 &&
           a.dataType == b.dataType &&
           std::memcmp(a.deviceSN, b.deviceSN, sizeof a.deviceSN) == 0 &&
           std::memcmp(a.programOwn1, b.programOwn1, sizeof a.programOwn1) == 0 &&
           std::memcmp(a.programOwn2, b.programOwn2, sizeof a.programOwn2) == 0 &&
           std::memcmp(a.programOwn3, b.programOwn3, sizeof a.programOwn3) == 0 &&
           a.frameBuffer == b.frameBuffer;
}

bool DeviceRecord::frameInfoIsZero() const {
    for (std::uint8_t byte : mRecord.frameInfo) {
        if (byte != 0) return false;
    }
    return true;
}

LibraryMediator::LibraryMediator() {
    KinectSocketHandle listenSocket = KINECT_INVALID_SOCKET;
    // Port 0 lets the system pick a free port, which is then read back from the socket. After a
    // failed init mPort stays 0, so check initResult before accepting clients.
    mInitResult = kinect_init_mediator(&listenSocket, 0);
    if (mInitResult == KINECT_OK) mPort = platform::localPort(listenSocket);
}

LibraryMediator::Client LibraryMediator::acceptDevice(std::uint8_t dataType,
                                                      const std::string& sn) {
    Bytes hello{KINECT_CLIENT_DEVICE, dataType};
    appendText(hello, sn, KINECT_SN_LENGTH);
    return accept(hello);
}

LibraryMediator::Client LibraryMediator::acceptRender() {
    // As long as a device hello, with the bytes after the role left at zero.
    Bytes hello(14, 0);
    hello[0] = KINECT_CLIENT_RENDER;
    return accept(hello);
}

// One thread can play both ends: the system completes the connect against the listening socket,
// and the hello waits in the socket's buffer until the library reads it. On failure accepted stays
// without a socket, which callers detect through valid().
LibraryMediator::Client LibraryMediator::accept(const Bytes& hello) {
    Client client;
    client.peer = RawPeer::connectTo(mPort);
    if (!client.peer.valid() || !client.peer.send(hello)) return client;
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    std::uint8_t clientType = 0;
    std::uint8_t dataType = 0;
    char sn[KINECT_SN_LENGTH];
    std::uint64_t key = 0;
    if (kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key) ==
        KINECT_OK) {
        client.accepted = RawPeer(socket);
    }
    return client;
}

std::int32_t RawMediator::connectRender() {
    return takeHello(kinect_init_render("127.0.0.1", mListener.port()));
}

std::int32_t RawMediator::connectDevice(const std::string& sn, std::uint8_t dataType) {
    return takeHello(kinect_init_device("127.0.0.1", mListener.port(), sn.c_str(), dataType));
}

std::int32_t RawMediator::connectRenderWith(std::uint32_t options) {
    return takeHello(kinect_init_render_with("127.0.0.1", mListener.port(), options));
}

std::int32_t RawMediator::takeHello(std::int32_t initResult) {
    if (initResult != KINECT_OK) return initResult;
    mPeer = mListener.accept();
    mHello = mPeer.receive(14);
    return mHello.size() == 14 ? KINECT_OK : KINECT_ERR_RECV;
}

RawPair connectedPair() {
    // One listener serves every call for the life of the test program; connecting and accepting in
    // turn keeps the two ends of a pair together.
    static RawListener listener;
    RawPair pair;
    pair.first = RawPeer::connectTo(listener.port());
    pair.second = listener.accept();
    return pair;
}

// Five bytes with a pieceSize of 2 go out as 2, 2 and 1. pieceSize must be above zero, as the loop
// advances by it.
bool sendInPieces(RawPeer& peer, const Bytes& bytes, std::size_t pieceSize) {
    for (std::size_t at = 0; at < bytes.size(); at += pieceSize) {
        if (at != 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (!peer.send(bytes.data() + at, std::min(pieceSize, bytes.size() - at))) return false;
    }
    return true;
}

namespace {

// Splits the pattern at each <num> and escapes the text between, so that dots and brackets in a
// log line match only themselves. "took <num> ms." becomes "took [0-9.e+-]+ ms\.", which accepts
// 12, 0.5 and 1e-05.
std::regex patternRegex(const std::string& pattern) {
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    static const std::string number = "<num>";
    std::string expression;
    std::size_t at = 0;
    for (;;) {
        std::size_t next = pattern.find(number, at);
        std::string literal = pattern.substr(at, next == std::string::npos ? next : next - at);
        expression += std::regex_replace(literal, special, R"(\$&)");
        if (next == std::string::npos) break;
        expression += "[0-9.e+-]+";
        at = next + number.size();
    }
    return std::regex(expression);
}

}  // namespace

void RenderOfRawMediator::SetUp() {
    ASSERT_EQ(mediator.connectRender(), KINECT_OK);
    log.clear();
}

// The library keeps the connection itself, so it would otherwise outlast the test. GoogleTest also
// runs this after a failed SetUp.
void RenderOfRawMediator::TearDown() { kinect_disconnect(); }

void MediatorWithRender::SetUp() {
    ASSERT_EQ(mediator.initResult(), KINECT_OK);
    render = mediator.acceptRender();
    ASSERT_TRUE(render.accepted.valid());
    log.clear();
}

void MediatorWithRender::TearDown() { kinect_disconnect(); }

// Runs to the longer of the two lists, so a surplus or absent line fails too. With three lines and
// two patterns, the third line is reported as extra once the first two have matched.
testing::AssertionResult logIs(const LogCapture& log, const std::vector<std::string>& patterns) {
    const std::vector<std::string> lines = log.lines();
    for (std::size_t i = 0; i < std::max(lines.size(), patterns.size()); ++i) {
        if (i >= lines.size()) return testing::AssertionFailure() << "missing line " << patterns[i];
        if (i >= patterns.size()) return testing::AssertionFailure() << "extra line " << lines[i];
        if (!std::regex_match(lines[i], patternRegex(patterns[i]))) {
            return testing::AssertionFailure() << "line " << i << " is \"" << lines[i]
                                               << "\", expected \"" << patterns[i] << "\"";
        }
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult hasLineLike(const LogCapture& log, const std::string& pattern) {
    const std::regex expression = patternRegex(pattern);
    for (const std::string& line : log.lines()) {
        if (std::regex_match(line, expression)) return testing::AssertionSuccess();
    }
    return testing::AssertionFailure() << "no line like \"" << pattern << "\" in:\n" << log.text();
}

// The thread holds mediator and reply by reference, so both must outlive the returned PeerThread;
// a temporary reply would be gone before it is sent.
PeerThread answerFetch(RawMediator& mediator, const Bytes& reply, AfterReply after) {
    return PeerThread([&mediator, &reply, after] {
        // A non-fatal check, so that the reply still goes out after a mismatch and the fetch is
        // not left waiting for it.
        EXPECT_EQ(mediator.peer().receive(1), Bytes{1});
        const bool sent = mediator.peer().send(reply);
        // With Close the result of the send is left unchecked, as the fetch may stop reading
        // before the whole reply is out.
        if (after == AfterReply::Close) {
            mediator.peer().close();
        } else {
            EXPECT_TRUE(sent);
        }
    });
}

}  // namespace quorlane::test
