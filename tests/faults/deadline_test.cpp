// Deadlines on whole messages (kinect_set_timeouts): blocks that trickle in
// one byte every 100 ms past a short deadline or within a long one, silent
// peers, readers that never read, accepts that find no client, and the
// shortest deadline, whose one wait must still get its millisecond.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

#include "deadline.h"
#include "protocol_support.h"

using namespace quorlane::test;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer than the 100 ms between two trickled bytes, but shorter than a whole trickled block. A
// deadline that started anew with each byte would not run out; one for the whole block does. The
// 12 bytes of a serial number take 1.2 s.
constexpr std::int32_t kShortMs = 300;
// Has to outlast the slowest block: at 100 ms a byte, 20 s is enough for a little under 200 bytes.
constexpr std::int32_t kLongMs = 20000;
// Only guards against a hang: every bounded call returns long before.
constexpr auto kHangGuard = std::chrono::seconds(5);
// Without a newline, because it is compared with single lines of the log.
const std::string kReceiveTimedOut = "Brackwater::receiveData Failed since recv package timed out";
// The digits also give the key that the last test expects, 1234.
const std::string kSn = "000000001234";

Bytes deviceHello(const std::string& sn) {
    Bytes hello{KINECT_CLIENT_DEVICE, 1};
    appendText(hello, sn, KINECT_SN_LENGTH);
    return hello;
}

// Copies KINECT_SN_LENGTH bytes without looking for a terminator, so sn must point to at least
// that many. The callers zero their arrays first, because they are read here even after a call
// that failed.
Bytes snBytes(const char* sn) { return Bytes(sn, sn + KINECT_SN_LENGTH); }

// Sends before whole, then trickled one byte every 100 ms, then after whole;
// stops at the first send that fails.
void trickle(RawPeer& peer, const Bytes& before, const Bytes& trickled, const Bytes& after = {}) {
    // A failed send ends the thread's work without failing the test: once the deadline has passed,
    // the reading side may have closed the connection.
    if (!before.empty() && !peer.send(before)) return;
    for (std::uint8_t byte : trickled) {
        std::this_thread::sleep_for(milliseconds(100));
        if (!peer.send(&byte, 1)) return;
    }
    if (!after.empty()) peer.send(after);
}

// Runs call and tells how long it took.
template <typename Call>
std::int32_t timed(Clock::duration* took, Call&& call) {
    // The steady clock is not moved by changes of the system time, so the difference is the real
    // duration.
    const auto start = Clock::now();
    const std::int32_t result = call();
    *took = Clock::now() - start;
    return result;
}

// What one library operation did while its peer trickled a block.
struct Outcome {
    // The -1 also serves the helpers below as their own failure, when the set-up or the content
    // was wrong although no library call reported an error.
    std::int32_t result = -1;
    Clock::duration took{};
    Bytes received;  // what the operation handed out
    Bytes expected;  // what the peer sent
    // The object's next operation afterwards, with its peer sending at once.
    std::int32_t nextResult = -1;
};

// The mediator goes on serving: a new render client's command is read.
std::int32_t mediatorServesAnotherClient(LibraryMediator& mediator) {
    LibraryMediator::Client render = mediator.acceptRender();
    // The command is sent before the parser is called, so it is already on its way and the short
    // deadline, which is still set, does not run out.
    if (!render.accepted.valid() || !render.peer.send(Bytes{KINECT_CMD_UNBIND_DEVICE})) return -1;
    std::uint8_t cmd = 0;
    const std::int32_t result = kinect_parse_render_cmd(&cmd, render.accepted.handle());
    return result == KINECT_OK && cmd == KINECT_CMD_UNBIND_DEVICE ? KINECT_OK : -1;
}

// The render client goes on serving: its next command reaches the mediator.
std::int32_t renderSendsAnotherCommand(RawMediator& mediator) {
    // The raw mediator has read the earlier command by now, so the next byte it receives must be
    // the unbind command.
    const std::int32_t result = kinect_unbind_device();
    if (result != KINECT_OK) return result;
    return mediator.peer().receive(1) == Bytes{KINECT_CMD_UNBIND_DEVICE} ? KINECT_OK : -1;
}

