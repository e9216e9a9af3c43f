#include "relay/linux/acceptor.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "library_log.h"
#include "program.h"
#include "relay/linux/control_channel.h"
#include "session/device_session.h"
#include "session/hello_intake.h"
#include "session/render_session.h"
#include "socket_wait.h"

namespace quorlane::tools {
namespace {

// The log file's descriptor, which the library's lines go to through a C
// stream; -1 when they go to a standard stream or nowhere.
int logFileDescriptor() {
    std::FILE* const log = libraryLogStream();
    const int fd = log != nullptr ? fileno(log) : -1;
    return fd > STDERR_FILENO ? fd : -1;
}

// Every descriptor but the standard ones, the log file's and those in keep
// goes, so that what the main process closes really ends.
void keepOnly(std::vector<int> keep) {
    if (const int log = logFileDescriptor(); log >= 0) keep.push_back(log);
    std::sort(keep.begin(), keep.end());
    unsigned from = 3;
    for (const int fd : keep) {
        const auto last = static_cast<unsigned>(fd);
        if (last > from) (void)close_range(from, last - 1, 0);
        from = last + 1;
    }
    (void)close_range(from, ~0U, 0);
}

// The render workers' nice value; device workers keep the mediator's.
constexpr int kRenderNiceness = 10;

int fdOf(KinectSocketHandle socket) { return static_cast<int>(socket); }

class Acceptor {
public:
    Acceptor(const RelayParts& parts, int channel) : mParts(parts), mChannel(channel) {}
    [[noreturn]] void run();

private:
    void takeOne();
    bool awaitVerdict(ControlMessage* verdict);
    [[noreturn]] void serve(const Arrival& arrival, int entry);
    void serveDevice(const Arrival& arrival, int entry);
    void serveRender(const Arrival& arrival);
    void report(LogKind kind, std::uint32_t ip, const std::string& line) const {
        (void)sendMessage(mChannel, reportMessage(kind, ip, line));
    }
    PeerReporter reporterFor(std::uint32_t ip) const {
        return [this, ip](LogKind kind, const std::string& line) { report(kind, ip, line); };
    }

    const RelayParts& mParts;
    int mChannel;
};

void Acceptor::run() {
    keepOnly({fdOf(mParts.listenSocket), mChannel});
    while (waitReadableUnlessStopped(mParts.listenSocket)) takeOne();
    _exit(0);
}

void Acceptor::takeOne() {
    const MediatorOptions& options = mParts.options;
    const Reporter toMain = [this](LogKind kind, std::uint32_t ip, const std::string& line) {
        report(kind, ip, line);
    };
    const std::optional<Arrival> arrival =
        acceptHello(options.helloTimeoutMs, options.timeoutMs, toMain);
    if (!arrival) return;
    if (const std::optional<Refusal> refusal = screenHello(arrival->hello, options.allowed)) {
        report(refusal->kind, arrival->hello.peer.ip, refusal->logLine);
        turnAway(*arrival, refusal->reason);
        return;
    }
    ControlMessage verdict{};
    if (!sendMessage(mChannel, helloMessage(arrival->hello)) || !awaitVerdict(&verdict)) {
        closeSocket(arrival->socket);
        _exit(0);  // the main process is gone or stopping
    }
    if (verdict.admitted != 0) serve(*arrival, verdict.entry);
    turnAway(*arrival, textOf(verdict));
}

bool Acceptor::awaitVerdict(ControlMessage* verdict) {
    const auto channel = static_cast<KinectSocketHandle>(mChannel);
    while (waitReadableUnlessStopped(channel)) {
        const Receipt receipt = receiveMessage(mChannel, verdict);
        if (receipt == Receipt::Closed) return false;
        if (receipt == Receipt::Received && verdict->type == MessageType::Verdict) return true;
    }
    return false;
}

void Acceptor::serve(const Arrival& arrival, int entry) {
    keepOnly({fdOf(arrival.socket), mChannel});
    // Only now: a stop shuts down every socket of the process, and an
    // acceptor's listening socket is the one all processes accept on. An
    // acceptor's calls end within the hello deadline anyway.
    endBlockedCallsOnStop();
    if (arrival.hello.isDevice()) {
        serveDevice(arrival, entry);
    } else {
        serveRender(arrival);
    }
    closeSocket(arrival.socket);
    _exit(0);
}

void Acceptor::serveDevice(const Arrival& arrival, int entry) {
    // Not zero-filled: its pages take memory only once a frame lands in them.
    const std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[KINECT_FRAME_CAPACITY]);
    DeviceSession session(arrival.socket, entry, arrival.hello.sn, arrival.hello.dataType,
                          mParts.table, scratch.get(), reporterFor(arrival.hello.peer.ip));
    session.serveUntilGone(mParts.options.deviceSilenceMs, Clock::now());
}

void Acceptor::serveRender(const Arrival& arrival) {
    // Devices first when the machine is short of CPU: a render client's
    // worker yields to the workers receiving frames, so that the clients slow
    // down and the devices keep their rate.
    (void)setpriority(PRIO_PROCESS, 0, kRenderNiceness);
    RenderSession session(arrival.socket, mParts.table, reporterFor(arrival.hello.peer.ip),
                          renderOptionsAsked(arrival.hello.dataType, arrival.hello.sn));
    session.holdFetches(mParts.options.holdMs);
    session.serveUntilGone();
}

}  // namespace

void runAcceptor(const RelayParts& parts, int channel) { Acceptor(parts, channel).run(); }

}  // namespace quorlane::tools
