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
#include <string>
#include <vector>

#include "admission/admission.h"
#include "log/mediator_log.h"
#include "options/mediator_options.h"
#include "quorlane.h"
#include "table/frame_table.h"

namespace quorlane::tools {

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

    // Gets ready to take clients (and, on Linux, starts a link per
    // --upstream); 0, else the program's exit status, reported.
    int start();
    // Serves what is ready, waiting at most waitMs; false when waiting failed.
    bool serve(int waitMs);
    // Lines of the relay's own for the status, after the table's: one per
    // upstream link on Linux; Windows has no links.
    std::vector<std::string> statusLines();
    // Ends every client (and upstream link) and waits for them.
    void stopAll();

private:
    struct State;
    std::unique_ptr<State> mState;
};

}  // namespace quorlane::tools
