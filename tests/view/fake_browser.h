// A fake WebSocket peer for the channel tests: what it was written, and a
// gate that can hold its writes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "browser_channel.h"

namespace quorlane::tools {

// What a fake browser was written, and a gate that can hold its writes.
class FakeBrowser {
public:
    BrowserChannel::Writer writer() {
        return [this](bool binary, const std::uint8_t* data, std::size_t size) {
            std::unique_lock<std::mutex> lock(mMutex);
            ++mStarted;
            mChanged.notify_all();
            mChanged.wait(lock, [this] { return mOpen; });
            (binary ? mFrames : mTexts).push_back(std::string(data, data + size));
            mChanged.notify_all();
            return mWritable;
        };
    }
    void setOpen(bool open) {
        const std::lock_guard<std::mutex> lock(mMutex);
        mOpen = open;
        mChanged.notify_all();
    }
    void setWritable(bool writable) {
        const std::lock_guard<std::mutex> lock(mMutex);
        mWritable = writable;
    }
    // Waits (bounded, against a hang) until n writes have begun.
    void waitStarted(int n) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mStarted >= n; });
    }
    // Waits (bounded, against a hang) until n frames were written; all frames.
    std::vector<std::string> framesOnceThere(std::size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mFrames.size() >= n; });
        return mFrames;
    }
    std::vector<std::string> textsOnceThere(std::size_t n) {
        std::unique_lock<std::mutex> lock(mMutex);
        mChanged.wait_for(lock, std::chrono::seconds(5), [&] { return mTexts.size() >= n; });
        return mTexts;
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = true;
    bool mWritable = true;
    int mStarted = 0;
    std::vector<std::string> mFrames, mTexts;
};

}  // namespace quorlane::tools
