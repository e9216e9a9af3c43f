/*
 * Shuts down the sockets of pages that have been silent for too long, and finds the socket of a
 * connection from its two ends. One thread per PageWatch wakes several times per limit and checks
 * the map that watch(), heard() and forget() change from other threads, all under mMutex. A
 * dropped page stays in the map until its owner calls forget().
 */
#include "page_watch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <utility>

namespace quorlane::tools {

PageWatch::PageWatch(std::chrono::milliseconds silenceLimit, OnDrop onDrop)
    : mSilenceLimit(silenceLimit), mOnDrop(std::move(onDrop)), mThread([this] { run(); }) {}

PageWatch::~PageWatch() {
    {
        // Set under the lock, so the thread can't miss it between testing the flag and going to
        // sleep.
        const std::lock_guard<std::mutex> lock(mMutex);
        mStopping = true;
    }
    mWake.notify_all();
    mThread.join();
}

PageWatch::Id PageWatch::watch(int socket, const std::string& address, const std::string& peer) {
    const std::lock_guard<std::mutex> lock(mMutex);
    // Ids count up from 1 and are not reused, so a late heard() can't refresh another page.
    mPages[++mNext] = Page{socket, address, peer, std::chrono::steady_clock::now()};
    return mNext;
}

void PageWatch::heard(Id id) {
    const std::lock_guard<std::mutex> lock(mMutex);
    const auto page = mPages.find(id);
    if (page != mPages.end()) page->second.lastHeard = std::chrono::steady_clock::now();
}

void PageWatch::forget(Id id) {
    const std::lock_guard<std::mutex> lock(mMutex);
    mPages.erase(id);
}

// Looks a few times per limit; the shutdown happens under the lock, so a
// page forgotten (its socket about to be closed) is never shut down.
void PageWatch::run() {
    std::unique_lock<std::mutex> lock(mMutex);
    // With a limit of 5000 ms it looks every 1000 ms, so a silent page goes after roughly 5 to 6
    // seconds.
    while (!mWake.wait_for(lock, mSilenceLimit / 5, [this] { return mStopping; })) {
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, page] : mPages) {
            if (page.dropped || now - page.lastHeard < mSilenceLimit) continue;
            page.dropped = true;
            ::shutdown(page.socket, SHUT_RDWR);
            // Runs with mMutex held, so the callback must not call back into this PageWatch.
            mOnDrop(page.address, page.peer);
        }
    }
}

int findSocket(const std::string& peerAddress, int peerPort, int localPort) {
    in_addr peerIp{};
    if (inet_pton(AF_INET, peerAddress.c_str(), &peerIp) != 1) return -1;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0') continue;
        sockaddr_in peer{}, local{};
        socklen_t peerSize = sizeof peer, localSize = sizeof local;
        const int socket = static_cast<int>(fd);
        // Descriptors that are not connected sockets, such as files and the listening socket, fail
        // here and are passed over.
        if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerSize) != 0 ||
            getsockname(socket, reinterpret_cast<sockaddr*>(&local), &localSize) != 0)
            continue;
        if (peer.sin_family == AF_INET && peer.sin_addr.s_addr == peerIp.s_addr &&
            ntohs(peer.sin_port) == peerPort && ntohs(local.sin_port) == localPort)
            return socket;
    }
    return -1;
}

}  // namespace quorlane::tools