Outcome trickledHello() {
    LibraryMediator mediator;
    EXPECT_EQ(mediator.initResult(), KINECT_OK);
    RawPeer client = RawPeer::connectTo(mediator.port());
    Outcome outcome;
    outcome.expected = snBytes(kSn.c_str());
    {
        // The inner block ends the thread before the mediator serves its next client. The accepted
        // socket is declared after the thread and so is destroyed before it, while the client may
        // still be trickling.
        PeerThread peer([&] { trickle(client, {}, deviceHello(kSn)); });
        KinectSocketHandle socket = KINECT_INVALID_SOCKET;
        std::uint8_t clientType = 0, dataType = 0;
        char sn[KINECT_SN_LENGTH] = {};
        std::uint64_t key = 0;
        outcome.result = timed(&outcome.took, [&] {
            return kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key);
        });
        RawPeer accepted(socket);
        outcome.received = snBytes(sn);
    }
    outcome.nextResult = mediatorServesAnotherClient(mediator);
    return outcome;
}

// A device's upload: before sent whole, trickled slowly, after whole.
Outcome trickledUpload(const Bytes& before, const Bytes& trickled, const Bytes& after,
                       const Bytes& frame) {
    // The three parts let the caller choose which block is slow: what comes before it is sent at
    // once, and what comes after it follows when the last slow byte is out.
    LibraryMediator mediator;
    EXPECT_EQ(mediator.initResult(), KINECT_OK);
    LibraryMediator::Client device = mediator.acceptDevice(1, kSn);
    DeviceRecord record(1, kSn);
    Outcome outcome;
    outcome.expected = frame;
    {
        PeerThread peer([&] { trickle(device.peer, before, trickled, after); });
        outcome.result = timed(&outcome.took, [&] {
            return kinect_recv_frame_data(record.get(), device.accepted.handle());
        });
        outcome.received = record.frame();
    }
    outcome.nextResult = mediatorServesAnotherClient(mediator);
    return outcome;
}

Outcome trickledFrameHeader() {
    // The header is the slow block here: 12 bytes take 1.2 s, and the four payload bytes follow in
    // one send.
    const Bytes payload{9, 8, 7, 6};
    return trickledUpload({}, frameHeader(0, sizeOf(payload), 7), payload, payload);
}

Outcome trickledLz4Payload() {
    // The header arrives at once and the compressed bytes trickle. The expected result is the
    // uncompressed frame, so the longer deadline also shows that the data is unpacked correctly.
    const Bytes frame = pointFrame(samplePoints(1, 3), {});
    const Bytes compressed = lz4Compress(frame);
    return trickledUpload(frameHeader(1, sizeOf(compressed), 7), compressed, {}, frame);
}

Outcome trickledBindSn() {
    LibraryMediator mediator;
    EXPECT_EQ(mediator.initResult(), KINECT_OK);
    LibraryMediator::Client render = mediator.acceptRender();
    Outcome outcome;
    outcome.expected = snBytes(kSn.c_str());
    {
        // Just the serial number is sent, without a command byte, because the bind call is made
        // directly and does not read one.
        PeerThread peer([&] { trickle(render.peer, {}, outcome.expected); });
        char sn[KINECT_SN_LENGTH] = {};
        outcome.result = timed(
            &outcome.took, [&] { return kinect_recv_bind_device(sn, render.accepted.handle()); });
        outcome.received = snBytes(sn);
    }
    outcome.nextResult = mediatorServesAnotherClient(mediator);
    return outcome;
}

Outcome trickledDeviceList() {
    RawMediator mediator;
    EXPECT_EQ(mediator.connectRender(), KINECT_OK);
    Outcome outcome;
    outcome.expected = snBytes(kSn.c_str());
    {
        // The command is read first, then the count byte goes out at once and the serial number
        // trickles. The thread reads outcome.expected, which was set before it started and is not
        // changed while it runs.
        PeerThread peer([&] {
            EXPECT_EQ(mediator.peer().receive(1), Bytes{KINECT_CMD_QUERY_AVAILABLE_DEVICES});
            trickle(mediator.peer(), Bytes{1}, outcome.expected);
        });
        std::uint8_t count = 0;
        char sns[KINECT_SN_LENGTH * 255] = {};
        outcome.result =
            timed(&outcome.took, [&] { return kinect_list_available_devices(&count, sns); });
        outcome.received = snBytes(sns);
    }
    outcome.nextResult = renderSendsAnotherCommand(mediator);
    return outcome;
}

