// What a request must show before the viewer serves it: a Host of this
// server, the page's own Origin, the token, room under the connection caps;
// and the watch that drops pages that went silent.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "page_watch.h"
#include "request_gate.h"

namespace quorlane::tools {
namespace {

using namespace std::chrono_literals;

// Each row gives the listen address, the Host header sent and the verdict expected for port 8080.
// A numeric address or localhost must carry that port, while the extra name viewer.lan passes with
// or without it. Names match whole and in any case, so a longer name that merely begins with an
// allowed one is refused.
TEST(RequestGate, HostMustNameThisServer) {
    struct Case {
        const char* listen;
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"127.0.0.1", "127.0.0.1:8080", true},
        {"127.0.0.1", "localhost:8080", true},
        {"127.0.0.1", "LocalHost:8080", true},
        {"127.0.0.1", "viewer.lan", true},  // --allow-host, alone
        {"127.0.0.1", "viewer.lan:8080", true},
        {"127.0.0.1", "127.0.0.1:8081", false},  // another port
        {"127.0.0.1", "127.0.0.1", false},
        {"127.0.0.1", "evil.example:8080", false},  // a name rebound to 127.0.0.1
        {"127.0.0.1", "viewer.lan.evil.example", false},
        {"127.0.0.1", "", false},
        {"0.0.0.0", "127.0.0.1:8080", true},
        {"0.0.0.0", "192.168.1.5:8080", false},  // to be given with --allow-host
        {"192.168.1.5", "192.168.1.5:8080", true},
        {"192.168.1.5", "localhost:8080", false},
    };
    for (const Case& c : cases) {
        // The second member is the list of extra allowed names, the same for all rows.
        const GateSettings settings{c.listen, {"viewer.lan"}};
        EXPECT_EQ(hostAllowed(settings, 8080, c.host), c.allowed) << c.listen << " " << c.host;
    }
}

TEST(RequestGate, OriginMustBeThePagesOwn) {
    EXPECT_TRUE(originAllowed("http://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_TRUE(originAllowed("http://LOCALHOST:8080", "localhost:8080"));
    // A null Origin stands for a request without that header and passes, while the empty string
    // below is refused, so callers must keep the two apart.
    EXPECT_TRUE(originAllowed(nullptr, "127.0.0.1:8080")) << "not a web page";
    EXPECT_FALSE(originAllowed("http://evil.example", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("http://127.0.0.1:9999", "127.0.0.1:8080"));
    // Scheme, host and port all count: here only the scheme differs from the Host's page, in the
    // line above only the port.
    EXPECT_FALSE(originAllowed("https://127.0.0.1:8080", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("null", "127.0.0.1:8080"));
    EXPECT_FALSE(originAllowed("", "127.0.0.1:8080"));
}

TEST(RequestGate, WebSocketUpgradesAndSubprotocolsAreReadFromTheirLists) {
    EXPECT_TRUE(isWebSocketUpgrade("websocket"));
    EXPECT_TRUE(isWebSocketUpgrade("WebSocket"));
    // The header is a comma-separated list, so one fitting item is enough once the blanks around
    // it are dropped.
    EXPECT_TRUE(isWebSocketUpgrade("h2c, websocket "));
    EXPECT_FALSE(isWebSocketUpgrade(""));
    EXPECT_FALSE(isWebSocketUpgrade("websockets"));
    const char* const kFoxglove = "foxglove.websocket.v1";
    struct Case {
        const char* offered;
        bool offers;
    };
    const Case cases[] = {
        {"foxglove.websocket.v1", true},
        {"x.other, foxglove.websocket.v1", true},
        {"foxglove.websocket.v1 ,x.other", true},
        {" foxglove.websocket.v1\t", true},
        {"", false},
        {",", false},
        {"foxglove.websocket.v12", false},
        {"Foxglove.websocket.v1", false},  // subprotocols are matched exactly
        {"x.foxglove.websocket.v1", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(offersSubprotocol(c.offered, kFoxglove), c.offers) << '"' << c.offered << '"';
}

TEST(RequestGate, TokensMatchOnlyWhole) {
    EXPECT_TRUE(sameSecret("s3cret-token", "s3cret-token"));
    // The near misses are empty, one character short, one too long, and changed in case at the
    // first and last character.
    for (const char* given : {"", "s3cret-toke", "s3cret-token1", "S3cret-token", "s3cret-tokeN"})
        EXPECT_FALSE(sameSecret(given, "s3cret-token")) << given;
}

TEST(RequestGate, ConnectionsAreCappedPerAddressAndInAll) {
    using Verdict = ConnectionCounts::Verdict;
    // Three connections in all, two for one address.
    ConnectionCounts counts(3, 2);
    EXPECT_EQ(counts.take("10.0.0.1"), Verdict::Taken);
    EXPECT_EQ(counts.take("10.0.0.1"), Verdict::Taken);
    EXPECT_EQ(counts.take("10.0.0.1"), Verdict::AddressFull);
    // This succeeds only if the refusal just before took no place: two are held, and this is the
    // third.
    EXPECT_EQ(counts.take("10.0.0.2"), Verdict::Taken);
    EXPECT_EQ(counts.take("10.0.0.3"), Verdict::AllFull);
    counts.release("10.0.0.1");
    EXPECT_EQ(counts.take("10.0.0.3"), Verdict::Taken);
    EXPECT_EQ(counts.take("10.0.0.1"), Verdict::AllFull);
    counts.release("10.0.0.2");
    EXPECT_EQ(counts.take("10.0.0.1"), Verdict::Taken);
}

TEST(RequestGate, StartUpLineWarnsOffLoopback) {
    EXPECT_EQ(exposureNote("127.0.0.1", false), "");
    EXPECT_EQ(exposureNote("127.3.0.1", true), "");
    EXPECT_EQ(exposureNote("0.0.0.0", false),
              "; 0.0.0.0 is not a loopback address: anyone who can reach it sees the cameras "
              "(--token asks for a token)");
    EXPECT_EQ(exposureNote("192.168.1.5", true),
              "; 192.168.1.5 is not a loopback address: anyone who can reach it and has the "
              "token sees the cameras");
}

// True once the socket's other end was shut down: a read returns at once.
bool shutDown(int socket) {
    char byte = 0;
    // Zero from recv means end of stream. An open socket with nothing to read gives -1 because of
    // MSG_DONTWAIT, so the check never blocks.
    return recv(socket, &byte, 1, MSG_DONTWAIT) == 0;
}

TEST(PageWatch, ShutsDownOnlyAPageThatStaysSilent) {
    int silent[2], talking[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, silent), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, talking), 0);
    std::vector<std::string> dropped;
    {
        // The callback writes to dropped by reference, so dropped is declared outside this block
        // and outlives the watch.
        PageWatch watch(
            200ms, [&](const std::string&, const std::string& peer) { dropped.push_back(peer); });
        watch.watch(silent[0], "a", "silent");
        const PageWatch::Id talker = watch.watch(talking[0], "a", "talking");
        // The loop ends once the silent page is shut down, or after 100 rounds of 20 ms, about ten
        // times the 200 ms limit. The talker reports each round, well within that limit.
        for (int i = 0; i < 100 && !shutDown(silent[1]); ++i) {
            watch.heard(talker);
            std::this_thread::sleep_for(20ms);
        }
        EXPECT_TRUE(shutDown(silent[1]));
        EXPECT_FALSE(shutDown(talking[1]));
        watch.forget(talker);
    }
    // Read only after the watch is destroyed; exactly one entry shows that the silent page was
    // reported once and the talker not at all.
    EXPECT_EQ(dropped, std::vector<std::string>{"silent"});
    for (const int fd : {silent[0], silent[1], talking[0], talking[1]}) close(fd);
}

}  // namespace
}  // namespace quorlane::tools
