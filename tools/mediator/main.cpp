// quorlane-mediator: the relay between devices and render clients.
//
// One thread runs one event loop: it waits until the listening socket or a
// device socket is readable, then makes the library's blocking call for that
// socket, receiving each device's frames into the frame table. Render
// clients are served by processes of their own where the platform can fork,
// else by the same loop (see render_clients.h). Receive and send time-outs on
// every socket bound how long a silent or stalled peer can hold a call.
#include <CLI/CLI.hpp>
#include <iomanip>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "frame_table.h"
#include "program.h"
#include "quorlane.h"
#include "render_clients.h"
#include "socket_wait.h"

namespace {

using namespace quorlane::tools;

struct Options {
    int port = 5000;
    std::string logPath;
    int timeoutMs = 3000;
    double statusSeconds = 5;
};

// The main loop's side of one device entry: its connection, kept across
// reconnections of the same SN.
struct DeviceLink {
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    std::uint8_t dataType = 0;
    std::string name;
    RateMeter frames;

    bool online() const { return socket != KINECT_INVALID_SOCKET; }
};

void report(const std::string& message) {
    std::cerr << "quorlane-mediator: " << message << std::endl;
}

class Mediator {
public:
    Mediator(KinectSocketHandle listenSocket, const Options& options, FrameTable& table)
        : mListenSocket(listenSocket), mOptions(options), mTable(table),
          mScratchBuffer(std::make_unique<std::uint8_t[]>(KINECT_FRAME_CAPACITY)),
          mRenders(table) {}

    void run();
    void closeClients();

private:
    void serveReadySockets(const std::vector<SocketWait>& waits);
    void acceptClient();
    void addDevice(KinectSocketHandle socket, std::uint8_t dataType, const char* sn);
    void addRender(KinectSocketHandle socket);
    void receiveFrame(int entry);
    void dropDevice(int entry, const std::string& why);
    void printStatus();

    KinectSocketHandle mListenSocket;
    Options mOptions;
    FrameTable& mTable;
    DeviceLink mDevices[kMaxDevices];
    // Receives a frame when replies pin every slot of its device; the frame
    // is dropped so that the device's stream stays in step.
    std::unique_ptr<std::uint8_t[]> mScratchBuffer;
    RenderClients mRenders;
    std::uint64_t mSentAtStatus = 0;
    Clock::time_point mStatusAt = Clock::now();
};

void Mediator::run() {
    Clock::time_point nextStatus = Clock::now();
    while (!stopRequested()) {
        std::vector<SocketWait> waits{{mListenSocket}};
        for (const DeviceLink& device : mDevices)
            if (device.online()) waits.push_back({device.socket});
        mRenders.addWaits(waits);
        if (waitForSockets(waits, 200) < 0) {
            report("waiting for sockets failed; stopping");
            return;
        }
        serveReadySockets(waits);
        mRenders.reap();
        if (Clock::now() >= nextStatus) {
            printStatus();
            nextStatus = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(mOptions.statusSeconds));
        }
    }
}

void Mediator::serveReadySockets(const std::vector<SocketWait>& waits) {
    for (const SocketWait& wait : waits) {
        if (!wait.ready || stopRequested()) continue;
        if (wait.socket == mListenSocket) {
            acceptClient();
            continue;
        }
        // Look the socket up again: an earlier step may have replaced or
        // dropped its client.
        for (std::size_t entry = 0; entry < kMaxDevices; ++entry)
            if (mDevices[entry].socket == wait.socket) receiveFrame(static_cast<int>(entry));
    }
    mRenders.serveReady(waits);
}

void Mediator::acceptClient() {
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    std::uint8_t clientType = 0, dataType = 0;
    char sn[KINECT_SN_LENGTH] = {};
    std::uint64_t snKey = 0;
    const std::int32_t result =
        kinect_accept_and_recv_client_info(&socket, &clientType, &dataType, sn, &snKey);
    if (result != KINECT_OK) {
        report("a client's hello did not arrive: " + describeResult(result));
        closeSocket(socket);
        return;
    }
    setSocketTimeouts(socket, mOptions.timeoutMs);
    if (clientType == KINECT_CLIENT_DEVICE) {
        addDevice(socket, dataType, sn);
    } else if (clientType == KINECT_CLIENT_RENDER) {
        addRender(socket);
    } else {
        report("a client of unknown type " + std::to_string(clientType) + " was turned away");
        closeSocket(socket);
    }
}

void Mediator::addDevice(KinectSocketHandle socket, std::uint8_t dataType, const char* sn) {
    const int entry = mTable.entryFor(sn);
    if (entry < 0) {
        report("device " + snText(sn) + " turned away: the mediator holds " +
               std::to_string(kMaxDevices) + " devices");
        closeSocket(socket);
        return;
    }
    DeviceLink& device = mDevices[entry];
    device.name = snText(sn);
    if (device.online()) {
        report("device " + device.name + " connected again; the new connection takes over");
        closeSocket(device.socket);
    } else {
        report("device " + device.name + " connected");
    }
    device.socket = socket;
    device.dataType = dataType;
    mTable.setOnline(entry, true);
}