Outcome trickledAllDevicesReply() {
    RawMediator mediator;
    EXPECT_EQ(mediator.connectRender(), KINECT_OK);
    Outcome outcome;
    outcome.expected = snBytes(kSn.c_str());
    {
        // Announces one device and trickles its block; nothing is sent after it. The block starts
        // no sooner than the command has been read.
        PeerThread peer([&] {
            EXPECT_EQ(mediator.peer().receive(1), Bytes{KINECT_CMD_FETCH_ALL_DEVICES});
            trickle(mediator.peer(), Bytes{1}, frameInfo(1, kSn, 0, 7));
        });
        std::uint8_t count = 0;
        KinectDecodedFrame* array = nullptr;
        outcome.result = timed(
            &outcome.took, [&] { return kinect_fetch_all_devices_data(&count, &array, false); });
        // A fetch that failed may leave no array. Then received stays empty, which is enough for
        // the timeout test, as it does not compare the bytes.
        if (array != nullptr) outcome.received = snBytes(array[0].deviceSN);
        kinect_free_devices_data(array);
    }
    outcome.nextResult = renderSendsAnotherCommand(mediator);
    return outcome;
}

struct TrickleCase {
    const char* name;
    // Builds its own library object, so the deadlines that a test sets before the call hold from
    // the object's first operation on.
    Outcome (*run)();
};

void PrintTo(const TrickleCase& c, std::ostream* os) { *os << c.name; }

class Deadlines : public testing::Test {
protected:
    void TearDown() override {
        // The deadlines are not tied to one object, so they are reset here; the next test would
        // otherwise start with those of this one.
        kinect_set_timeouts(0, 0);
        kinect_disconnect();
    }
    LogCapture log;
};

class Trickle : public Deadlines, public testing::WithParamInterface<TrickleCase> {};

// A few of the trickled bytes arrive before the 300 ms are over, so this is a block that stalls
// midway and not a silent peer. The last check shows that the object can still be used, even
// though the block was left incomplete.
TEST_P(Trickle, PastTheDeadlineFailsWithTimeOutAndTheObjectServesOn) {
    ASSERT_EQ(kinect_set_timeouts(kShortMs, kShortMs), KINECT_OK);
    const Outcome outcome = GetParam().run();
    EXPECT_EQ(outcome.result, KINECT_ERR_TIMEOUT);
    EXPECT_LT(outcome.took, kHangGuard);
    EXPECT_TRUE(log.hasLine(kReceiveTimedOut)) << log.text();
    EXPECT_EQ(outcome.nextResult, KINECT_OK);
}

// The same slow blocks as above, so the failure there is due to the deadline and not to data
// arriving in pieces.
TEST_P(Trickle, WithinALongerDeadlineArrivesExactly) {
    ASSERT_EQ(kinect_set_timeouts(kLongMs, kLongMs), KINECT_OK);
    const Outcome outcome = GetParam().run();
    EXPECT_EQ(outcome.result, KINECT_OK);
    EXPECT_EQ(outcome.received, outcome.expected);
    EXPECT_FALSE(log.contains("timed out")) << log.text();
    EXPECT_EQ(outcome.nextResult, KINECT_OK);
}

// Zero, also after a deadline was set, and negative values wait for ever.
TEST_P(Trickle, WithoutADeadlineWaitsForTheWholeBlock) {
    // The negative pair has to replace the short one. If it were ignored, the 300 ms would stay in
    // force and the trickled block would time out.
    const std::pair<std::int32_t, std::int32_t> settings[] = {{kShortMs, kShortMs}, {-5, -1}};
    for (const auto& [receiveMs, sendMs] : settings) {
        ASSERT_EQ(kinect_set_timeouts(receiveMs, sendMs), KINECT_OK);
    }
    const Outcome outcome = GetParam().run();
    EXPECT_EQ(outcome.result, KINECT_OK);
    EXPECT_EQ(outcome.received, outcome.expected);
    EXPECT_EQ(outcome.nextResult, KINECT_OK);
}

