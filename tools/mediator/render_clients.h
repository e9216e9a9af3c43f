// The mediator's render clients. On Linux each is served by a process of its
// own: a reply carries every device's frame, far more than socket buffers
// hold, so it takes as long as the client needs to read it, and in a process
// of its own it holds up no other client and no device. Each process has its
// own copy of the library's connection object, so calls never overlap on one
// object, and it sends from the frame table in memory shared with the main
// process. On Windows the event loop serves the render clients itself, one
// call at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include "frame_table.h"
#include "quorlane.h"
#include "socket_wait.h"

namespace quorlane::tools {

// Memory for the frame table: shared with the render clients' processes, or
// null where the clients are served in this process and the table lives on
// the heap. Throws std::runtime_error when it cannot be mapped.
void* mapTableMemory(std::size_t size);
void unmapTableMemory(void* memory, std::size_t size);  // null: nothing to do

class RenderClients {
public:
    explicit RenderClients(FrameTable& table);
    ~RenderClients();
    RenderClients(const RenderClients&) = delete;
    RenderClients& operator=(const RenderClients&) = delete;

    // Takes a client whose hello arrived; false when it was turned away (its
    // socket is closed then).
    bool add(KinectSocketHandle socket);
    // The sockets the event loop waits on for these clients.
    void addWaits(std::vector<SocketWait>& waits) const;
    // Serves the clients whose sockets are ready.
    void serveReady(const std::vector<SocketWait>& waits);
    // Forgets the clients that have left.
    void reap();
    std::size_t count() const;
    // Ends every client, waiting for their processes.
    void stopAll();

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace quorlane::tools
