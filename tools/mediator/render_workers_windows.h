// Render clients' processes on Windows. The main process starts
// quorlane-mediator.exe again in its internal --render-worker mode for each
// render client it takes and hands the client's socket over through the
// worker's standard input (a pipe): the socket's WSAPROTOCOL_INFOW and the
// name of the frame table's mapping. The worker answers that one client
// from the shared table (serveHandedOverRender in relay.h), so a client
// that reads slowly holds up nobody but itself. Every worker is in a job
// object that ends it when the main process ends, however that ends.
#pragma once

#include <winsock2.h>
// After winsock2.h, so that windows.h does not bring the old winsock.h.
#include <windows.h>

#include <vector>

#include "admission.h"
#include "quorlane.h"

namespace quorlane::tools {

class RenderWorkers {
public:
    RenderWorkers() = default;
    ~RenderWorkers();
    RenderWorkers(const RenderWorkers&) = delete;
    RenderWorkers& operator=(const RenderWorkers&) = delete;

    // Makes the job object; false when it cannot.
    bool prepare();
    // Starts a worker for the client on socket, known as id, and hands the
    // socket over; this process's copy is closed either way. false when no
    // worker could be started.
    // timeoutMs: the deadline the worker sets on each command and reply;
    // holdMs: how long it holds a fetch for a frame not yet sent.
    bool start(ConnectionId id, KinectSocketHandle socket, int timeoutMs, int holdMs);
    // The workers that ended since the last call.
    std::vector<ConnectionId> reap();
    // Ends every worker: those that do not end within a short grace (as on
    // a console's Ctrl+C, which reaches them too) are terminated.
    std::vector<ConnectionId> stopAll();

private:
    struct Worker {
        ConnectionId id;
        HANDLE process;
    };
    HANDLE mJob = nullptr;
    std::vector<Worker> mWorkers;
};

}  // namespace quorlane::tools