INSTANTIATE_TEST_SUITE_P(EveryReceivedBlock, Trickle,
                         testing::Values(TrickleCase{"Hello", trickledHello},
                                         TrickleCase{"FrameHeader", trickledFrameHeader},
                                         TrickleCase{"Lz4Payload", trickledLz4Payload},
                                         TrickleCase{"BindSn", trickledBindSn},
                                         TrickleCase{"DeviceList", trickledDeviceList},
                                         TrickleCase{"AllDevicesReply", trickledAllDevicesReply}),
                         [](const testing::TestParamInfo<TrickleCase>& info) {
                             return std::string(info.param.name);
                         });

// Nothing is sent after the hello, so the parser waits without a first byte. The command starts at
// 0xAB and must be 0 after the failure.
TEST_F(Deadlines, SilentRenderClientTimesOutTheCommand) {
    ASSERT_EQ(kinect_set_timeouts(kShortMs, 0), KINECT_OK);
    LibraryMediator mediator;
    LibraryMediator::Client render = mediator.acceptRender();
    ASSERT_TRUE(render.accepted.valid());
    std::uint8_t cmd = 0xAB;
    Clock::duration took{};
    EXPECT_EQ(timed(&took, [&] { return kinect_parse_render_cmd(&cmd, render.accepted.handle()); }),
              KINECT_ERR_TIMEOUT);
    EXPECT_LT(took, kHangGuard);
    EXPECT_EQ(cmd, 0);
    EXPECT_EQ(log.lines().back(), kReceiveTimedOut);
}

TEST_F(Deadlines, SilentMediatorTimesOutTheFetchAndKeepsNoFrames) {
    RawMediator mediator;
    ASSERT_EQ(mediator.connectRender(), KINECT_OK);
    // Set after the render client has connected, so this also shows that a new deadline reaches an
    // object that already exists.
    ASSERT_EQ(kinect_set_timeouts(kShortMs, 0), KINECT_OK);
    std::uint8_t count = 0xAB;
    Clock::duration took{};
    EXPECT_EQ(timed(&took, [&] { return kinect_fetch_all_devices_allocated(&count, false); }),
              KINECT_ERR_TIMEOUT);
    EXPECT_LT(took, kHangGuard);
    EXPECT_EQ(count, 0);
    // The command did go out before the wait timed out: the mediator can still read it from its
    // socket.
    EXPECT_EQ(mediator.peer().receive(1), Bytes{KINECT_CMD_FETCH_ALL_DEVICES});
    char sn[KINECT_SN_LENGTH];
    std::uint8_t dataType = 0;
    std::uint32_t frameIndex = 0, vertexNum = 0, secondaryNum = 0, trianglesNum = 0;
    EXPECT_EQ(kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &vertexNum, nullptr,
                                                &secondaryNum, &trianglesNum, nullptr, 0),
              KINECT_ERR_NO_DEVICE);
}

// A peer that never reads: sends fill its socket buffers, and one of a few
// large sends then fails at its deadline.
struct StalledReaderCase {
    const char* name;
    // Which of the operation's blocks times out depends on the buffers.
    const char* timedOutOperation;
    std::int32_t (*sendLarge)(std::uint32_t round);
};

void PrintTo(const StalledReaderCase& c, std::ostream* os) { *os << c.name; }

class StalledReader : public Deadlines, public testing::WithParamInterface<StalledReaderCase> {};

// An upper bound for the loops below, which stop at the first failing send. If all rounds fitted
// into the socket buffers, the senders would return KINECT_OK and the test would fail.
constexpr std::uint32_t kLargeSendRounds = 16;

