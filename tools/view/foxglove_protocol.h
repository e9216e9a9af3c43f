// The messages of the Foxglove WebSocket protocol (subprotocol
// "foxglove.websocket.v1") that the viewer speaks: JSON text messages for
// serverInfo, advertise, unadvertise and status, and the binary message data
// of a subscription (opcode 0x01, subscription id u32, receive time u64 in
// nanoseconds, both little-endian, then the payload). Of the client it reads
// subscribe and unsubscribe; other operations are answered with a status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace quorlane::tools::foxglove {

constexpr const char* kSubprotocol = "foxglove.websocket.v1";
constexpr std::size_t kMessageDataHeaderSize = 13;

// A channel as advertised: topic, message encoding "cdr", a ROS 2 schema.
struct Channel {
    std::uint32_t id = 0;
    std::string topic;
    std::string schemaName;
    std::string schema;  // the message definition, encoding "ros2msg"
};

std::string serverInfoText(const std::string& name);
std::string advertiseText(const std::vector<Channel>& channels);
std::string unadvertiseText(const std::vector<std::uint32_t>& channelIds);

enum class StatusLevel { Info = 0, Warning = 1, Error = 2 };
std::string statusText(StatusLevel level, const std::string& message);

// The binary message of one message on a subscription.
std::vector<std::uint8_t> messageData(std::uint32_t subscriptionId, std::uint64_t receiveTimeNs,
                                      const std::vector<std::uint8_t>& payload);

struct Subscription {
    std::uint32_t id = 0;
    std::uint32_t channelId = 0;
};

// What a client's text message asks for.
struct ClientRequest {
    enum class Kind { Subscribe, Unsubscribe, Unsupported, Invalid };
    Kind kind = Kind::Invalid;
    std::vector<Subscription> subscriptions;    // Subscribe
    std::vector<std::uint32_t> unsubscribeIds;  // Unsubscribe
    std::string problem;                        // Unsupported, Invalid: why, printable
};

ClientRequest parseClientRequest(const std::string& text);

}  // namespace quorlane::tools::foxglove
