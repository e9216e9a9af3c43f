// Render commands: the bytes a render client sends for bind and unbind, the
// mediator's reading of commands and bound SNs, and render exports on an
// object whose connect failed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "protocol_support.h"

using namespace quorlane::test;

namespace {

// The text in a heap block of exactly its length and terminator, so that a
// memory checker sees any read past the terminator.
std::unique_ptr<char[]> heapText(const std::string& text) {
    std::unique_ptr<char[]> copy(new char[text.size() + 1]);
    std::memcpy(copy.get(), text.c_str(), text.size() + 1);
    return copy;
}

}  // namespace

class RenderCommands : public RenderOfRawMediator {
protected:
    // Disconnecting gives the stream an end, without which the read would keep waiting. The
    // library has no connection afterwards, so this belongs at the end of a test.
    Bytes restOfStream() {
        kinect_disconnect();
        return mediator.peer().receiveUntilClosed();
    }
};

// The commands pile up unread on the socket and are compared in one go at the end, four times 13
// bytes, so a stray or missing byte in one bind also shifts those after it.
TEST_F(RenderCommands, BindSendsTheCodeAndTwelveSnBytes) {
    struct Case {
        std::string text;
        std::string wire;  // the 12 bytes after the code
    };
    // The zeros are added as counted strings because a literal converted to std::string ends at
    // its first zero byte.
    const Case cases[] = {
        {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
        {"ABC", std::string("ABC") + std::string(9, '\0')},
        {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKL"},
        {"", std::string(12, '\0')},
    };
    Bytes expected;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        log.clear();
        auto sn = heapText(c.text);
        ASSERT_EQ(kinect_bind_device(sn.get()), KINECT_OK);
        expected.push_back(3);
        appendText(expected, c.wire, 12);
        // The start line and the sent line carry the text as the caller gave it, so the 16-letter
        // case logs 16 letters although 12 go out.
        EXPECT_TRUE(logIs(log, {"KinectSocket::bindKinectDevice start deviceSN=" + c.text,
                                "KinectSocket::sendKinectMsgType msgType=3. sentBytes=1",
                                "NelgraveKinectSocket::bindKinectDevice sent deviceSN=" + c.text +
                                    " sentBytes=12",
                                "KinectSocket::bindKinectDevice done successfully"}));
    }
    EXPECT_EQ(restOfStream(), expected);
}

TEST_F(RenderCommands, UnbindSendsTheSingleByteFour) {
    ASSERT_EQ(kinect_unbind_device(), KINECT_OK);
    EXPECT_TRUE(logIs(log, {"KinectSocket::unbindKinectDevice start",
                            "KinectSocket::sendKinectMsgType msgType=4. sentBytes=1"}));
    // Comparing the whole stream shows that no SN or padding follows the code.
    EXPECT_EQ(restOfStream(), Bytes{4});
}

TEST_F(RenderCommands, SendsToAClosedMediatorFail) {
    mediator.peer().close();
    // The first sends may still be taken by the socket; the reset follows.
    std::int32_t result = KINECT_OK;
    // The limit ends the loop even if no send ever fails; the check after it then reports
    // KINECT_OK as the wrong result.
    for (int attempt = 0; attempt < 100 && result == KINECT_OK; ++attempt) {
        result = kinect_unbind_device();
    }
    EXPECT_EQ(result, KINECT_ERR_SEND);
    // Looks for single lines instead of the full log, since the number of sends that succeed first
    // varies.
    EXPECT_TRUE(log.hasLine("KinectSocket::sendKinectMsgType msgType=4. sentBytes=-1"));
    EXPECT_TRUE(log.hasLine("KinectSocket::sendKinectMsgType send msg meet error"));

    // A bind whose code cannot be sent does not send its SN.
    log.clear();
    EXPECT_EQ(kinect_bind_device("ABCDEFGHIJKL"), KINECT_ERR_SEND);
    // logIs rejects extra lines, so this also rules out a line about a sent deviceSN.
    EXPECT_TRUE(logIs(log, {"KinectSocket::bindKinectDevice start deviceSN=ABCDEFGHIJKL",
                            "KinectSocket::sendKinectMsgType msgType=3. sentBytes=-1",
                            "KinectSocket::sendKinectMsgType send msg meet error"}));
}

// A failed init leaves its code pending, and the render exports called here must return that code,
// log nothing and leave their outputs alone. Every output starts with a marker value, so that a
// write to it can be seen.
TEST(RenderWithPendingError, ExportsReturnTheCodeAndTouchNothing) {
    ASSERT_EQ(kinect_init_render("127.0.0.1", unusedPort()), KINECT_ERR_CONNECT);
    // Created after the failed init, so the lines of the connect attempt are not in it and the log
    // can be expected to stay empty.
    LogCapture log;
    std::uint8_t count = 0xAB;
    char buffer[16];
    std::memset(buffer, 0xCD, sizeof buffer);
    // Serves only as an address to recognise later; the test does not read a frame through it.
    auto* const untouchedArray = reinterpret_cast<KinectDecodedFrame*>(buffer);
    KinectDecodedFrame* array = untouchedArray;
    std::uint8_t dataType = 0xAB;
    std::uint32_t frameIndex = 0xABABABAB;
    std::uint32_t vertexNum = 0xABABABAB;
    std::uint32_t secondary = 0xABABABAB;
    std::uint32_t triangles = 0xABABABAB;
    const std::uint8_t frame[4] = {1, 2, 3, 4};
    struct Case {
        const char* name;
        // Lambdas without captures convert to plain function pointers, so the shared outputs reach
        // them through context.
        std::int32_t (*call)(void* context);
    };
    struct Outputs {
        std::uint8_t* count;
        char* buffer;
        KinectDecodedFrame** array;
        std::uint8_t* dataType;
        std::uint32_t *frameIndex, *vertexNum, *secondary, *triangles;
        const std::uint8_t* frame;
    } outputs{&count,     buffer,     &array,     &dataType, &frameIndex,
              &vertexNum, &secondary, &triangles, frame};
    const Case cases[] = {
        {"bind", [](void*) { return kinect_bind_device("ABCDEFGHIJKL"); }},
        {"unbind", [](void*) { return kinect_unbind_device(); }},
        {"list",
         [](void* o) {
             auto* out = static_cast<Outputs*>(o);
             return kinect_list_available_devices(out->count, out->buffer);
         }},
        {"fetch all devices data",
         [](void* o) {
             auto* out = static_cast<Outputs*>(o);
             return kinect_fetch_all_devices_data(out->count, out->array, false);
         }},
        {"fetch all devices allocated",
         [](void* o) {
             return kinect_fetch_all_devices_allocated(static_cast<Outputs*>(o)->count, false);
         }},
        {"fetch one device",
         [](void* o) {
             auto* out = static_cast<Outputs*>(o);
             // One 16-byte buffer stands in for the SN, vertex and triangle outputs. That is
             // enough because the call must return before writing, and a write would show in the
             // 0xCD check below.
             return kinect_fetch_one_device_allocated(
                 out->buffer, out->dataType, out->frameIndex, out->vertexNum,
                 reinterpret_cast<float*>(out->buffer), out->secondary, out->triangles,
                 reinterpret_cast<std::uint8_t*>(out->buffer), 0);
         }},
        {"send frame",
         [](void* o) { return kinect_send_frame_data(static_cast<Outputs*>(o)->frame, 4, 1, 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(&outputs), KINECT_ERR_CONNECT);
    }
    EXPECT_EQ(log.text(), "");
    EXPECT_EQ(count, 0xAB);
    EXPECT_EQ(array, untouchedArray);
    // Where char is signed, 0xCD reads as -51 and would not equal 205 without the cast.
    for (char byte : buffer) EXPECT_EQ(static_cast<unsigned char>(byte), 0xCD);
    EXPECT_EQ(dataType, 0xAB);
    for (std::uint32_t value : {frameIndex, vertexNum, secondary, triangles}) {
        EXPECT_EQ(value, 0xABABABABu);
    }
    kinect_disconnect();
}

// ---- Mediator side -----------------------------------------------------------

class MediatorCommands : public MediatorWithRender {};

// The codes are sent in one go, so a call that read more than its one byte would make the next
// code come out wrong. Values such as 9 and 255 show that the parser hands on what it gets without
// judging it.
TEST_F(MediatorCommands, EachCommandIsOneBytePassedThrough) {
    const Bytes codes = {1, 2, 3, 4, 9, 255, 0};
    ASSERT_TRUE(render.peer.send(codes));
    for (std::uint8_t code : codes) {
        SCOPED_TRACE(static_cast<int>(code));
        log.clear();
        // A value that is not among the codes, so a cmd left unwritten cannot pass for a result.
        std::uint8_t cmd = 0xEE;
        ASSERT_EQ(kinect_parse_render_cmd(&cmd, render.accepted.handle()), KINECT_OK);
        EXPECT_EQ(cmd, code);
        EXPECT_TRUE(
            logIs(log, {"NelgraveKinectSocket::parseRenderCmd cmd=" + std::to_string(code)}));
    }
}

// cmd is set to 0 here, which is also what a received zero byte gives, so only the return code
// tells the two apart.
TEST_F(MediatorCommands, ClosedClientGivesNoCommand) {
    render.peer.close();
    std::uint8_t cmd = 0xEE;
    EXPECT_EQ(kinect_parse_render_cmd(&cmd, render.accepted.handle()), KINECT_ERR_RECV);
    EXPECT_EQ(cmd, 0);
    EXPECT_TRUE(
        logIs(log, {"Brackwater::receiveData Failed since recv package connection has closed"}));
}

// An SN is 12 raw bytes that may include zeros: storing keeps them, while the log line stops at
// the first one, so "AB", a zero and nine letters is logged as "AB".
TEST_F(MediatorCommands, BoundSnIsStoredWholeAndLoggedAsText) {
    struct Case {
        std::string sn;  // 12 bytes
        std::string logged;
    };
    const Case cases[] = {
        {"ABCDEFGHIJKL", "ABCDEFGHIJKL"},
        {std::string("AB\0DEFGHIJKL", 12), "AB"},
        {std::string(12, '\0'), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        Bytes request{3};
        appendText(request, c.sn, 12);
        ASSERT_TRUE(render.peer.send(request));
        std::uint8_t cmd = 0;
        // Takes the code byte off the stream; the SN read below expects to start right behind it.
        ASSERT_EQ(kinect_parse_render_cmd(&cmd, render.accepted.handle()), KINECT_OK);
        ASSERT_EQ(cmd, 3);
        log.clear();
        // One byte longer than an SN, so that the last '#' shows whether a terminator was added.
        char sn[13];
        std::memset(sn, '#', sizeof sn);
        ASSERT_EQ(kinect_recv_bind_device(sn, render.accepted.handle()), KINECT_OK);
        EXPECT_EQ(std::string(sn, 12), c.sn);
        EXPECT_EQ(sn[12], '#') << "a 13th byte was written";
        EXPECT_TRUE(logIs(log, {"KinectSocket::recvBindSN start",
                                "Brackwater::recvBindSN done successfully bound sn= " + c.logged}));
    }
}

TEST_F(MediatorCommands, SnArrivingInPiecesIsOneSn) {
    Bytes sn;
    appendText(sn, "ABCDEFGHIJKL", 12);
    // Twelve sends of one byte with pauses between them, so the receiver has to keep reading until
    // it has the full SN. The sender runs on its own thread because the receive blocks meanwhile.
    PeerThread sender([&] { sendInPieces(render.peer, sn, 1); });
    char received[12];
    EXPECT_EQ(kinect_recv_bind_device(received, render.accepted.handle()), KINECT_OK);
    sender.join();
    EXPECT_EQ(std::string(received, 12), "ABCDEFGHIJKL");
}

TEST_F(MediatorCommands, SnCutShortFails) {
    ASSERT_TRUE(render.peer.send(Bytes{'A', 'B', 'C', 'D', 'E'}));
    render.peer.close();
    char sn[12];
    std::memset(sn, '#', sizeof sn);
    EXPECT_EQ(kinect_recv_bind_device(sn, render.accepted.handle()), KINECT_ERR_RECV);
    // The bytes that arrived are kept and the other seven are zeroed, so none of the '#' filling
    // is left even though the call fails.
    EXPECT_EQ(std::string(sn, 12), std::string("ABCDE") + std::string(7, '\0'));
    // A close part-way through an SN logs a different line from the close before a command in
    // ClosedClientGivesNoCommand.
    EXPECT_TRUE(logIs(log, {"KinectSocket::recvBindSN start",
                            "Brackwater::receiveData Failed since recv package meet error"}));
}

// The counterpart of RenderWithPendingError: these two calls work on the socket they are given and
// do not return the pending bind error.
TEST(MediatorCommandsWithPendingError, CommandsAndSnsAreStillRead) {
    // Keeps its port occupied for the length of the test, which is what makes the init fail.
    RawListener busy;
    KinectSocketHandle listenSocket = 0;
    ASSERT_EQ(kinect_init_mediator(&listenSocket, busy.port()), KINECT_ERR_BIND);
    // The failed init provides no listener to accept a client from, so a raw pair supplies both
    // ends, with second as the mediator's.
    RawPair pair = connectedPair();
    Bytes request{3};
    appendText(request, "ABCDEFGHIJKL", 12);
    ASSERT_TRUE(pair.first.send(request));
    std::uint8_t cmd = 0;
    EXPECT_EQ(kinect_parse_render_cmd(&cmd, pair.second.handle()), KINECT_OK);
    EXPECT_EQ(cmd, 3);
    char sn[12];
    EXPECT_EQ(kinect_recv_bind_device(sn, pair.second.handle()), KINECT_OK);
    EXPECT_EQ(std::string(sn, 12), "ABCDEFGHIJKL");
    kinect_disconnect();
}