std::int32_t sendAllDevicesToStalledRender(std::uint32_t rounds) {
    LibraryMediator mediator;
    LibraryMediator::Client render = mediator.acceptRender();
    if (!render.accepted.valid()) return -1;
    DeviceRecord record(1, kSn);
    // Just the size is set, to the largest a frame may have, because nobody reads the content.
    // Four such records make one reply, and up to 16 replies are sent.
    record.get()->dataSize = KINECT_FRAME_CAPACITY;
    const std::vector<KinectDeviceFrame> frames(4, record.record());
    std::int32_t result = KINECT_OK;
    for (std::uint32_t round = 0; round < rounds && result == KINECT_OK; ++round) {
        result = kinect_send_all_devices_data(render.accepted.handle(), 4, frames.data());
    }
    return result;
}

std::int32_t uploadToStalledMediator(std::uint32_t rounds) {
    // The mediator is kept open but not read from until the function returns. Closing it earlier
    // would turn the expected timeout into an error of the connection.
    RawMediator mediator;
    if (mediator.connectDevice(kSn, 1) != KINECT_OK) return -1;
    const Bytes frame(KINECT_FRAME_CAPACITY, 0x5A);
    std::int32_t result = KINECT_OK;
    for (std::uint32_t round = 0; round < rounds && result == KINECT_OK; ++round) {
        result = kinect_send_frame_data(frame.data(), sizeOf(frame), round, 0);
    }
    return result;
}

TEST_P(StalledReader, SendFailsWithTimeOut) {
    // Sets the send deadline alone; with 0 for receiving, a timeout can't come from that side.
    ASSERT_EQ(kinect_set_timeouts(0, kShortMs), KINECT_OK);
    Clock::duration took{};
    EXPECT_EQ(timed(&took, [&] { return GetParam().sendLarge(kLargeSendRounds); }),
              KINECT_ERR_TIMEOUT);
    // The time covers all rounds together and not one send, so the limit is twice the usual one.
    EXPECT_LT(took, kHangGuard * 2);
    // Start and end of the message are checked apart, because the name of the block between them
    // is not fixed.
    EXPECT_TRUE(log.contains(GetParam().timedOutOperation)) << log.text();
    EXPECT_TRUE(log.contains(" Failed since send timed out\n")) << log.text();
}

INSTANTIATE_TEST_SUITE_P(
    LargeSends, StalledReader,
    testing::Values(StalledReaderCase{"AllDevicesReply", "KinectSocket::sendAllDevicesData send",
                                      sendAllDevicesToStalledRender},
                    StalledReaderCase{"FrameUpload", "KinectSocket::sendKinectFrameData send frame",
                                      uploadToStalledMediator}),
    [](const testing::TestParamInfo<StalledReaderCase>& info) {
        return std::string(info.param.name);
    });

// Set before any object: the mediator created next waits that long for a
// client and no longer.
TEST_F(Deadlines, AcceptWithNoClientTimesOut) {
    ASSERT_EQ(kinect_set_timeouts(kShortMs, 0), KINECT_OK);
    LibraryMediator mediator;
    ASSERT_EQ(mediator.initResult(), KINECT_OK);
    // Starts at 0 so that KINECT_INVALID_SOCKET afterwards shows that the call wrote it. The types
    // and the key start nonzero for the same reason.
    KinectSocketHandle socket = 0;
    std::uint8_t clientType = 0xAB, dataType = 0xAB;
    char sn[KINECT_SN_LENGTH];
    std::uint64_t key = 1;
    Clock::duration took{};
    EXPECT_EQ(timed(&took,
                    [&] {
                        return kinect_accept_and_recv_client_info(&socket, &clientType, &dataType,
                                                                  sn, &key);
                    }),
              KINECT_ERR_TIMEOUT);
    EXPECT_LT(took, kHangGuard);
    EXPECT_EQ(socket, KINECT_INVALID_SOCKET);
    EXPECT_EQ(clientType, 0);
    EXPECT_EQ(key, 0u);
    EXPECT_EQ(log.lines().back(),
              "KinectSocket::acceptAndReceiveClientInfo Failed since accept timed out");
}

