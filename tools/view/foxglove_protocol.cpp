/*
 * Builds the server's JSON texts and binary messages, and turns a client's text into a
 * ClientRequest. Parsing narrows in steps, from valid JSON to an object with an op to the fields
 * of that op. Input that fails a step comes back as a request with a problem text rather than an
 * exception, so the hub can answer it with a status. Nothing is kept between calls.
 */
#include "foxglove_protocol.h"

#include <nlohmann/json.hpp>

#include <cstring>
#include <limits>

#include "program.h"
#include "ros_messages.h"

namespace quorlane::tools::foxglove {
namespace {

using Json = nlohmann::json;

std::string textOf(const Json& json) {
    // The replace handler substitutes bytes that are not valid UTF-8; the default handler would
    // throw on them.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A JSON number that is a whole u32, or nothing.
bool readId(const Json& json, std::uint32_t& id) {
    // Only a non-negative integer literal parses as unsigned, so -1, 7.0 and "7" are refused.
    // 4294967295 is accepted, while 4294967296 is refused instead of being cut to 0. On failure id
    // is left untouched.
    if (!json.is_number_unsigned()) return false;
    const auto value = json.get<std::uint64_t>();
    if (value > std::numeric_limits<std::uint32_t>::max()) return false;
    id = static_cast<std::uint32_t>(value);
    return true;
}

ClientRequest invalid(const std::string& problem) {
    ClientRequest request;
    request.kind = ClientRequest::Kind::Invalid;
    request.problem = problem;
    return request;
}

// All or nothing: one bad entry rejects the whole request, including the good entries before it.
// An empty array is a valid request that does nothing.
ClientRequest parseSubscribe(const Json& message) {
    const auto list = message.find("subscriptions");
    if (list == message.end() || !list->is_array())
        return invalid("subscribe without a subscriptions array");
    ClientRequest request;
    request.kind = ClientRequest::Kind::Subscribe;
    for (const Json& entry : *list) {
        Subscription subscription;
        // The order matters: operator[] on a const object does not check for a missing key, so
        // contains() has to succeed first.
        if (!entry.is_object() || !entry.contains("id") || !entry.contains("channelId") ||
            !readId(entry["id"], subscription.id) ||
            !readId(entry["channelId"], subscription.channelId))
            return invalid("a subscription without a u32 id and channelId");
        request.subscriptions.push_back(subscription);
    }
    return request;
}

ClientRequest parseUnsubscribe(const Json& message) {
    const auto list = message.find("subscriptionIds");
    if (list == message.end() || !list->is_array())
        return invalid("unsubscribe without a subscriptionIds array");
    ClientRequest request;
    request.kind = ClientRequest::Kind::Unsubscribe;
    for (const Json& entry : *list) {
        std::uint32_t id = 0;
        if (!readId(entry, id)) return invalid("a subscription id that is not a u32");
        request.unsubscribeIds.push_back(id);
    }
    return request;
}

ClientRequest parseMessage(const Json& message) {
    // The op must be known to be a string before get() below, which throws on other types.
    if (!message.is_object() || !message.contains("op") || !message["op"].is_string())
        return invalid("a message that is not an object with an op");
    const std::string op = message["op"].get<std::string>();
    if (op == "subscribe") return parseSubscribe(message);
    if (op == "unsubscribe") return parseUnsubscribe(message);
    ClientRequest request;
    request.kind = ClientRequest::Kind::Unsupported;
    // The op is the client's own text, so it is cut to 64 bytes and made printable before being
    // echoed in a status.
    request.problem = "op \"" + printableText(op.substr(0, 64)) + "\" is not supported";
    return request;
}

}  // namespace

std::string serverInfoText(const std::string& name) {
    // nlohmann turns a list of pairs that start with strings into an object. The empty
    // capabilities offer the client no optional operations.
    return textOf({{"op", "serverInfo"},
                   {"name", name},
                   {"capabilities", Json::array()},
                   {"supportedEncodings", Json::array()},
                   {"metadata", Json::object()}});
}

std::string advertiseText(const std::vector<Channel>& channels) {
    Json list = Json::array();
    for (const Channel& channel : channels)
        list.push_back({{"id", channel.id},
                        {"topic", channel.topic},
                        {"encoding", ros::kCdrEncoding},
                        {"schemaName", channel.schemaName},
                        {"schema", channel.schema},
                        {"schemaEncoding", ros::kRos2SchemaEncoding}});
    return textOf({{"op", "advertise"}, {"channels", list}});
}

std::string unadvertiseText(const std::vector<std::uint32_t>& channelIds) {
    return textOf({{"op", "unadvertise"}, {"channelIds", channelIds}});
}

std::string statusText(StatusLevel level, const std::string& message) {
    return textOf({{"op", "status"}, {"level", static_cast<int>(level)}, {"message", message}});
}

std::vector<std::uint8_t> messageData(std::uint32_t subscriptionId, std::uint64_t receiveTimeNs,
                                      const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> bytes(kMessageDataHeaderSize + payload.size());
    bytes[0] = 0x01;
    // Shifting gives little-endian order on any host: id 258 becomes 02 01 00 00 in bytes 1 to 4.
    // The time fills bytes 5 to 12, so the payload starts at 13.
    for (int i = 0; i < 4; ++i) bytes[1 + i] = static_cast<std::uint8_t>(subscriptionId >> (8 * i));
    for (int i = 0; i < 8; ++i) bytes[5 + i] = static_cast<std::uint8_t>(receiveTimeNs >> (8 * i));
    // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
    if (!payload.empty())
        std::memcpy(bytes.data() + kMessageDataHeaderSize, payload.data(), payload.size());
    return bytes;
}

ClientRequest parseClientRequest(const std::string& text) {
    try {
        // With exceptions off, a syntax error yields a discarded value. The catch below covers
        // what later access to the values may throw.
        const Json message = Json::parse(text, nullptr, false);
        if (message.is_discarded()) return invalid("a text message that is not JSON");
        return parseMessage(message);
    } catch (const std::exception&) {
        return invalid("a message that is not an object with an op");
    }
}

}  // namespace quorlane::tools::foxglove
