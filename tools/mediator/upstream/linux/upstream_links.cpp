/*
 * Keeps one forked link process per upstream running and turns the messages of these processes
 * into admissions, table flags and log lines. start() maps the counters and forks the links; after
 * that, serve() drains a running link's channel and passes on give-way requests, or forks an ended
 * link again once its restart time has come. decide(), giveWay() and leave() keep a link's device
 * map, the admission and the frame table in step. Traffic figures do not take the channel: the
 * link's processes add them up in shared memory, where statusLines() reads them.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <iomanip>
#include <map>
#include <new>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "child_process.h"
#include "relay/linux/control_channel.h"
#include "socket_wait.h"
#include "upstream/linux/upstream_address.h"
#include "upstream/linux/upstream_link.h"
#include "upstream/upstream_links.h"
#include "upstream/upstream_options.h"

namespace quorlane::tools {
namespace {

// Connection ids of relayed devices start above every process id, so that
// they never name a worker.
constexpr ConnectionId kFirstRelayedId = ConnectionId{1} << 32;
// One deadline for all links together, counted from the moment stopAll() has signalled them.
constexpr auto kStopGrace = std::chrono::milliseconds(1500);

struct Link {
    const UpstreamOption* upstream = nullptr;
    UpstreamCounters* counters = nullptr;
    // -1 while no process runs. stopAll() must test this before it signals, as kill() with -1
    // reaches every process it may signal.
    pid_t pid = -1;
    int channel = -1;  // the main process's end; -1 while not running
    struct Relayed {
        ConnectionId id;
        int entry;
        bool givingWay = false;  // to a local device of its SN; the link was told
    };
    std::map<RawSN, Relayed> devices;  // admitted, online here
    std::set<RawSN> refusalsTold;      // logged once until admitted
    Backoff restartBackoff;
    Clock::time_point restartAt;
    // The counter values at the last status line. They stay as they are over a restart of the
    // link, because start() alone zeroes the counters.
    std::uint64_t framesBefore = 0;
    std::uint64_t bytesBefore = 0;
};

std::string addressOf(const Link& link) {
    return printableText(addressText(link.upstream->address));
}

}  // namespace

struct UpstreamLinks::State {
    explicit State(const RelayParts& relayParts) : parts(relayParts) {}

    bool startLink(Link& link);
    void readChannel(Link& link);
    void decide(Link& link, const Hello& asked);
    void giveWay(Link& link);
    void leave(Link& link, const RawSN& sn);
    void ended(Link& link);
    void answer(const Link& link, const RawSN& sn, bool admitted, int entry);

    RelayParts parts;
    int listenPort = 0;
    std::vector<Link> links;
    UpstreamCounters* counters = nullptr;  // one per link, shared with its processes
    std::size_t countersSize = 0;
    // Runs on across all links and is never set back, so a device that leaves and returns gets a
    // new id.
    ConnectionId nextId = kFirstRelayedId;
    Clock::time_point statusAt = Clock::now();
};

UpstreamLinks::UpstreamLinks(const RelayParts& parts) : mState(std::make_unique<State>(parts)) {}

// stopAll() may have run already: it left each pid at -1, so a second run finds nothing to end.
UpstreamLinks::~UpstreamLinks() {
    stopAll();
    unmapSharedMemory(mState->counters, mState->countersSize);
}

// Every address is checked before the first fork, so a refusal leaves no process behind. A link
// that cannot be started is no failure here: it gets a restart time, and serve() tries again.
bool UpstreamLinks::start() {
    State& state = *mState;
    const std::vector<UpstreamOption>& upstreams = state.parts.options.upstreams;
    if (upstreams.empty()) return true;
    state.listenPort = localPort(state.parts.listenSocket);
    for (const UpstreamOption& upstream : upstreams) {
        if (isOwnAddress(upstream.address, state.parts.options.listenAddress, state.listenPort)) {
            state.parts.log.report("--upstream " + printableText(addressText(upstream.address)) +
                                   " is this mediator's own listening address");
            return false;
        }
    }
    // Zero-filled shared memory, which the forked links write.
    state.countersSize = upstreams.size() * sizeof(UpstreamCounters);
    void* const memory = mapSharedMemory(state.countersSize);
    if (memory == nullptr) throw std::runtime_error("cannot map memory for the frame table");
    state.counters = static_cast<UpstreamCounters*>(memory);
    state.links.resize(upstreams.size());
    for (std::size_t i = 0; i < upstreams.size(); ++i) {
        Link& link = state.links[i];
        // Points into the options' vector, which must therefore not change while links exist.
        link.upstream = &upstreams[i];
        // Constructed before the fork, so that the atomics exist by the time the link first writes
        // them.
        link.counters = new (&state.counters[i]) UpstreamCounters{};
        if (!state.startLink(link)) link.restartAt = Clock::now() + link.restartBackoff.next();
    }
    return true;
}

// Sets pid and channel only when both the channel and the fork succeeded. On false both keep their
// -1, and the caller must set restartAt.
bool UpstreamLinks::State::startLink(Link& link) {
    int ends[2];
    if (!makeChannel(ends)) return false;
    const pid_t pid = forkChild(SIGTERM);
    if (pid == 0) {
        (void)close(ends[0]);
        // Never returns, so the child does not reach the parent's code below, and the temporary
        // setup lives as long as the relaying does.
        runUpstreamLink({parts, *link.upstream, listenPort, *link.counters, ends[1]});
    }
    (void)close(ends[1]);
    if (pid < 0) {
        (void)close(ends[0]);
        parts.log.report("cannot start the process for upstream " + addressOf(link));
        return false;
    }
    link.pid = pid;
    link.channel = ends[0];
    return true;
}

void UpstreamLinks::serve() {
    State& state = *mState;
    for (Link& link : state.links) {
        if (link.channel >= 0) {
            state.readChannel(link);
            // Tested again because readChannel() may just have found the link gone, and ended()
            // then closed the channel.
            if (link.channel >= 0) state.giveWay(link);
        } else if (Clock::now() >= link.restartAt && !stopRequested()) {
            if (!state.startLink(link)) link.restartAt = Clock::now() + link.restartBackoff.next();
        }
    }
}

void UpstreamLinks::State::readChannel(Link& link) {
    ControlMessage message{};
    for (;;) {
        const Receipt receipt = receiveMessage(link.channel, &message);
        if (receipt == Receipt::Nothing) return;
        if (receipt == Receipt::Closed) {
            // Closes the channel, so the loop must not receive from it again.
            ended(link);
            return;
        }
        const RawSN sn = rawSN(message.sn);
        // Left is also the kind of lines about the whole link, such as a failed connect. Only a
        // non-zero byte in the SN field marks a report as being about a device.
        const bool namesSN = sn.find_first_not_of('\0') != std::string::npos;
        if (message.type == MessageType::Hello) {
            decide(link, helloOf(message));
        } else if (message.type == MessageType::Report) {
            // Reset by a connection and not by a successful fork, so a process that keeps ending
            // before it reaches its upstream keeps its back-off.
            if (message.kind == LogKind::Connected) link.restartBackoff.reset();
            if (message.kind == LogKind::Left && namesSN) leave(link, sn);
            parts.log.report(message.kind, message.peerIp, textOf(message));
        }
    }
}

// A device of the upstream asks for an entry: admitted as a connected device
// would be, without a takeover. A device already admitted is told again.
void UpstreamLinks::State::decide(Link& link, const Hello& asked) {
    Hello hello = asked;
    hello.relayed = true;
    // Happens when a verdict came too late: the link stops waiting after 2 seconds and asks again
    // at a later list. It must get the same entry, without a second admission.
    if (const auto held = link.devices.find(hello.sn); held != link.devices.end()) {
        answer(link, hello.sn, true, held->second.entry);
        return;
    }
    const Verdict verdict = parts.admission.decide(hello);
    if (verdict.refusal) {
        // insert() reports true for a new SN only. A refused device asks again at about every
        // list, once a second, so a minute of refusals gives one log line and not sixty.
        if (link.refusalsTold.insert(hello.sn).second)
            parts.log.report(verdict.refusal->kind, hello.peer.ip, verdict.refusal->logLine);
        answer(link, hello.sn, false, -1);
        return;
    }
    parts.table.setOnline(verdict.entry, true);
    parts.table.setRelayed(verdict.entry, true);
    const ConnectionId id = nextId++;
    parts.admission.admit(id, hello, verdict.entry);
    link.devices[hello.sn] = {id, verdict.entry};
    // A refusal after this admission is news again and gets its own line.
    link.refusalsTold.erase(hello.sn);
    parts.log.report(
        LogKind::Connected, hello.peer.ip,
        "device " + printableSN(hello.sn.data()) + " of upstream " + addressOf(link) + " relayed");
    // Sent last: the link may publish into the entry as soon as it reads this, so the flags and
    // the admission must be in place.
    answer(link, hello.sn, true, verdict.entry);
}

// The SN goes with the verdict because the link asks for several devices at once and matches the
// answers by it. A verdict that is lost is made good when the link asks again.
void UpstreamLinks::State::answer(const Link& link, const RawSN& sn, bool admitted, int entry) {
    ControlMessage verdict = verdictMessage(admitted, entry, "");
    sn.copy(verdict.sn, KINECT_SN_LENGTH);
    (void)sendMessage(link.channel, verdict);
}

// Relayed devices whose SN a local device asked for: the link is told to end
// their fetchers, and the local device is admitted once they left (logged
// then, a line not limited per address, as the operator's proof). Their
// entries count as a local device's from now on, so that their upstream
// cannot ask for the SN again meanwhile.
void UpstreamLinks::State::giveWay(Link& link) {
    for (auto& [sn, relayed] : link.devices) {
        // serve() comes here on every turn; the flag keeps the request to one per device. The
        // device stays in the map until its link reports it gone, so the entry is not given up
        // while a fetcher may still write to it.
        if (relayed.givingWay || !parts.admission.mustGiveWay(relayed.id)) continue;
        relayed.givingWay = true;
        parts.table.setRelayed(relayed.entry, false);
        ControlMessage message{};
        message.type = MessageType::GiveWay;
        sn.copy(message.sn, KINECT_SN_LENGTH);
        (void)sendMessage(link.channel, message);
    }
}

// Called for a link's report that a device left, and for each remaining device when the link ended
// or is stopped. An SN that is not in the map is ignored.
void UpstreamLinks::State::leave(Link& link, const RawSN& sn) {
    const auto found = link.devices.find(sn);
    if (found == link.devices.end()) return;
    if (const std::optional<int> entry = parts.admission.leave(found->second.id))
        parts.table.setOnline(*entry, false);
    if (found->second.givingWay) {
        parts.log.report("device " + printableSN(sn.data()) + " of upstream " + addressOf(link) +
                         " gave way to a local device");
    }
    // Must stay last: ended() and stopAll() pass a key of this very map as sn, and the log line
    // above still reads it.
    link.devices.erase(found);
}

// The link process is gone: its devices go offline, and it starts again after a
// back-off (a stop ends it for good).
void UpstreamLinks::State::ended(Link& link) {
    (void)close(link.channel);
    link.channel = -1;
    (void)waitpid(link.pid, nullptr, WNOHANG);  // unless the relay reaped it already
    link.pid = -1;
    // A link that was killed could not clear this itself, and the status line would go on saying
    // reachable.
    link.counters->reachable.store(false);
    while (!link.devices.empty()) leave(link, link.devices.begin()->first);
    if (stopRequested()) return;
    const std::chrono::milliseconds delay = link.restartBackoff.next();
    link.restartAt = Clock::now() + delay;
    parts.log.report("the process for upstream " + addressOf(link) +
                     " ended; starting it again in " + delayText(delay));
}

std::vector<std::string> UpstreamLinks::statusLines() {
    State& state = *mState;
    const Clock::time_point now = Clock::now();
    // At least a millisecond, so that two calls in quick succession do not divide by zero. With
    // 300 new frames and 5,000,000 new bytes over 2 seconds, the line says 150.0 frames/s and 2.5
    // MB/s.
    const double seconds =
        std::max(std::chrono::duration<double>(now - state.statusAt).count(), 1e-3);
    state.statusAt = now;
    std::vector<std::string> lines;
    for (Link& link : state.links) {
        // Read once: the same value is shown and kept for the next call, so frames published in
        // between are counted next time and not lost.
        const std::uint64_t frames = link.counters->frames.load();
        const std::uint64_t bytes = link.counters->bytes.load();
        std::ostringstream line;
        line << std::fixed << std::setprecision(1) << "upstream " << addressOf(link) << ": "
             << (link.counters->reachable.load() ? "reachable" : "unreachable") << ", "
             << link.devices.size() << " device" << (link.devices.size() == 1 ? "" : "s") << ", "
             << static_cast<double>(frames - link.framesBefore) / seconds << " frames/s, "
             << static_cast<double>(bytes - link.bytesBefore) / 1e6 / seconds << " MB/s";
        link.framesBefore = frames;
        link.bytesBefore = bytes;
        lines.push_back(line.str());
    }
    return lines;
}

void UpstreamLinks::stopAll() {
    State& state = *mState;
    // All are signalled before any is waited for, so they shut down side by side: three links
    // share the 1.5 seconds.
    for (const Link& link : state.links)
        if (link.pid > 0) (void)kill(link.pid, SIGTERM);
    const auto killAt = Clock::now() + kStopGrace;
    for (Link& link : state.links) {
        if (link.pid <= 0) continue;
        // Not 0: reaped here, or by the relay already (-1).
        pid_t waited = 0;
        // waitpid() comes first in the condition, so a link reached after the deadline still gets
        // one check before it is killed.
        while ((waited = waitpid(link.pid, nullptr, WNOHANG)) == 0 && Clock::now() < killAt)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (waited == 0) {
            (void)kill(link.pid, SIGKILL);
            (void)waitpid(link.pid, nullptr, 0);
        }
        link.pid = -1;
        // Reports still waiting in the channel are not read; the leave() calls below do their
        // work.
        if (link.channel >= 0) (void)close(link.channel);
        link.channel = -1;
        while (!link.devices.empty()) state.leave(link, link.devices.begin()->first);
    }
}

}  // namespace quorlane::tools
