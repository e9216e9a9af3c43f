// One Foxglove client's side of the viewer: its subscriptions, a slot per
// subscription that holds the latest message not yet sent (a newer one
// replaces it and counts as a drop), the protocol's text messages in order,
// and a sender thread of its own that writes to the client. A client that
// reads slowly or not at all only ever blocks its own thread and gets the
// freshest message of each subscription when it reads again, never a queue.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "browser_channel.h"
#include "foxglove_protocol.h"

namespace quorlane::tools::foxglove {

class Session {
public:
    using Payload = std::shared_ptr<const std::vector<std::uint8_t>>;

    explicit Session(BrowserChannel::Writer writer);
    // Stops the sender once its write in progress has ended.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // A text message, sent after those before it and before any message
    // data offered later.
    void sendText(std::string text);
    // A status for the client; one waiting replaces another, so a client that
    // sends much and reads nothing queues nothing.
    void sendStatus(std::string text);

    // False when the id is in use already.
    bool subscribe(const Subscription& subscription);
    // False when there is no such subscription.
    bool unsubscribe(std::uint32_t subscriptionId);
    // Drops the channel's subscriptions, and their messages not yet sent.
    void forgetChannel(std::uint32_t channelId);
    bool subscribed(std::uint32_t channelId) const;

    // Never waits for the client.
    void offer(std::uint32_t channelId, const Payload& payload, std::uint64_t receiveTimeNs);

    struct Counts {
        std::uint64_t sent = 0;     // message data written
        std::uint64_t dropped = 0;  // replaced unsent
        bool broken = false;        // a write failed
    };
    Counts counts() const;

private:
    struct Pending {
        Payload payload;
        std::uint64_t receiveTimeNs = 0;
        std::uint64_t order = 0;  // when it was offered, to send the oldest first
    };

    void run();
    bool hasWork() const;
    bool writeNext(std::unique_lock<std::mutex>& lock);

    BrowserChannel::Writer mWriter;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    std::map<std::uint32_t, std::uint32_t> mSubscriptions;  // channel by subscription id
    std::map<std::uint32_t, Pending> mPending;              // by subscription id
    std::deque<std::string> mTexts;
    std::string mStatus;  // waiting to be sent, or empty
    std::uint64_t mOffers = 0;
    Counts mCounts;
    bool mStopping = false;
    std::thread mSender;
};

}  // namespace quorlane::tools::foxglove
