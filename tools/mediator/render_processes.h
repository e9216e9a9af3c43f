// Render clients served by processes of their own (POSIX): a reply blocks
// only the process that sends it, so one client reading slowly holds up no
// other client and no device. Each process has its own copy of the library's
// connection object, so no two calls ever overlap on one object, and sends
// from the frame table in memory it shares with the main process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <vector>

#include "quorlane.h"

namespace quorlane::tools {

// size zero-filled bytes shared with processes forked later; null on failure.
void* mapSharedMemory(std::size_t size);
void unmapSharedMemory(void* memory, std::size_t size);

class RenderProcesses {
public:
    RenderProcesses() = default;
    RenderProcesses(const RenderProcesses&) = delete;
    RenderProcesses& operator=(const RenderProcesses&) = delete;
    ~RenderProcesses() { stopAll(); }

    // Starts a process that keeps only the client's socket open, runs serve
    // and exits; this process closes its copy of the socket. false when no
    // process could be started (the socket is closed then too).
    bool start(KinectSocketHandle socket, const std::function<void()>& serve);
    // Waits for processes that have ended; returns how many did.
    int reap();
    std::size_t count() const { return mPids.size(); }
    // Asks every process to stop and waits for them.
    void stopAll();

private:
    std::vector<pid_t> mPids;
};

}  // namespace quorlane::tools
