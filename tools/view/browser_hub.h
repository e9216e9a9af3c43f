// Every browser connected to the viewer. The fetch loop publishes each new
// frame once; every browser's channel takes it without waiting. A browser
// that joins gets the latest status and frames at once. Only the one who
// joined a channel holds it after leave(), so that a channel's sender is
// never stopped (and waited for) by the fetch loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "browser_channel.h"

namespace quorlane::tools {

class BrowserHub {
public:
    // A browser joined; its channel starts sending. Keep it until leave().
    std::shared_ptr<BrowserChannel> join(BrowserChannel::Writer writer);
    void leave(const std::shared_ptr<BrowserChannel>& channel);

    void publishFrame(const std::string& sn, std::vector<std::uint8_t> message);
    // The devices' JSON members of the status (see BrowserChannel).
    void publishStatus(const std::string& devices);
    // Forgets the latest frames of the SNs not listed.
    void keepOnly(const std::set<std::string>& sns);

    struct Totals {
        std::size_t browsers = 0;
        std::uint64_t dropped = 0;  // of the browsers connected now
    };
    Totals totals() const;

private:
    mutable std::mutex mMutex;
    std::set<std::shared_ptr<BrowserChannel>> mChannels;
    std::map<std::string, BrowserChannel::Message> mLatest;
    std::string mStatus;
};

}  // namespace quorlane::tools
