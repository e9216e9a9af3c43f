// The Windows relay: one event loop serves the listening socket and every
// device in turn. Each call runs under the library's deadlines (the hello
// deadline for a new connection's hello, --timeout-ms for every frame after
// it), so one peer holds the loop for at most one deadline and is then
// dropped. Render clients are handed to processes of their own
// (RenderWorkers), which answer them from the frame table in shared memory.
#include <algorithm>
#include <memory>
#include <vector>

#include "device_session.h"
#include "hello_intake.h"
#include "program.h"
#include "relay.h"
#include "render_workers_windows.h"
#include "socket_wait.h"

namespace quorlane::tools {

namespace {

struct Device {
    ConnectionId id;
    DeviceSession session;
};

}  // namespace

struct Relay::State {
    explicit State(const RelayParts& relayParts)
        : parts(relayParts), scratch(std::make_unique<std::uint8_t[]>(KINECT_FRAME_CAPACITY)) {}

    void acceptClient();
    void admit(const Arrival& arrival, const Verdict& verdict);
    void endDevice(ConnectionId id);
    void serveReady(const std::vector<SocketWait>& waits);
    void dropSilentDevices();
    std::uint32_t evictedIp(const Verdict& verdict) const;
    void leave(const std::vector<ConnectionId>& renders);
    PeerReporter reporterFor(std::uint32_t ip) {
        return
            [this, ip](LogKind kind, const std::string& line) { parts.log.report(kind, ip, line); };
    }

    RelayParts parts;
    std::unique_ptr<std::uint8_t[]> scratch;  // shared: one device is served at a time
    std::vector<Device> devices;
    RenderWorkers renders;
    ConnectionId nextId = 1;
};

Relay::Relay(const RelayParts& parts) : mState(std::make_unique<State>(parts)) {}

Relay::~Relay() { stopAll(); }

bool Relay::start() {
    kinect_set_timeouts(mState->parts.options.timeoutMs, mState->parts.options.timeoutMs);
    if (mState->renders.prepare()) return true;
    mState->parts.log.report(
        "cannot make the job object that ends render processes with the mediator");
    return false;
}

bool Relay::serve(int waitMs) {
    State& state = *mState;
    std::vector<SocketWait> waits{{state.parts.listenSocket}};
    for (const auto& device : state.devices) waits.push_back({device.session.socket()});
    if (waitForSockets(waits, waitMs) < 0) return false;
    state.serveReady(waits);
    state.dropSilentDevices();
    state.leave(state.renders.reap());
    return true;
}

void Relay::State::leave(const std::vector<ConnectionId>& ended) {
    for (const ConnectionId id : ended) (void)parts.admission.leave(id);
}

void Relay::State::dropSilentDevices() {
    std::vector<ConnectionId> silent;
    for (Device& device : devices)
        if (device.session.droppedForSilence(parts.options.deviceSilenceMs))
            silent.push_back(device.id);
    for (const ConnectionId id : silent) endDevice(id);
}

void Relay::State::serveReady(const std::vector<SocketWait>& waits) {
    for (const SocketWait& wait : waits) {
        if (!wait.ready || stopRequested()) continue;
        if (wait.socket == parts.listenSocket) {
            acceptClient();
            continue;
        }
        // Looked up afresh: an earlier step may have dropped the client.
        const auto device = std::find_if(devices.begin(), devices.end(), [&](const auto& client) {
            return client.session.socket() == wait.socket;
        });
        if (device != devices.end() && !device->session.receiveFrame()) endDevice(device->id);
    }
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

void Relay::State::admit(const Arrival& arrival, const Verdict& verdict) {
    const Hello& hello = arrival.hello;
    const int entry = parts.admission.entryOnceReplaced(hello, verdict);
    if (hello.isDevice() && entry < 0) {
        turnAway(arrival, "the mediator is full");
        return;
    }
    const ConnectionId id = nextId++;
    parts.admission.admit(id, hello, entry);
    std::string who = "render client";
    if (hello.isDevice()) {
        parts.table.setOnline(entry, true);
        devices.push_back(
            {id, DeviceSession(arrival.socket, entry, hello.sn, hello.dataType, parts.table,
                               scratch.get(), reporterFor(hello.peer.ip))});
        who = "device " + printableSN(hello.sn.data());
    } else if (!renders.start(id, arrival.socket, parts.options.timeoutMs, parts.options.holdMs)) {
        (void)parts.admission.leave(id);
        parts.log.report(LogKind::Left, hello.peer.ip,
                         "render client dropped: no process could be started for it");
        return;
    }
    parts.log.report(
        LogKind::Connected, hello.peer.ip,
        who + " connected from " + hello.peer.text() +
            (verdict.replaces && !verdict.evicted ? ", taking over from a silent connection" : ""));
}

// Ends a device's connection: it left, was dropped, or is taken over.
void Relay::State::endDevice(ConnectionId id) {
    const auto device = std::find_if(devices.begin(), devices.end(),
                                     [id](const auto& client) { return client.id == id; });
    if (device == devices.end()) return;
    if (const std::optional<int> entry = parts.admission.leave(id))
        parts.table.setOnline(*entry, false);
    closeSocket(device->session.socket());
    devices.erase(device);
}

void Relay::stopAll() {
    State& state = *mState;
    while (!state.devices.empty()) state.endDevice(state.devices.front().id);
    state.leave(state.renders.stopAll());
}

}  // namespace quorlane::tools
