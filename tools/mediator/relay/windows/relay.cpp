// The Windows relay: the main process's loop accepts each connection with
// its hello under the hello deadline, admits it, and hands every client it
// takes, device or render client, to a process of its own (ClientWorkers),
// which serves it from the frame table in shared memory under the
// library's deadlines. A device that stalls or trickles holds only its own
// worker until it is dropped, never another device.
#include <memory>
#include <vector>

#include "command_line.h"
#include "program.h"
#include "relay/relay.h"
#include "relay/windows/client_workers.h"
#include "session/hello_intake.h"
#include "socket_wait.h"

namespace quorlane::tools {

struct Relay::State {
    explicit State(const RelayParts& relayParts) : parts(relayParts) {}

    void acceptClient();
    void admit(const Arrival& arrival, const Verdict& verdict);
    void endDevice(ConnectionId id);
    void leave(const std::vector<ConnectionId>& ended);
    std::uint32_t evictedIp(const Verdict& verdict) const;
    WorkerTask taskFor(const Hello& hello, int entry) const;

    RelayParts parts;
    ClientWorkers workers;
    ConnectionId nextId = 1;
};

Relay::Relay(const RelayParts& parts) : mState(std::make_unique<State>(parts)) {}

Relay::~Relay() { stopAll(); }

int Relay::start() {
    kinect_set_timeouts(mState->parts.options.timeoutMs, mState->parts.options.timeoutMs);
    if (mState->workers.prepare()) return 0;
    mState->parts.log.report(
        "cannot make the job object that ends client processes with the mediator");
    return kExitFailure;
}

bool Relay::serve(int waitMs) {
    State& state = *mState;
    std::vector<SocketWait> waits{{state.parts.listenSocket}};
    if (waitForSockets(waits, waitMs) < 0) return false;
    if (waits[0].ready && !stopRequested()) state.acceptClient();
    state.leave(state.workers.reap());
    return true;
}

// A device whose worker ended still holds its entry unless a newer
// connection took it; the entry then goes offline.
void Relay::State::leave(const std::vector<ConnectionId>& ended) {
    for (const ConnectionId id : ended)
        if (const std::optional<int> entry = parts.admission.leave(id))
            parts.table.setOnline(*entry, false);
}

void Relay::State::acceptClient() {
    const MediatorOptions& options = parts.options;
    const Reporter toLog = [this](LogKind kind, std::uint32_t ip, const std::string& line) {
        parts.log.report(kind, ip, line);
    };
    const std::optional<Arrival> arrival =
        acceptHello(options.helloTimeoutMs, options.timeoutMs, toLog);
    if (!arrival) return;
    const Hello& hello = arrival->hello;
    std::optional<Refusal> refusal = screenHello(hello, options.allowed);
    Verdict verdict;
    if (!refusal) {
        verdict = parts.admission.decide(hello);
        refusal = verdict.refusal;
    }
    if (refusal) {
        parts.log.report(refusal->kind, hello.peer.ip, refusal->logLine);
        turnAway(*arrival, refusal->reason);
        return;
    }
    if (verdict.evicted) parts.log.report(LogKind::Left, evictedIp(verdict), *verdict.evicted);
    if (verdict.replaces) endDevice(*verdict.replaces);
    admit(*arrival, verdict);
}

std::uint32_t Relay::State::evictedIp(const Verdict& verdict) const {
    const Hello* evicted = parts.admission.helloOf(*verdict.replaces);
    return evicted != nullptr ? evicted->peer.ip : 0;
}

WorkerTask Relay::State::taskFor(const Hello& hello, int entry) const {
    WorkerTask task;
    task.device = hello.isDevice();
    task.timeoutMs = parts.options.timeoutMs;
    task.holdMs = parts.options.holdMs;
    task.silenceMs = parts.options.deviceSilenceMs;
    task.entry = entry;
    task.hello = hello;
    return task;
}

void Relay::State::admit(const Arrival& arrival, const Verdict& verdict) {
    const Hello& hello = arrival.hello;
    const int entry = parts.admission.entryOnceReplaced(hello, verdict);
    if (hello.isDevice() && entry < 0) {
        turnAway(arrival, "the mediator is full");
        return;
    }
    const ConnectionId id = nextId++;
    parts.admission.admit(id, hello, entry);
    // Online before the worker runs: it may end the device, and mark it
    // offline, at once.
    if (hello.isDevice()) parts.table.setOnline(entry, true);
    const std::string who =
        hello.isDevice() ? "device " + printableSN(hello.sn.data()) : "render client";
    if (!workers.start(id, arrival.socket, taskFor(hello, entry))) {
        leave({id});
        parts.log.report(LogKind::Left, hello.peer.ip,
                         who + " dropped: no process could be started for it");
        return;
    }
    parts.log.report(
        LogKind::Connected, hello.peer.ip,
        who + " connected from " + hello.peer.text() +
            (verdict.replaces && !verdict.evicted ? ", taking over from a silent connection" : ""));
}

// Ends a device's connection that a newcomer replaces: its worker first, so
// that it writes no more into the entry.
void Relay::State::endDevice(ConnectionId id) {
    workers.end(id);
    leave({id});
}

std::vector<std::string> Relay::statusLines() { return {}; }

void Relay::stopAll() { mState->leave(mState->workers.stopAll()); }

}  // namespace quorlane::tools
