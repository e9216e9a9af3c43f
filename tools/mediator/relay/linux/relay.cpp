// The Linux relay's main-process side: the acceptor pool, the workers that
// acceptors became, their control channels, admission and reaping.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "child_process.h"
#include "command_line.h"
#include "program.h"
#include "relay/linux/acceptor.h"
#include "relay/linux/control_channel.h"
#include "relay/relay.h"
#include "socket_wait.h"
#include "upstream/upstream_links.h"

namespace quorlane::tools {
namespace {

// Connections that send nothing wait in the kernel, never accepted, for
// about this long (then they are accepted and the hello deadline ends them).
constexpr int kDeferAcceptSeconds = 300;
// Messages read from one child before the others get their turn.
constexpr int kMessagesPerTurn = 64;
// How long children have to end on a stop before they are killed.
constexpr auto kStopGrace = std::chrono::milliseconds(1500);

struct Child {
    pid_t pid = -1;
    int channel = -1;     // the main process's end; -1 once closed
    bool worker = false;  // false: an acceptor
    // An acceptor's hello that waits for a relayed device to give its SN up.
    std::optional<Hello> waiting;
};

}  // namespace

struct Relay::State {
    explicit State(const RelayParts& relayParts) : parts(relayParts) {}

    bool forkAcceptor();
    void fillPool();
    void readChannel(Child& child, bool takeHello);
    void decide(Child& child, const Hello& hello);
    void replace(const Verdict& verdict);
    void decideWaiting();
    void endWorker(ConnectionId id);
    void reap();
    void finish(pid_t pid);
    Child* find(pid_t pid);
    Child* withChannel(int channel);

