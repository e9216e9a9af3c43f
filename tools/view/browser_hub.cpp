/*
 * Keeps the last status, the last frame of each SN and the set of joined channels, and guards all
 * three with one mutex. A publish stores its value and offers it to every channel in one locked
 * step, and a join replays what is stored before the channel enters the set.
 */
#include "browser_hub.h"

#include <utility>

namespace quorlane::tools {

std::shared_ptr<BrowserChannel> BrowserHub::join(BrowserChannel::Writer writer) {
    auto channel = std::make_shared<BrowserChannel>(std::move(writer));
    // Held from the replay to the insert, so a publish falls wholly before it and is replayed, or
    // wholly after it and reaches the new channel.
    const std::lock_guard<std::mutex> lock(mMutex);
    if (!mStatus.empty()) channel->offerStatus(mStatus);
    for (const auto& [sn, message] : mLatest) channel->offerFrame(sn, message);
    mChannels.insert(channel);
    return channel;
}

void BrowserHub::leave(const std::shared_ptr<BrowserChannel>& channel) {
    const std::lock_guard<std::mutex> lock(mMutex);
    mChannels.erase(channel);
}

void BrowserHub::publishFrame(const std::string& sn, std::vector<std::uint8_t> message) {
    // mLatest and every channel are handed this one immutable buffer, which is built before the
    // lock is taken.
    const auto shared = std::make_shared<const std::vector<std::uint8_t>>(std::move(message));
    const std::lock_guard<std::mutex> lock(mMutex);
    mLatest[sn] = shared;
    for (const auto& channel : mChannels) channel->offerFrame(sn, shared);
}

void BrowserHub::publishStatus(const std::string& devices) {
    const std::lock_guard<std::mutex> lock(mMutex);
    mStatus = devices;
    for (const auto& channel : mChannels) channel->offerStatus(devices);
}

void BrowserHub::keepOnly(const std::set<std::string>& sns) {
    const std::lock_guard<std::mutex> lock(mMutex);
    for (auto latest = mLatest.begin(); latest != mLatest.end();)
        latest = sns.count(latest->first) != 0 ? std::next(latest) : mLatest.erase(latest);
}

BrowserHub::Totals BrowserHub::totals() const {
    Totals totals;
    const std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& channel : mChannels) {
        ++totals.browsers;
        for (const auto& [sn, dropped] : channel->counts().dropped) totals.dropped += dropped;
    }
    return totals;
}

}  // namespace quorlane::tools
