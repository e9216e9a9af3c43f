// Who makes the library's blocking calls for the mediator's clients.
//
// On Linux, processes: a pool of acceptor processes each accepts a
// connection and reads its hello under the hello deadline, asks the main
// process for its verdict, and on yes becomes that client's worker, serving
// it until it goes; each has its own copy of the library's connection
// object, forked after the listening socket was made. The main process makes
// no blocking library call: it admits, counts, reaps and reports. On Windows
// the main process's loop accepts each connection with its hello under the
// hello deadline and starts a process per client it takes, device or render
// client. Both admit through Admission and log through MediatorLog.
#pragma once

#include <memory>

#include "admission/admission.h"
#include "log/mediator_log.h"
#include "options/mediator_options.h"
#include "quorlane.h"
#include "table/frame_table.h"

namespace quorlane::tools {

// The body of a process that the relay started for one render client or
// device handed over to it (the internal --render-worker and --device-worker
// options, used on Windows); its exit status.
int serveHandedOverRender(MediatorLog& log);
int serveHandedOverDevice(MediatorLog& log);

// The parts the relay works with, owned by the program.
struct RelayParts {
    const MediatorOptions& options;
    KinectSocketHandle listenSocket;
    FrameTable& table;
    Admission& admission;
    MediatorLog& log;
};

class Relay {
public:
    explicit Relay(const RelayParts& parts);
    ~Relay();
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    // Gets ready to take clients; false, reported, when it cannot.
    bool start();
    // Serves what is ready, waiting at most waitMs; false when waiting failed.
    bool serve(int waitMs);
    // Ends every client and waits for them.
    void stopAll();

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace quorlane::tools