// A timed accept leaves the listener non-blocking; an accept without a
// deadline afterwards still waits for its client instead of failing.
TEST_F(Deadlines, AcceptAfterATimedOutOneWaitsForTheLateClient) {
    ASSERT_EQ(kinect_set_timeouts(kShortMs, 0), KINECT_OK);
    LibraryMediator mediator;
    ASSERT_EQ(mediator.initResult(), KINECT_OK);
    KinectSocketHandle socket = 0;
    std::uint8_t clientType = 0, dataType = 0;
    char sn[KINECT_SN_LENGTH];
    std::uint64_t key = 0;
    ASSERT_EQ(kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key),
              KINECT_ERR_TIMEOUT);
    // The deadline is lifted on the same mediator that has just timed out, so the next accept runs
    // on a listener that was already used with one.
    ASSERT_EQ(kinect_set_timeouts(0, 0), KINECT_OK);
    // Declared before the thread and outside its lambda, so the connection stays open after the
    // hello is sent and the thread has ended.
    RawPeer client;
    PeerThread late([&] {
        // The client comes after 600 ms, twice the old deadline. An accept that returned at once,
        // or that still kept the 300 ms, would fail before it arrives.
        std::this_thread::sleep_for(milliseconds(2 * kShortMs));
        client = RawPeer::connectTo(mediator.port());
        EXPECT_TRUE(client.send(deviceHello(kSn)));
    });
    EXPECT_EQ(kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &key),
              KINECT_OK);
    RawPeer accepted(socket);
    EXPECT_EQ(snBytes(sn), snBytes(kSn.c_str()));
    // The key is the serial number read as a decimal number: 000000001234 gives 1234.
    EXPECT_EQ(key, 1234u);
}

// The time a deadline has left is rounded up to whole milliseconds: right
// after it starts, a deadline of N ms has N left, never N - 1 (a 1 ms
// deadline would then have 0 and time out before its first wait). A try
// counts only when less than 1 ms passed from before the start until after
// the reading, so that a busy machine cannot make the expected value wrong.
TEST(DeadlineClock, RightAfterTheStartTheWholeTimeIsLeft) {
    constexpr std::int64_t kNanosecondsPerMs = 1000000;
    for (const std::int32_t milliseconds : {1, 2, 1000}) {
        bool measured = false;
        for (int attempt = 0; attempt < 100 && !measured; ++attempt) {
            const std::int64_t before = quorlane::platform::steadyNanoseconds();
            const quorlane::Deadline deadline(milliseconds);
            const int left = deadline.remainingMs();
            measured = quorlane::platform::steadyNanoseconds() - before < kNanosecondsPerMs;
            if (measured) {
                EXPECT_EQ(left, milliseconds);
            }
        }
        EXPECT_TRUE(measured) << "no try took less than 1 ms";
    }
}

TEST(DeadlineClock, APassedDeadlineHasNoTimeLeftAndZeroNeverPasses) {
    const quorlane::Deadline passed(1);
    std::this_thread::sleep_for(milliseconds(5));
    EXPECT_TRUE(passed.bounded());
    EXPECT_EQ(passed.remainingMs(), 0);
    for (const std::int32_t unbounded : {0, -1}) {
        EXPECT_FALSE(quorlane::Deadline(unbounded).bounded()) << unbounded;
    }
}

// A 1 ms send deadline bounds the connect and the hello's send: a ready
// loopback listener answers both well within it. A few tries, since one that
// a busy machine holds for over 1 ms fails as it should.
TEST_F(Deadlines, OneMillisecondIsEnoughToConnectToAReadyPeer) {
    ASSERT_EQ(kinect_set_timeouts(1, 1), KINECT_OK);
    std::optional<RawListener> listener;  // a fresh one per try: no failed try queued
    std::int32_t result = -1;
    for (int attempt = 0; attempt < 5 && result != KINECT_OK; ++attempt) {
        kinect_disconnect();
        listener.emplace();
        result = kinect_init_render("127.0.0.1", listener->port());
    }
    ASSERT_EQ(result, KINECT_OK) << log.text();
    Bytes renderHello(14, 0);
    renderHello[0] = KINECT_CLIENT_RENDER;
    EXPECT_EQ(listener->accept().receive(renderHello.size()), renderHello);
}

}  // namespace