void Mediator::addRender(KinectSocketHandle socket) {
    if (!mRenders.add(socket)) {
        report("render client turned away: no process could be started for it");
        return;
    }
    report("render client connected (" + std::to_string(mRenders.count()) + " now)");
}

void Mediator::receiveFrame(int entry) {
    DeviceLink& device = mDevices[entry];
    KinectDeviceFrame scratch{};
    KinectDeviceFrame* slot = mTable.slotToFill(entry, device.dataType);
    if (slot == nullptr) {
        scratch.frameBuffer = mScratchBuffer.get();
        scratch.dataType = device.dataType;
        slot = &scratch;
    }
    const std::int32_t result = kinect_recv_frame_data(slot, device.socket);
    if (result == KINECT_OK) {
        if (slot != &scratch) mTable.publish(entry, slot);
        if (slot->dataSize > 0) device.frames.add(slot->dataSize);
    } else if (result == KINECT_ERR_DECOMPRESS) {
        mTable.forgetFrame(entry);
        report("device " + device.name + ": frame " + std::to_string(slot->frameIndex) +
               " did not decompress and was dropped");
    } else {
        dropDevice(entry, describeResult(result));
    }
}

void Mediator::dropDevice(int entry, const std::string& why) {
    DeviceLink& device = mDevices[entry];
    report("device " + device.name + " dropped: " + why);
    // Offline before the close, so that no render client lists the device
    // once its connection is seen to end.
    mTable.setOnline(entry, false);
    closeSocket(device.socket);
    device.socket = KINECT_INVALID_SOCKET;
}

void Mediator::printStatus() {
    std::ostringstream line;
    line << std::fixed << std::setprecision(1);
    double inMegabytes = 0;
    int online = 0;
    std::ostringstream perDevice;
    perDevice << std::fixed << std::setprecision(1);
    for (DeviceLink& device : mDevices) {
        const RateMeter::Rates rates = device.frames.take();
        if (!device.online()) continue;
        ++online;
        inMegabytes += rates.megabytesPerSecond;
        perDevice << (online == 1 ? " [" : ", ") << device.name << " " << rates.perSecond
                  << " fps";
    }
    if (online > 0) perDevice << "]";
    const std::uint64_t sent = mTable.sentBytes();
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - mStatusAt).count();
    const double outMegabytes =
        seconds > 0 ? static_cast<double>(sent - mSentAtStatus) / 1e6 / seconds : 0;
    mSentAtStatus = sent;
    mStatusAt = now;
    const std::size_t renders = mRenders.count();
    line << online << " device" << (online == 1 ? "" : "s") << perDevice.str() << ", " << renders
         << " render client" << (renders == 1 ? "" : "s") << ", in " << inMegabytes
         << " MB/s, out " << outMegabytes << " MB/s";
    report(line.str());
}

void Mediator::closeClients() {
    mRenders.stopAll();
    for (std::size_t entry = 0; entry < kMaxDevices; ++entry) {
        if (!mDevices[entry].online()) continue;
        mTable.setOnline(static_cast<int>(entry), false);
        closeSocket(mDevices[entry].socket);
        mDevices[entry].socket = KINECT_INVALID_SOCKET;
    }
}

int run(int argc, char** argv) {
    Options options;
    CLI::App app{
        "quorlane-mediator: relays point-cloud frames from devices to render clients.\n"
        "Status goes to standard error, the library's log lines to standard output."};
    app.add_option("--port", options.port, "TCP port to listen on, 0 for one the system picks")
        ->capture_default_str()
        ->check(CLI::Range(0, 65535));
    app.add_option("--log", options.logPath, "write the library's log lines to FILE instead");
    app.add_option("--timeout-ms", options.timeoutMs,
                   "receive and send time-out on every socket, in milliseconds")
        ->capture_default_str()
        ->check(CLI::Range(1, 3600000));
    app.add_option("--status-interval", options.statusSeconds, "seconds between status lines")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    CLI11_PARSE(app, argc, argv);

    if (const std::string failure = startProgram(options.logPath); !failure.empty()) {
        report(failure);
        return 1;
    }
    // Mapped before anything else exists, since a failure throws; only the
    // pages that frames fill take memory.
    void* const tableMemory = mapTableMemory(FrameTable::sharedSize());
    KinectSocketHandle listenSocket = KINECT_INVALID_SOCKET;
    const std::int32_t result = kinect_init_mediator(&listenSocket, options.port);
    if (result != KINECT_OK) {
        report("cannot listen on port " + std::to_string(options.port) + ": " +
               describeResult(result));
        kinect_disconnect();
        unmapTableMemory(tableMemory, FrameTable::sharedSize());
        return 1;
    }
    if (!setSocketTimeouts(listenSocket, options.timeoutMs))
        report("warning: the listening socket refused its time-outs");
    report("listening on port " + std::to_string(localPort(listenSocket)));

    {
        FrameTable table(tableMemory);
        Mediator mediator(listenSocket, options, table);
        mediator.run();
        mediator.closeClients();
    }
    unmapTableMemory(tableMemory, FrameTable::sharedSize());
    kinect_disconnect();
    report("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return quorlane::tools::runReportingErrors("quorlane-mediator", run, argc, argv);
}
