/*
 * Queues texts, one status and one message per subscription under a mutex, and lets a single
 * sender thread write them. Public methods only change that state and wake the thread; the writer
 * is called from the thread alone and with the mutex released. The first failed write marks the
 * session broken, after which texts and offers are discarded and the thread ends.
 */
#include "foxglove_session.h"

#include <pthread.h>

#include <utility>

namespace quorlane::tools::foxglove {

// The thread starts here and uses the other members at once, so mSender must stay the last member
// declared.
Session::Session(BrowserChannel::Writer writer)
    : mWriter(std::move(writer)), mSender([this] { run(); }) {}

Session::~Session() {
    {
        // Setting the flag under the mutex keeps the sender from missing the wake between its test
        // and its sleep. What is still queued is not sent.
        const std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    mSender.join();
}

void Session::sendText(std::string text) {
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        // Once broken nothing empties the queue, so it would only grow.
        if (mCounts.broken) return;
        mTexts.push_back(std::move(text));
    }
    mWake.notify_all();
}

void Session::sendStatus(std::string text) {
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        mStatus = std::move(text);
    }
    mWake.notify_all();
}

bool Session::subscribe(const Subscription& subscription) {
    const std::lock_guard<std::mutex> lock(mMutex);
    // An id in use keeps its channel: with 5 on channel 2, a request for 5 on channel 3 changes
    // nothing.
    return mSubscriptions.emplace(subscription.id, subscription.channelId).second;
}

bool Session::unsubscribe(std::uint32_t subscriptionId) {
    const std::lock_guard<std::mutex> lock(mMutex);
    // Removes the unsent message too, though one the sender has already taken still goes out.
    mPending.erase(subscriptionId);
    return mSubscriptions.erase(subscriptionId) != 0;
}

void Session::forgetChannel(std::uint32_t channelId) {
    const std::lock_guard<std::mutex> lock(mMutex);
    for (auto subscription = mSubscriptions.begin(); subscription != mSubscriptions.end();) {
        if (subscription->second != channelId) {
            ++subscription;
            continue;
        }
        mPending.erase(subscription->first);
        subscription = mSubscriptions.erase(subscription);
    }
}

bool Session::subscribed(std::uint32_t channelId) const {
    const std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& [id, channel] : mSubscriptions)
        if (channel == channelId) return true;
    return false;
}

void Session::offer(std::uint32_t channelId, const Payload& payload, std::uint64_t receiveTimeNs) {
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        if (mCounts.broken) return;
        for (const auto& [id, channel] : mSubscriptions) {
            if (channel != channelId) continue;
            // A new slot has a null payload, which is how a first offer is told from a
            // replacement, so offered payloads must not be null. Replacing also renews the order:
            // if 5 was offered first, 6 second and 5 again third, 6 is sent next, so a fast camera
            // cannot starve a slow one.
            Pending& slot = mPending[id];
            if (slot.payload) ++mCounts.dropped;
            slot = {payload, receiveTimeNs, ++mOffers};
        }
    }
    mWake.notify_all();
}

Session::Counts Session::counts() const {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mCounts;
}

bool Session::hasWork() const { return !mTexts.empty() || !mStatus.empty() || !mPending.empty(); }

// Writes the next text, else the status, else the message offered longest
// ago, outside the lock so that offers never wait for a write; false when
// the write failed.
bool Session::writeNext(std::unique_lock<std::mutex>& lock) {
    // Needs the lock held and hasWork() true; with nothing queued, oldest below would be the end
    // iterator.
    std::string text;
    if (!mTexts.empty()) {
        text = std::move(mTexts.front());
        mTexts.pop_front();
    } else if (!mStatus.empty()) {
        text = std::move(mStatus);
        mStatus.clear();
    }
    if (!text.empty()) {
        lock.unlock();
        const bool written =
            mWriter(false, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        lock.lock();
        return written;
    }
    auto oldest = mPending.begin();
    for (auto slot = mPending.begin(); slot != mPending.end(); ++slot)
        if (slot->second.order < oldest->second.order) oldest = slot;
    const std::uint32_t subscriptionId = oldest->first;
    // Taken out and erased before unlocking, because the map may change during the write. An offer
    // made meanwhile fills a fresh slot and counts no drop.
    const Pending pending = std::move(oldest->second);
    mPending.erase(oldest);
    lock.unlock();
    const std::vector<std::uint8_t> bytes =
        messageData(subscriptionId, pending.receiveTimeNs, *pending.payload);
    const bool written = mWriter(true, bytes.data(), bytes.size());
    lock.lock();
    if (written) ++mCounts.sent;
    return written;
}

void Session::run() {
    // Linux limits thread names to 15 characters and rejects longer ones.
    pthread_setname_np(pthread_self(), "view-foxglove");  // for top and the benchmark
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
        mWake.wait(lock, [this] { return mStopping || hasWork(); });
        // After a failed write the loop returns here and ends at the next wake, without calling
        // the writer again.
        if (mStopping || mCounts.broken) return;
        if (!writeNext(lock)) {
            mCounts.broken = true;
            mPending.clear();
            mTexts.clear();
        }
    }
}

}  // namespace quorlane::tools::foxglove
