// Clients' processes on Windows. The main process starts
// quorlane-mediator.exe again in an internal mode (--render-worker or
// --device-worker) for each client it takes and hands the client's socket
// over through the worker's standard input (a pipe): the socket's
// WSAPROTOCOL_INFOW, the deadlines, what the worker needs of the client
// (a device's entry, SN and data type) and the name of the frame table's
// mapping. The worker serves that one client with the shared table
// (serveHandedOverRender and serveHandedOverDevice below), so a client
// that stalls holds up nobody but itself. Every worker is in a job object
// that ends it when the main process ends, however that ends.
#pragma once

#include <winsock2.h>
// After winsock2.h, so that windows.h does not bring the old winsock.h.
#include <windows.h>

#include <vector>

#include "admission/admission.h"
#include "log/mediator_log.h"
#include "quorlane.h"

namespace quorlane::tools {

// What a worker is told of its client, besides the socket.
struct WorkerTask {
    bool device = false;  // a device's worker, else a render client's
    int timeoutMs = 0;    // the deadline on each frame, command and reply
    int holdMs = 0;       // a render worker's hold on a fetch
    int silenceMs = 0;    // a device worker's --device-silence-ms
    int entry = -1;       // a device's entry in the frame table
    Hello hello;          // a device's SN and data type
};

class ClientWorkers {
public:
    ClientWorkers() = default;
    ~ClientWorkers();
    ClientWorkers(const ClientWorkers&) = delete;
    ClientWorkers& operator=(const ClientWorkers&) = delete;

    // Makes the job object; false when it cannot.
    bool prepare();
    // Starts a worker for the client on socket, known as id, and hands the
    // socket over; this process's copy is closed either way. false when no
    // worker could be started.
    bool start(ConnectionId id, KinectSocketHandle socket, const WorkerTask& task);
    // Ends the worker of id at once and waits for it (a device whose SN or
    // entry a newcomer takes); it is not reported by reap().
    void end(ConnectionId id);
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

// The body of a process that the relay started for one render client or
// device handed over to it (--render-worker, --device-worker); its exit
// status.
int serveHandedOverRender(MediatorLog& log);
int serveHandedOverDevice(MediatorLog& log);

}  // namespace quorlane::tools
