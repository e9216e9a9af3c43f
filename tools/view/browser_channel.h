// One browser's side of the viewer: a slot per camera that holds the latest
// frame not yet sent (a newer frame replaces it and counts as a drop), and a
// sender thread of its own that writes to the browser. A camera's next frame
// is sent only once the page has acknowledged the one before, so a page that
// takes frames slowly gets the freshest one each time, never a queue. A
// browser that reads slowly or not at all only ever blocks its own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quorlane::tools {

class BrowserChannel {
public:
    using Message = std::shared_ptr<const std::vector<std::uint8_t>>;
    // Writes one whole WebSocket message, binary or text; false when the
    // browser can no longer be written to.
    using Writer = std::function<bool(bool binary, const std::uint8_t* data, std::size_t size)>;

    explicit BrowserChannel(Writer writer);
    // Stops the sender once its write in progress has ended.
    ~BrowserChannel();
    BrowserChannel(const BrowserChannel&) = delete;
    BrowserChannel& operator=(const BrowserChannel&) = delete;

    // Never waits for the browser.
    void offerFrame(const std::string& sn, Message message);
    // The page has taken the frame of this camera it was sent last.
    void acknowledge(const std::string& sn);
    // devices: the JSON members that describe the mediator's devices; the
    // channel adds its own counts and sends it as a text message.
    void offerStatus(const std::string& devices);

    struct Counts {
        std::map<std::string, std::uint64_t> sent;     // frames written, by SN
        std::map<std::string, std::uint64_t> dropped;  // replaced unsent, by SN
        bool broken = false;                           // a write failed
    };
    Counts counts() const;

private:
    struct Pending {
        Message message;
        std::uint64_t order = 0;  // when it was offered, to send the oldest first
    };

    void run();
    std::map<std::string, Pending>::iterator oldestSendable();
    std::string statusText() const;

    Writer mWriter;
    mutable std::mutex mMutex;
    std::condition_variable mWake;
    std::map<std::string, Pending> mPending;
    std::set<std::string> mUnacknowledged;  // SNs of frames sent and not yet taken
    std::string mStatus;                    // waiting to be sent, or empty
    std::uint64_t mOffers = 0;
    Counts mCounts;
    bool mStopping = false;
    std::thread mSender;
};

// Text as a JSON string, quotes included; every byte is taken as one
// character (Latin-1), as the page reads the SNs of the binary messages.
std::string jsonString(const std::string& text);

}  // namespace quorlane::tools