    RelayParts parts;
    std::vector<Child> children;
    std::optional<UpstreamLinks> upstreams;  // once the acceptors run
};

Relay::Relay(const RelayParts& parts) : mState(std::make_unique<State>(parts)) {}

Relay::~Relay() { stopAll(); }

int Relay::start() {
    State& state = *mState;
    if (!deferAccept(state.parts.listenSocket, kDeferAcceptSeconds))
        state.parts.log.report("warning: connections are accepted before their hello arrives");
    state.fillPool();
    if (state.children.empty()) return kExitFailure;
    state.upstreams.emplace(state.parts);
    return state.upstreams->start() ? 0 : kExitUsage;
}

bool Relay::State::forkAcceptor() {
    int ends[2];
    if (!makeChannel(ends)) return false;
    // The child ends with the main process, even when that is killed.
    const pid_t pid = forkChild(SIGTERM);
    if (pid == 0) {
        (void)close(ends[0]);
        runAcceptor(parts, ends[1]);
    }
    (void)close(ends[1]);
    if (pid < 0) {
        (void)close(ends[0]);
        return false;
    }
    children.push_back({pid, ends[0], false, std::nullopt});
    return true;
}

void Relay::State::fillPool() {
    auto acceptors = std::count_if(children.begin(), children.end(),
                                   [](const Child& child) { return !child.worker; });
    for (; acceptors < parts.options.acceptors; ++acceptors) {
        if (!forkAcceptor()) {
            parts.log.report("cannot start an acceptor process; trying again later");
            return;
        }
    }
}

bool Relay::serve(int waitMs) {
    State& state = *mState;
    std::vector<SocketWait> waits;
    for (const Child& child : state.children)
        if (child.channel >= 0) waits.push_back({static_cast<KinectSocketHandle>(child.channel)});
    if (waitForSockets(waits, waitMs) < 0) return false;
    for (const SocketWait& wait : waits) {
        // Looked up afresh: a takeover may have ended a child.
        Child* child = wait.ready ? state.withChannel(static_cast<int>(wait.socket)) : nullptr;
        if (child != nullptr) state.readChannel(*child, true);
    }
    state.decideWaiting();
    state.reap();
    state.fillPool();
    if (state.upstreams) state.upstreams->serve();
    return true;
}

// Reports go to the log; a hello, when taken, gets its verdict, after
// which the children may have changed. A child that keeps reporting gets a
// share of the loop, not all of it.
void Relay::State::readChannel(Child& child, bool takeHello) {
    ControlMessage message{};
    for (int read = 0; read < kMessagesPerTurn; ++read) {
        const Receipt receipt = receiveMessage(child.channel, &message);
        if (receipt == Receipt::Nothing) return;
        if (receipt == Receipt::Closed) {
            (void)close(child.channel);
            child.channel = -1;
            return;
        }
        if (message.type == MessageType::Report) {
            parts.log.report(message.kind, message.peerIp, textOf(message));
        } else if (message.type == MessageType::Hello && takeHello && !child.worker) {
            decide(child, helloOf(message));
            return;
        }
    }
}

void Relay::State::decide(Child& child, const Hello& hello) {
    const pid_t pid = child.pid;
    const int channel = child.channel;
    const Verdict verdict = parts.admission.decide(hello);
    if (verdict.refusal) {
        parts.log.report(verdict.refusal->kind, hello.peer.ip, verdict.refusal->logLine);
        (void)sendMessage(channel, verdictMessage(false, -1, verdict.refusal->reason));
        return;
    }
    if (verdict.waitsFor) {
        child.waiting = hello;
        return;
    }
    if (verdict.replaces) replace(verdict);
    const int entry = parts.admission.entryOnceReplaced(hello, verdict);
    if (hello.isDevice() && entry < 0) {
        (void)sendMessage(channel, verdictMessage(false, -1, "the mediator is full"));
        return;
    }
    if (hello.isDevice()) {
        parts.table.setOnline(entry, true);
        parts.table.setRelayed(entry, false);
    }
    parts.admission.admit(static_cast<ConnectionId>(pid), hello, entry);
    if (Child* taken = find(pid)) taken->worker = true;
    const std::string who =
        hello.isDevice() ? "device " + printableSN(hello.sn.data()) : "render client";
    const bool takesOver = verdict.replaces && !verdict.evicted;
    parts.log.report(LogKind::Connected, hello.peer.ip,
                     who + " connected from " + hello.peer.text() +
                         (takesOver ? ", taking over from a silent connection" : ""));
    (void)sendMessage(channel, verdictMessage(true, entry, ""));
}

// Ends the connection a verdict replaces, reporting it when it gave way.
void Relay::State::replace(const Verdict& verdict) {
    if (verdict.evicted) {
        const Hello* evicted = parts.admission.helloOf(*verdict.replaces);
        parts.log.report(LogKind::Left, evicted != nullptr ? evicted->peer.ip : 0,
                         *verdict.evicted);
    }
    endWorker(*verdict.replaces);
}

// Hellos of local devices whose SN a relayed device held are decided again:
// admitted once it has gone (its upstream's link ends its fetcher first).
void Relay::State::decideWaiting() {
    std::vector<pid_t> waiting;
    for (const Child& child : children)
        if (child.waiting) waiting.push_back(child.pid);
    for (const pid_t pid : waiting) {
        // Looked up afresh: a takeover may have ended a child.
        Child* child = find(pid);
        if (child == nullptr || !child->waiting) continue;
        const Hello hello = *child->waiting;
        child->waiting.reset();
        decide(*child, hello);
    }
}

// A silent device's worker, whose SN a new connection takes over.
void Relay::State::endWorker(ConnectionId id) {
    const auto pid = static_cast<pid_t>(id);
    (void)kill(pid, SIGKILL);
    (void)waitpid(pid, nullptr, 0);
    finish(pid);
}

void Relay::State::reap() {
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid <= 0) return;
        finish(pid);
    }
}

void Relay::State::finish(pid_t pid) {
    Child* child = find(pid);
    if (child == nullptr) return;
    if (child->channel >= 0) {
        readChannel(*child, false);  // its last reports
        if (child->channel >= 0) (void)close(child->channel);
    }
    if (child->worker) {
        if (const std::optional<int> entry = parts.admission.leave(static_cast<ConnectionId>(pid)))
            parts.table.setOnline(*entry, false);
    }
    children.erase(std::find_if(children.begin(), children.end(),
                                [pid](const Child& c) { return c.pid == pid; }));
}

Child* Relay::State::find(pid_t pid) {
    for (Child& child : children)
        if (child.pid == pid) return &child;
    return nullptr;
}

Child* Relay::State::withChannel(int channel) {
    for (Child& child : children)
        if (child.channel == channel) return &child;
    return nullptr;
}

std::vector<std::string> Relay::statusLines() {
    return mState->upstreams ? mState->upstreams->statusLines() : std::vector<std::string>();
}

void Relay::stopAll() {
    State& state = *mState;
    if (state.upstreams) state.upstreams->stopAll();
    for (const Child& child : state.children) (void)kill(child.pid, SIGTERM);
    const auto killAt = std::chrono::steady_clock::now() + kStopGrace;
    while (!state.children.empty() && std::chrono::steady_clock::now() < killAt) {
        state.reap();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const Child& child : state.children) (void)kill(child.pid, SIGKILL);
    while (!state.children.empty())
        state.endWorker(static_cast<ConnectionId>(state.children.front().pid));
}

}  // namespace quorlane::tools
