/*
 * Hands frames and status text from its callers to one sender thread, which alone calls the
 * writer. For each SN only the newest unsent frame is kept, and after one is sent the next waits
 * for acknowledge. The offers, acknowledgements and counts are shared under mMutex, and each
 * change wakes the sender. A failed write marks the channel broken, and nothing is written after
 * it.
 */
#include "browser_channel.h"

#include <pthread.h>

#include <utility>

namespace quorlane::tools {

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // char may be signed; without the cast bytes from 0x80 up would give negative indexes into
        // kHex.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7F || c == '"' || c == '\\') {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[byte >> 4];
            out += kHex[byte & 0xF];
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// The thread starts at once, so the members it uses must be declared before mSender.
BrowserChannel::BrowserChannel(Writer writer)
    : mWriter(std::move(writer)), mSender([this] { run(); }) {}

BrowserChannel::~BrowserChannel() {
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    // Waits for a write in progress; frames still pending are discarded.
    mSender.join();
}

void BrowserChannel::offerFrame(const std::string& sn, Message message) {
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        if (mCounts.broken) return;
        Pending& slot = mPending[sn];
        if (slot.message) ++mCounts.dropped[sn];
        slot.message = std::move(message);
        // A replacement goes to the back: after offers A, B, A the orders are B 2 and A 3, so B is
        // sent first.
        slot.order = ++mOffers;
    }
    mWake.notify_all();
}

void BrowserChannel::acknowledge(const std::string& sn) {
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        mUnacknowledged.erase(sn);
    }
    mWake.notify_all();
}

void BrowserChannel::offerStatus(const std::string& devices) {
    {
        const std::lock_guard<std::mutex> lock(mMutex);
        // Replaces a status not yet sent; an empty string means none is waiting.
        mStatus = devices;
    }
    mWake.notify_all();
}

BrowserChannel::Counts BrowserChannel::counts() const {
    const std::lock_guard<std::mutex> lock(mMutex);
    return mCounts;
}

// {"type":"status", the devices' members, "dropped":{SN: frames, ...}}
std::string BrowserChannel::statusText() const {
    // The caller must hold mMutex, as mStatus and mCounts are read here.
    std::string text = "{\"type\":\"status\"," + mStatus + ",\"dropped\":{";
    bool first = true;
    for (const auto& [sn, dropped] : mCounts.dropped) {
        text += (first ? "" : ",") + jsonString(sn) + ":" + std::to_string(dropped);
        first = false;
    }
    return text + "}}";
}

// The frame offered longest ago among the cameras whose last frame the page
// has taken; end() when there is none.
std::map<std::string, BrowserChannel::Pending>::iterator BrowserChannel::oldestSendable() {
    auto oldest = mPending.end();
    for (auto slot = mPending.begin(); slot != mPending.end(); ++slot)
        if (mUnacknowledged.count(slot->first) == 0 &&
            (oldest == mPending.end() || slot->second.order < oldest->second.order))
            oldest = slot;
    return oldest;
}

// Sends the status first, then the sendable frame offered longest ago, each
// outside the lock so that offers never wait for a write.
void BrowserChannel::run() {
    pthread_setname_np(pthread_self(), "view-sender");  // for top and the benchmark
    std::unique_lock<std::mutex> lock(mMutex);
    while (true) {
        mWake.wait(lock, [this] {
            return mStopping || !mStatus.empty() || oldestSendable() != mPending.end();
        });
        if (mStopping || mCounts.broken) return;
        bool written = false;
        if (!mStatus.empty()) {
            const std::string text = statusText();
            mStatus.clear();
            lock.unlock();
            written =
                mWriter(false, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            lock.lock();
        } else {
            const auto oldest = oldestSendable();
            const std::string sn = oldest->first;
            const Message message = std::move(oldest->second.message);
            mPending.erase(oldest);
            // Marked before the write, as the acknowledgement may arrive before the lock is
            // retaken; marking afterwards would miss it and hold this camera back for good.
            mUnacknowledged.insert(sn);
            lock.unlock();
            written = mWriter(true, message->data(), message->size());
            lock.lock();
            if (written) ++mCounts.sent[sn];
        }
        if (!written) {
            // The thread then sleeps until a stop or a new status wakes it, and returns.
            mCounts.broken = true;
            mPending.clear();
        }
    }
}

}  // namespace quorlane::tools
