// The viewer's side of the Foxglove WebSocket protocol: the client's requests
// read, message data laid out, a subscription's latest message winning while
// the client is blocked, cameras advertised and unadvertised as they come and
// go, /tf_static latched, and the clouds thinned as the page's frames.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_browser.h"
#include "foxglove_cloud.h"
#include "foxglove_hub.h"
#include "foxglove_protocol.h"
#include "foxglove_session.h"
#include "frame_message.h"
#include "ros_cdr.h"
#include "ros_names.h"
#include "ros_points.h"

namespace quorlane::tools::foxglove {
namespace {

using Json = nlohmann::json;

TEST(FoxgloveProtocol, MessageDataIsOpcodeSubscriptionTimeThenPayload) {
    // In both numbers each byte's value is its place, so the expected bytes show little-endian
    // order directly: one byte of opcode, four of subscription id, eight of time, then the payload
    // unchanged.
    const std::vector<std::uint8_t> bytes = messageData(0x04030201u, 0x0807060504030201ull, {9, 8});
    EXPECT_EQ(bytes, (std::vector<std::uint8_t>{1, 1, 2, 3, 4, 1, 2, 3, 4, 5, 6, 7, 8, 9, 8}));
}

TEST(FoxgloveProtocol, ReadsSubscribeAndUnsubscribeAndRefusesTheRest) {
    using Kind = ClientRequest::Kind;
    struct Case {
        const char* text;
        Kind kind;
        std::size_t entries;  // subscriptions or ids
    };
    // Ids are unsigned 32-bit numbers: 0 and 4294967295 are accepted, while -1, 1.5 and 4294967296
    // are not. An empty list is still a valid request. A well-formed request with an op that is
    // not handled is Unsupported; broken JSON or wrong types are Invalid.
    const Case cases[] = {
        {R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":2},{"id":7,"channelId":1}]})",
         Kind::Subscribe, 2},
        {R"({"op":"subscribe","subscriptions":[]})", Kind::Subscribe, 0},
        {R"({"op":"unsubscribe","subscriptionIds":[0,4294967295]})", Kind::Unsubscribe, 2},
        {R"({"op":"advertise","channels":[]})", Kind::Unsupported, 0},
        {R"({"op":"subscribe"})", Kind::Invalid, 0},
        {R"({"op":"subscribe","subscriptions":[{"id":-1,"channelId":2}]})", Kind::Invalid, 0},
        {R"({"op":"subscribe","subscriptions":[{"id":1.5,"channelId":2}]})", Kind::Invalid, 0},
        {R"({"op":"subscribe","subscriptions":[{"id":1}]})", Kind::Invalid, 0},
        {R"({"op":"subscribe","subscriptions":[3]})", Kind::Invalid, 0},
        {R"({"op":"unsubscribe","subscriptionIds":[4294967296]})", Kind::Invalid, 0},
        {R"({"op":"unsubscribe","subscriptionIds":"0"})", Kind::Invalid, 0},
        {R"({"op":7})", Kind::Invalid, 0},
        {R"([1,2])", Kind::Invalid, 0},
        {R"({"op":"subscribe",)", Kind::Invalid, 0},
        {"", Kind::Invalid, 0},
        {"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[", Kind::Invalid, 0},
    };
    for (const Case& c : cases) {
        const ClientRequest request = parseClientRequest(c.text);
        EXPECT_EQ(request.kind, c.kind) << c.text;
        // Exactly one of the two lists may be filled, so their sum is enough. For a refused
        // request it must be 0, which means that entries read before the wrong one may not be left
        // in the result.
        EXPECT_EQ(request.subscriptions.size() + request.unsubscribeIds.size(), c.entries)
            << c.text;
        if (c.kind == Kind::Unsupported || c.kind == Kind::Invalid) {
            EXPECT_FALSE(request.problem.empty()) << c.text;
        }
    }
    // The two entries differ in both numbers, so an exchange of id and channelId, or of the order
    // of the entries, would show here.
    const ClientRequest read = parseClientRequest(cases[0].text);
    EXPECT_EQ(read.subscriptions[1].id, 7u);
    EXPECT_EQ(read.subscriptions[1].channelId, 1u);
}

TEST(FoxgloveProtocol, UnsupportedOpIsNamedPrintably) {
    const ClientRequest request = parseClientRequest(R"({"op":"fetch\u0001Asset"})");
    EXPECT_EQ(request.kind, ClientRequest::Kind::Unsupported);
    EXPECT_EQ(request.problem.find('\x01'), std::string::npos) << request.problem;
}

Session::Payload payload(std::uint8_t tag) {
    // One byte with the value tag: the first argument is the length. The bytes are const behind a
    // shared pointer, so a payload can be held in several places without being copied or changed.
    return std::make_shared<const std::vector<std::uint8_t>>(1, tag);
}

// The subscription id and payload of a message data written.
std::pair<std::uint32_t, std::string> messageOf(const std::string& bytes) {
    EXPECT_GE(bytes.size(), kMessageDataHeaderSize);
    EXPECT_EQ(bytes[0], 1);
    std::uint32_t id = 0;
    // The id is put together from its lowest byte up. The cast to uint8_t must come first: where
    // char is signed, a byte such as 0xff would otherwise widen to a negative number and set all
    // the higher bits of the id.
    for (int i = 0; i < 4; ++i)
        id |= std::uint32_t{static_cast<std::uint8_t>(bytes[1 + i])} << (8 * i);
    return {id, bytes.substr(kMessageDataHeaderSize)};
}

TEST(FoxgloveSession, BlockedClientGetsOnlyTheLatestOfEachSubscription) {
    FakeBrowser client;
    Session session(client.writer());
    ASSERT_TRUE(session.subscribe({5, 2}));
    ASSERT_TRUE(session.subscribe({6, 3}));
    EXPECT_FALSE(session.subscribe({5, 3})) << "an id in use";
    client.setOpen(false);
    session.offer(2, payload(1), 100);
    // Without this wait the sender might not yet have taken payload 1, and the next offers would
    // replace it too. Once its write has begun it is out of reach: 4 replaces 3, which replaced 2,
    // so two messages are dropped and 1 and 4 arrive.
    client.waitStarted(1);  // the sender now blocks in this write
    for (std::uint8_t tag = 2; tag <= 4; ++tag) session.offer(2, payload(tag), 100 + tag);
    session.offer(3, payload(9), 200);
    session.offer(4, payload(8), 300);  // no one subscribed to channel 4
    client.setOpen(true);
    const std::vector<std::string> frames = client.framesOnceThere(3);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(messageOf(frames[0]), std::make_pair(5u, std::string(1, 1)));
    EXPECT_EQ(messageOf(frames[1]), std::make_pair(5u, std::string(1, 4)));
    EXPECT_EQ(messageOf(frames[2]), std::make_pair(6u, std::string(1, 9)));
    // Only payloads 2 and 3 count. The offer on channel 4 had no subscription, so it is not a
    // drop.
    EXPECT_EQ(session.counts().dropped, 2u);
}

TEST(FoxgloveSession, TextsGoBeforeDataAndAForgottenChannelSendsNothing) {
    FakeBrowser client;
    Session session(client.writer());
    ASSERT_TRUE(session.subscribe({1, 2}));
    ASSERT_TRUE(session.subscribe({2, 3}));
    // Holding "first" at the gate keeps the sender busy, so everything up to the reopening is
    // still waiting when the channel is forgotten and the subscription ended.
    client.setOpen(false);
    session.sendText("first");
    client.waitStarted(1);
    session.offer(2, payload(1), 1);
    session.offer(3, payload(2), 2);
    session.sendText("second");
    session.sendStatus("status 1");
    session.sendStatus("status 2");  // replaces the one not yet sent
    // Channel and subscription numbers overlap here. Forgetting channel 2 ends subscription 1 and
    // discards payload 1; unsubscribing 2 ends the subscription to channel 3 and discards payload
    // 2. The second unsubscribe finds nothing and returns false.
    session.forgetChannel(2);
    EXPECT_FALSE(session.subscribed(2));
    EXPECT_TRUE(session.unsubscribe(2));
    EXPECT_FALSE(session.unsubscribe(2));
    session.offer(3, payload(3), 3);  // nothing subscribed any more
    // Subscription 7 is the only one left, so its message has to be the first and only frame. A
    // payload kept from the ended subscriptions would show up beside it.
    ASSERT_TRUE(session.subscribe({7, 4}));
    session.offer(4, payload(5), 4);
    client.setOpen(true);
    const std::vector<std::string> frames = client.framesOnceThere(1);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(messageOf(frames[0]), std::make_pair(7u, std::string(1, 5)));
    EXPECT_EQ(client.textsOnceThere(3), (std::vector<std::string>{"first", "second", "status 2"}));
}

TEST(FoxgloveSession, StopsWritingOnceAWriteFails) {
    FakeBrowser client;
    Session session(client.writer());
    ASSERT_TRUE(session.subscribe({1, 2}));
    client.setWritable(false);
    session.offer(2, payload(1), 1);
    client.framesOnceThere(1);
    // The fake records a frame before it reports the failed write, so seeing the frame does not
    // yet mean that the session knows. The loop gives it up to 500 times 10 ms.
    for (int i = 0; i < 500 && !session.counts().broken; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(session.counts().broken);
    // Writes would succeed again from here on, so anything sent now would be recorded. Nothing may
    // come, because a failure is final for the session. That something stays away cannot be waited
    // for, hence the fixed 50 ms below.
    client.setWritable(true);
    session.offer(2, payload(2), 2);
    session.sendText("after");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(client.framesOnceThere(1).size(), 1u);
    EXPECT_TRUE(client.textsOnceThere(0).empty());
}

// The channels of the advertise texts written, by topic.
std::map<std::string, std::uint32_t> advertised(const std::vector<std::string>& texts) {
    // Texts with another op are skipped, so a test can pass everything the client was written so
    // far. If a topic was advertised twice, the later id replaces the earlier one, which the test
    // of a returning camera relies on.
    std::map<std::string, std::uint32_t> channels;
    for (const std::string& text : texts) {
        const Json json = Json::parse(text);
        if (json["op"] != "advertise") continue;
        for (const Json& channel : json["channels"]) {
            EXPECT_EQ(channel["encoding"], "cdr");
            EXPECT_EQ(channel["schemaEncoding"], "ros2msg");
            channels[channel["topic"]] = channel["id"];
        }
    }
    return channels;
}

std::string subscribeText(std::uint32_t id, std::uint32_t channelId) {
    // The additional braces make "subscriptions" a list holding one object. With one pair fewer
    // the library would build the object itself in place of the list, and the request would be
    // invalid.
    return Json{{"op", "subscribe"}, {"subscriptions", {{{"id", id}, {"channelId", channelId}}}}}
        .dump();
}

const std::string kCameraA = "000000000001";
const std::string kCameraB = "000000000002";

TEST(FoxgloveHub, AdvertisesCamerasAsTheyComeAndUnadvertisesThemAsTheyGo) {
    Hub hub({});
    FakeBrowser client;
    const auto session = hub.join(client.writer());
    // A joining client is written two texts, the server info and a first advertise. The texts are
    // counted from there: every later step waits for exactly one more, so an additional text from
    // the hub would shift the indices below.
    std::vector<std::string> texts = client.textsOnceThere(2);
    EXPECT_EQ(Json::parse(texts.at(0))["op"], "serverInfo");
    EXPECT_EQ(advertised(texts), (std::map<std::string, std::uint32_t>{{"/tf_static", 1}}));

    hub.keepOnly({kCameraA, kCameraB});
    const auto channels = advertised(client.textsOnceThere(3));
    const std::uint32_t a = channels.at(ros::pointsTopic(kCameraA));
    const std::uint32_t b = channels.at(ros::pointsTopic(kCameraB));
    EXPECT_NE(a, b);
    // A camera is wanted only while someone subscribes to its channel, so subscribing to one of
    // the two must leave the other unwanted.
    hub.received(session, subscribeText(0, a));
    EXPECT_TRUE(hub.wants(kCameraA));
    EXPECT_FALSE(hub.wants(kCameraB));

    // Only the camera that went is unadvertised, and its subscription ends with its channel
    // although the client never unsubscribed.
    hub.keepOnly({kCameraB});
    texts = client.textsOnceThere(4);
    EXPECT_EQ(Json::parse(texts.at(3)), Json::parse(unadvertiseText({a})));
    EXPECT_FALSE(hub.wants(kCameraA));
    hub.publishFrame(kCameraA, 1, {1});  // gone: sent to no one

    hub.keepOnly({kCameraA, kCameraB});
    const std::uint32_t again = advertised(client.textsOnceThere(5)).at(ros::pointsTopic(kCameraA));
    // A fresh id keeps the subscription to the old channel from applying to the new one. The
    // client has to subscribe again before it gets frames of the returned camera.
    EXPECT_NE(again, a) << "a channel id used twice";
    hub.received(session, subscribeText(1, again));
    hub.publishFrame(kCameraA, 7, {4, 2});
    const std::vector<std::string> frames = client.framesOnceThere(1);
    // A single frame also shows that the one published while the camera was gone was neither sent
    // nor kept for later.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(messageOf(frames[0]), std::make_pair(1u, std::string{4, 2}));

    // A late client sees the cameras there now in its first advertise.
    FakeBrowser late;
    const auto lateSession = hub.join(late.writer());
    // The two cameras and /tf_static, all in the one advertise that follows the server info.
    EXPECT_EQ(advertised(late.textsOnceThere(2)).size(), 3u);
    hub.leave(lateSession);
    // The session writes through a bare pointer to the client, and the client, declared after the
    // hub, is destroyed before it. The session therefore leaves the hub while the client still
    // exists.
    hub.leave(session);
}

TEST(FoxgloveHub, WrongRequestsAreAnsweredWithAWarningStatus) {
    Hub hub({});
    FakeBrowser client;
    const auto session = hub.join(client.writer());
    // Waiting for the two greeting texts first makes the answer to request i the text number 3 +
    // i.
    client.textsOnceThere(2);
    // In turn: a channel that does not exist, a subscription that was never made, an op that is
    // not supported, and text that is no JSON. Each gets one answer and the session stays usable,
    // as the requests after the loop show.
    const char* requests[] = {
        R"({"op":"subscribe","subscriptions":[{"id":0,"channelId":99}]})",
        R"({"op":"unsubscribe","subscriptionIds":[3]})",
        R"({"op":"getParameters","parameterNames":[]})",
        "not json",
    };
    for (std::size_t i = 0; i < std::size(requests); ++i) {
        hub.received(session, requests[i]);
        const std::vector<std::string> texts = client.textsOnceThere(3 + i);
        ASSERT_EQ(texts.size(), 3 + i) << requests[i];
        const Json status = Json::parse(texts.back());
        EXPECT_EQ(status["op"], "status") << requests[i];
        EXPECT_EQ(status["level"], 1) << requests[i];
    }
    // Channel 1 is /tf_static, so the first request succeeds and is answered by no text. Only the
    // repeated id is, which makes two greetings, four warnings and this one: seven.
    hub.received(session, subscribeText(0, 1));
    hub.received(session, subscribeText(0, 1));
    EXPECT_EQ(Json::parse(client.textsOnceThere(7).back())["message"],
              "subscription 0 is in use already");
    hub.leave(session);
}

// The transforms of the latest /tf_static message sent, by child frame.
std::map<std::string, ros::TransformStamped> transformsOf(const std::string& frame) {
    const std::string payload = messageOf(frame).second;
    std::string error;
    const auto transforms = ros::decodeTfMessage(
        reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size(), error);
    EXPECT_TRUE(transforms) << error;
    std::map<std::string, ros::TransformStamped> byChild;
    // A message that cannot be decoded is reported above and then gives an empty map, so the empty
    // result is not dereferenced.
    for (const auto& transform : transforms.value_or(std::vector<ros::TransformStamped>{}))
        byChild[transform.childFrame] = transform;
    return byChild;
}

TEST(FoxgloveHub, TransformsArePlacedOrDefaultAndLatched) {
    Placement moved;
    // Rows of four with the translation last: room x 0.5, y 1.5, z -2. In the z-up world y and z
    // change places, giving (0.5, -2, 1.5).
    moved.rows = {1, 0, 0, 0.5, 0, 1, 0, 1.5, 0, 0, 1, -2};
    Placement sheared;
    // The 0.5 beside the diagonal slants the axes, so the rows are no rotation and cannot become a
    // transform. unplacedSNs reports such serials.
    sheared.rows = {1, 0.5, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    const Extrinsics extrinsics{{kCameraA, moved}, {"000000000009", sheared}};
    EXPECT_EQ(unplacedSNs(extrinsics), std::vector<std::string>{"000000000009"});
    Hub hub(extrinsics);
    hub.keepOnly({kCameraA, kCameraB});
    FakeBrowser client;
    const auto session = hub.join(client.writer());
    // Nothing is published after this client joined. The transforms arrive because the latest
    // message is kept and sent on subscribing.
    hub.received(session, subscribeText(3, 1));
    auto transforms = transformsOf(client.framesOnceThere(1).at(0));
    ASSERT_EQ(transforms.size(), 2u) << "the sheared camera has no transform";
    const ros::TransformStamped& placed = transforms[ros::cameraName(kCameraA)];
    EXPECT_EQ(placed.parentFrame, ros::kWorldFrame);
    EXPECT_EQ(placed.translation, (std::array<double, 3>{0.5, -2, 1.5})) << "room x, z, y";
    const ros::TransformStamped& standing = transforms[ros::cameraName(kCameraB)];
    EXPECT_EQ(standing.translation, (std::array<double, 3>{0, 0, 0}));
    // A camera without extrinsics is treated as standing at the origin with an identity placement.
    // Its rotation is still not the identity, since the optical axes have to be turned into the
    // z-up world, so it is compared with a computed one.
    const auto upright =
        ros::transformFromPlacement(Placement{{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0}},
                                    ros::kWorldFrame, ros::cameraName(kCameraB), {});
    EXPECT_EQ(standing.rotation, upright->rotation);

    // The unplaced camera goes: the transforms are sent again without it.
    hub.keepOnly({kCameraA});
    // Each message carries the whole set and not just the change. The assignment replaces the map
    // that placed and standing refer into, so neither may be used from here on.
    transforms = transformsOf(client.framesOnceThere(2).at(1));
    EXPECT_EQ(transforms.size(), 1u);
    EXPECT_EQ(transforms.count(ros::cameraName(kCameraA)), 1u);
    hub.leave(session);
}

TEST(FoxgloveCloud, ThinsAsThePageDoesAndNamesTheCamerasFrame) {
    std::vector<float> vertices;
    // Each x is the point's index in millimetres, which lets the x read back identify the points
    // that were kept. Red is 1 and the other colours 0.
    for (int i = 0; i < 10; ++i)
        vertices.insert(vertices.end(), {0.001f * static_cast<float>(i), 0.25f, 1.5f, 1, 0, 0});
    KinectDecodedFrame frame{};
    frame.vertices = vertices.data();
    // With 3 and 7 vertices a limit of 4 has to be spread over all 10, so both parts of the frame
    // are taken as one sequence.
    frame.vertexNum = 3;
    frame.secondaryVertexNum = 7;
    const std::vector<std::uint8_t> bytes =
        encodeCameraCloud(frame, kCameraA, 4, 1'700'000'000'123'456'789ull);
    std::string error;
    const auto cloud = ros::decodePointCloud2(bytes.data(), bytes.size(), error);
    ASSERT_TRUE(cloud) << error;
    EXPECT_EQ(cloud->frameId, ros::cameraName(kCameraA));
    // The time is given in nanoseconds and is split at 1,000,000,000 into whole seconds and the
    // rest.
    EXPECT_EQ(cloud->stamp.sec, 1'700'000'000);
    EXPECT_EQ(cloud->stamp.nanosec, 123'456'789u);
    // The limit of 100 is above the four points left, so this reading thins nothing and the
    // indices show the encoder's choice alone.
    const auto points = ros::readCloudPoints(*cloud, 100, error);
    ASSERT_TRUE(points) << error;
    ASSERT_EQ(points->points.size(), 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        const KinectPoint point = points->points[i];  // packed: its fields are read by value
        const int x = point.x, y = point.y, red = point.colour[0];
        EXPECT_EQ(x, static_cast<int>(keptPointIndex(i, 10, 4)));
        EXPECT_EQ(y, 250) << "back to the decoded axes";
        EXPECT_EQ(red, 255);
    }
    frame.vertices = nullptr;  // a frame not decoded: an empty cloud
    const std::vector<std::uint8_t> empty = encodeCameraCloud(frame, kCameraA, 0, 0);
    EXPECT_EQ(ros::decodePointCloud2(empty.data(), empty.size(), error)->width, 0u);
}

}  // namespace
}  // namespace quorlane::tools::foxglove
