// quorlane-mediator: the relay between devices and render clients.
//
// It reads its options, listens, keeps the frame table, and leaves the
// clients to the Relay (relay/relay.h): every client gets a process of its own.
// Admission decides which clients come in; status lines and the peers' lines
// go to standard error through MediatorLog.
#include <CLI/CLI.hpp>
#include <iomanip>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "admission/admission.h"
#include "command_line.h"
#include "log/mediator_log.h"
#include "options/mediator_options.h"
#include "program.h"
#include "quorlane.h"
#include "recorder/recorder.h"
#include "relay/relay.h"
#include "socket_wait.h"
#include "table/frame_table.h"
#include "table/shared_table.h"

namespace {

using namespace quorlane::tools;

// Admission's view of the frame table.
class TableRecords final : public DeviceRecords {
public:
    TableRecords(FrameTable& table, int timeoutMs) : mTable(table), mTimeoutMs(timeoutMs) {}
    int entryFor(const RawSN& sn) override { return mTable.entryFor(sn.data()); }
    // Admission thus judges a device by the same --timeout-ms deadline that applies to a whole
    // frame.
    bool inUse(int entry) const override { return mTable.activeWithin(entry, mTimeoutMs); }
    std::int64_t silentForMs(int entry) const override { return mTable.silentForMs(entry); }
    bool sentFrame(int entry) const override { return mTable.sentFrameSinceOnline(entry); }
    bool heldLocally(const RawSN& sn) const override {
        // A negative entry means the SN has none, so nobody holds it, and the test keeps that
        // index away from the table.
        const int entry = mTable.entryOf(sn.data());
        return entry >= 0 && mTable.heldLocallyWithin(entry, kLocalClaimMs);
    }

private:
    FrameTable& mTable;
    int mTimeoutMs;
};

// The status line, from the table's counters: the online devices with
// their frame rates, the render clients, and the megabytes per second in
// and out since the last line.
class StatusLine {
public:
    explicit StatusLine(const FrameTable& table) : mTable(table) {}
    std::string take(std::size_t renders);

private:
    const FrameTable& mTable;
    // Totals as of the last status line, indexed by table entry rather than by SN. They start at
    // zero, so the first line covers everything counted so far.
    std::uint64_t mFrames[kMaxDevices] = {};
    std::uint64_t mBytes[kMaxDevices] = {};
    std::uint64_t mSent = 0;
    Clock::time_point mAt = Clock::now();
};

// Returns the growth of a counter and moves the remembered total up to now. From 100 to 130 gives
// 30; a counter that restarted and stands at 5 gives 5, where a plain subtraction would wrap
// around to a huge unsigned number.
std::uint64_t since(std::uint64_t now, std::uint64_t& before) {
    // A reclaimed entry's counters start again.
    const std::uint64_t delta = now >= before ? now - before : now;
    before = now;
    return delta;
}

std::string StatusLine::take(std::size_t renders) {
    const Clock::time_point now = Clock::now();
    // At least a millisecond, so that two calls in quick succession never divide by zero.
    const double seconds = std::max(std::chrono::duration<double>(now - mAt).count(), 1e-3);
    mAt = now;
    std::ostringstream devices;
    devices << std::fixed << std::setprecision(1);
    double inBytes = 0;
    int online = 0;
    for (int entry = 0; entry < static_cast<int>(kMaxDevices); ++entry) {
        // Both counters are read before the online test. A device that has just left still adds
        // its bytes to the input rate, and its remembered totals keep up, so its return does not
        // charge old frames to one interval.
        const std::uint64_t frames = since(mTable.framesReceived(entry), mFrames[entry]);
        inBytes += static_cast<double>(since(mTable.bytesReceived(entry), mBytes[entry]));
        if (!mTable.isOnline(entry)) continue;
        // The first online device opens the bracket and later ones follow a comma, as in " [A 30.0
        // fps, B 15.0 fps]"; with none online the brackets are left out altogether.
        devices << (++online == 1 ? " [" : ", ") << printableSN(mTable.snOf(entry).data()) << " "
                << static_cast<double>(frames) / seconds << " fps";
    }
    if (online > 0) devices << "]";
    const double outBytes = static_cast<double>(since(mTable.sentBytes(), mSent));
    std::ostringstream line;
    // Megabytes are decimal: 25,000,000 bytes received over 5 seconds print as 5.0 MB/s.
    line << std::fixed << std::setprecision(1) << online << " device" << (online == 1 ? "" : "s")
         << devices.str() << ", " << renders << " render client" << (renders == 1 ? "" : "s")
         << ", in " << inBytes / 1e6 / seconds << " MB/s, out " << outBytes / 1e6 / seconds
         << " MB/s";
    return line.str();
}

// Turns fractional seconds into the clock's own ticks, which a deadline needs; the cast drops what
// is smaller than a tick.
Clock::duration interval(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

void serveUntilStopped(const RelayParts& parts, Relay& relay, const MediatorRecorder& recorder) {
    StatusLine status(parts.table);
    Clock::time_point nextStatus = Clock::now() + interval(parts.options.statusSeconds);
    // Upstream devices wait for their entries no longer than a turn.
    const int waitMs = parts.options.upstreams.empty() ? 200 : 50;
    while (!stopRequested()) {
        // Leaving by return rather than by exit lets relayFrames() still stop the relay and the
        // recorder.
        if (!relay.serve(waitMs)) {
            parts.log.report("waiting for clients failed; stopping");
            return;
        }
        if (Clock::now() < nextStatus) continue;
        // Held-back lines are counted per status interval: this prints the counts just before the
        // status line and starts them again.
        parts.log.summarize();
        parts.log.report(status.take(parts.admission.renders()) + recorder.statusText());
        for (const std::string& line : relay.statusLines()) parts.log.report(line);
        parts.table.releaseOfflineMemory();
        // Counted from now and not from the missed deadline, so a long turn delays the next line
        // instead of causing several in a row.
        nextStatus = Clock::now() + interval(parts.options.statusSeconds);
    }
}

int relayFrames(const MediatorOptions& options, KinectSocketHandle listenSocket, void* tableMemory,
                MediatorLog& log) {
    // The objects below refer to this table and to each other, so their order matters: they are
    // destroyed in reverse, and the table goes last.
    FrameTable table(tableMemory);
    TableRecords records(table, options.timeoutMs);
    Admission admission(options.rules, records);
    const RelayParts parts{options, listenSocket, table, admission, log};
    // Started before the relay's processes, so that it holds none of theirs.
    MediatorRecorder recorder(options.record, table, log);
    // Without --record there is nothing to start and this succeeds. It is given the listening
    // socket because on Linux the forked recorder must close its own copy.
    if (!recorder.start(listenSocket)) return 1;
    Relay relay(parts);
    if (const int status = relay.start(); status != 0) return status;
    // The port is asked of the socket, since --port 0 leaves the choice to the system.
    std::string where = "listening on port " + std::to_string(localPort(listenSocket));
    if (!options.listenAddress.empty()) where += " of " + printableText(options.listenAddress);
    log.report(where);
    serveUntilStopped(parts, relay, recorder);
    relay.stopAll();
    // On Linux this can take up to ten seconds while the recorder writes its queue; after that it
    // is killed.
    recorder.stop();
    return 0;
}

int run(int argc, char** argv) {
    MediatorOptions options;
    OptionLists lists;
    CLI::App app{
        "quorlane-mediator: relays point-cloud frames from devices to render clients.\n"
        "Status goes to standard error, the library's log lines to standard output.\n"
        "Exit status: 0 success, 1 failure, 2 usage error."};
    app.name("quorlane-mediator");
    addMediatorOptions(app, options, lists);
    // A value here means that the program ends now with that exit status.
    if (const std::optional<int> status = parseCommandLine(app, argc, argv)) return *status;
    // Must follow parsing: it relies on the checks having accepted the lists.
    applyLists(options, lists);

    MediatorLog log;
    if (const std::string failure = routeLibraryLog(options.log); !failure.empty()) {
        log.report("cannot write " + failure);
        return kExitFailure;
    }
    startProgram();
    // A process started for one handed-over client ends here, before it would map a table or
    // listen on the port itself.
    if (options.handedOver != nullptr) return options.handedOver(log);
    // Mapped before anything else exists, since a failure throws; only the
    // pages that frames fill take memory.
    void* const tableMemory = mapTableMemory(FrameTable::sharedSize());
    KinectSocketHandle listenSocket = KINECT_INVALID_SOCKET;
    const std::int32_t result =
        kinect_init_mediator_at(options.listenAddress.c_str(), &listenSocket, options.port);
    // Stays a failure unless relayFrames() runs and says otherwise.
    int status = 1;
    if (result != KINECT_OK) {
        const std::string where = options.listenAddress.empty()
                                      ? std::string()
                                      : " of " + printableText(options.listenAddress);
        log.report("cannot listen on port " + std::to_string(options.port) + where + ": " +
                   describeResult(result));
    } else {
        // The FrameTable built in this memory lives inside the call, so it is gone before the
        // memory is unmapped below.
        status = relayFrames(options, listenSocket, tableMemory, log);
    }
    // Reached after a failed listen too, as is the unmapping.
    kinect_disconnect();
    unmapTableMemory(tableMemory, FrameTable::sharedSize());
    if (status == 0) log.report("stopped");
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Exceptions that run() lets through, such as a failed mapping of the table, end up in this
    // wrapper.
    return quorlane::tools::runReportingErrors("quorlane-mediator", run, argc, argv);
}
