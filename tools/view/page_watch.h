// Pages (WebSockets) that must say something every so often: the page sends
// an acknowledgement or a sign of life at least once a second, so one that
// stays silent longer than the limit has stopped reading or is not a page.
// Its socket is then shut down, which ends its connection in civetweb and
// any write to it in progress.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace quorlane::tools {

class PageWatch {
public:
    using Id = std::uint64_t;
    // Told the peer of each page that is dropped.
    using OnDrop = std::function<void(const std::string& address, const std::string& peer)>;

    PageWatch(std::chrono::milliseconds silenceLimit, OnDrop onDrop);
    ~PageWatch();
    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;

    Id watch(int socket, const std::string& address, const std::string& peer);
    void heard(Id id);
    // Once this returns, the page's socket is never touched again.
    void forget(Id id);

private:
    struct Page {
        int socket;
        std::string address, peer;
        std::chrono::steady_clock::time_point lastHeard;
        bool dropped = false;
    };

    void run();

    const std::chrono::milliseconds mSilenceLimit;
    const OnDrop mOnDrop;
    std::mutex mMutex;
    std::condition_variable mWake;
    std::map<Id, Page> mPages;
    Id mNext = 0;
    bool mStopping = false;
    std::thread mThread;
};

// The socket of this process whose two ends are these (IPv4, ports in host
// order), or -1: civetweb does not hand a connection's socket out.
int findSocket(const std::string& peerAddress, int peerPort, int localPort);

}  // namespace quorlane::tools
