// quorlane-mediator: the relay between devices and render clients.
//
// One thread runs one event loop: it waits until the listening socket or a
// client socket is readable, then makes the library's blocking call for that
// socket. Since only one call runs at a time, a device record is never filled
// while a reply reads it. Receive and send time-outs on every socket bound how
// long a silent or stalled peer can hold the loop.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "program.h"
#include "quorlane.h"
#include "socket_wait.h"

namespace {

using namespace quorlane::tools;

struct Options {
    int port = 5000;
    std::string logPath;
    int timeoutMs = 3000;
    double statusSeconds = 5;
};

// An SN as 12 raw bytes, the key of a device record.
using RawSN = std::string;

RawSN rawSN(const char* sn) { return RawSN(sn, KINECT_SN_LENGTH); }

// The most devices that one reply can carry.
constexpr std::size_t kMaxListed = 255;

// The record of one device SN, kept across reconnections; its frame buffer
// is allocated once.
struct Device {
    std::unique_ptr<std::uint8_t[]> buffer;
    KinectDeviceFrame record{};
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    RateMeter frames;

    bool online() const { return socket != KINECT_INVALID_SOCKET; }
    bool hasFrame() const { return record.dataSize > 0; }
    std::string name() const { return snText(record.deviceSN); }

    void forgetFrame() {
        record.dataSize = 0;
        record.frameIndex = 0;
        std::memset(record.frameInfo, 0, sizeof record.frameInfo);
    }
};

struct Render {
    KinectSocketHandle socket = KINECT_INVALID_SOCKET;
    std::set<RawSN> bound;  // empty: serve every device
};

void report(const std::string& message) {
    std::cerr << "quorlane-mediator: " << message << std::endl;
}

class Mediator {
public:
    Mediator(KinectSocketHandle listenSocket, const Options& options)
        : mListenSocket(listenSocket), mOptions(options) {}

    void run();
    void closeClients();

private:
    void serveReadySockets(const std::vector<SocketWait>& waits);
    void acceptClient();
    void addDevice(KinectSocketHandle socket, std::uint8_t dataType, const char* sn);
    void receiveFrame(Device& device);
    void dropDevice(Device& device, const std::string& why);
    bool serveCommand(Render& render);
    bool sendFrames(Render& render);
    bool sendDeviceList(Render& render);
    void printStatus();

    KinectSocketHandle mListenSocket;
    Options mOptions;
    std::map<RawSN, Device> mDevices;
    std::vector<Render> mRenders;
    RateMeter mOut;
};

void Mediator::run() {
    Clock::time_point nextStatus = Clock::now();
    while (!stopRequested()) {
        std::vector<SocketWait> waits{{mListenSocket}};
        for (const auto& [sn, device] : mDevices)
            if (device.online()) waits.push_back({device.socket});
        for (const Render& render : mRenders) waits.push_back({render.socket});
        if (waitForSockets(waits, 200) < 0) {
            report("waiting for sockets failed; stopping");
            return;
        }
        serveReadySockets(waits);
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
        for (auto& [sn, device] : mDevices)
            if (device.socket == wait.socket) receiveFrame(device);
        for (Render& render : mRenders)
            if (render.socket == wait.socket && !serveCommand(render)) {
                closeSocket(render.socket);
                render.socket = KINECT_INVALID_SOCKET;
            }
    }
    mRenders.erase(
        std::remove_if(mRenders.begin(), mRenders.end(),
                       [](const Render& r) { return r.socket == KINECT_INVALID_SOCKET; }),
        mRenders.end());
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
        mRenders.push_back({socket, {}});
        report("render client connected (" + std::to_string(mRenders.size()) + " now)");
    } else {
        report("a client of unknown type " + std::to_string(clientType) + " was turned away");
        closeSocket(socket);
    }
}

void Mediator::addDevice(KinectSocketHandle socket, std::uint8_t dataType, const char* sn) {
    Device& device = mDevices[rawSN(sn)];
    if (!device.buffer) {
        device.buffer = std::make_unique<std::uint8_t[]>(KINECT_FRAME_CAPACITY);
        device.record.frameBuffer = device.buffer.get();
        std::memcpy(device.record.deviceSN, sn, KINECT_SN_LENGTH);
    }
    if (device.online()) {
        report("device " + device.name() + " connected again; the new connection takes over");
        closeSocket(device.socket);
    } else {
        report("device " + device.name() + " connected");
    }
    device.socket = socket;
    device.record.dataType = dataType;
    device.forgetFrame();
}

void Mediator::receiveFrame(Device& device) {
    const std::int32_t result = kinect_recv_frame_data(&device.record, device.socket);
    if (result == KINECT_OK) {
        if (device.hasFrame()) device.frames.add(device.record.dataSize);
    } else if (result == KINECT_ERR_DECOMPRESS) {
        report("device " + device.name() + ": frame " + std::to_string(device.record.frameIndex) +
               " did not decompress and was dropped");
    } else {
        dropDevice(device, describeResult(result));
    }
}

void Mediator::dropDevice(Device& device, const std::string& why) {
    report("device " + device.name() + " dropped: " + why);
    closeSocket(device.socket);
    device.socket = KINECT_INVALID_SOCKET;
    device.forgetFrame();
}

bool Mediator::serveCommand(Render& render) {
    std::uint8_t command = 0;
    if (kinect_parse_render_cmd(&command, render.socket) != KINECT_OK) {
        report("render client left (" + std::to_string(mRenders.size() - 1) + " now)");
        return false;
    }
    switch (command) {
        case KINECT_CMD_FETCH_ALL_DEVICES:
            return sendFrames(render);
        case KINECT_CMD_QUERY_AVAILABLE_DEVICES:
            return sendDeviceList(render);
        case KINECT_CMD_BIND_DEVICE: {
            char sn[KINECT_SN_LENGTH] = {};
            if (kinect_recv_bind_device(sn, render.socket) != KINECT_OK) {
                report("render client dropped: its bind request broke off");
                return false;
            }
            render.bound.insert(rawSN(sn));
            report("render client bound device " + snText(sn));
            return true;
        }
        case KINECT_CMD_UNBIND_DEVICE:
            render.bound.clear();
            report("render client unbound its devices");
            return true;
        default:
            report("render client sent unknown command " + std::to_string(command) + "; ignored");
            return true;
    }
}

// Every online device with a frame, or only those of them that the client
// bound.
bool Mediator::sendFrames(Render& render) {
    std::vector<KinectDeviceFrame> records;
    double bytes = 1;
    for (const auto& [sn, device] : mDevices) {
        if (records.size() == kMaxListed) break;
        if (!device.online() || !device.hasFrame()) continue;
        if (!render.bound.empty() && render.bound.count(sn) == 0) continue;
        records.push_back(device.record);
        bytes += sizeof device.record.frameInfo + device.record.dataSize;
    }
    const auto count = static_cast<std::uint8_t>(records.size());
    if (kinect_send_all_devices_data(render.socket, count, records.data()) != KINECT_OK) {
        report("render client dropped: sending frames failed");
        return false;
    }
    mOut.add(bytes);
    return true;
}

bool Mediator::sendDeviceList(Render& render) {
    std::string sns;
    for (const auto& [sn, device] : mDevices)
        if (device.online() && sns.size() < kMaxListed * KINECT_SN_LENGTH) sns += sn;
    const auto count = static_cast<std::uint8_t>(sns.size() / KINECT_SN_LENGTH);
    if (kinect_send_available_devices(render.socket, count, sns.data()) != KINECT_OK) {
        report("render client dropped: sending the device list failed");
        return false;
    }
    mOut.add(1.0 + sns.size());
    return true;
}

void Mediator::printStatus() {
    std::ostringstream line;
    line << std::fixed << std::setprecision(1);
    double inMegabytes = 0;
    int online = 0;
    std::ostringstream perDevice;
    perDevice << std::fixed << std::setprecision(1);
    for (auto& [sn, device] : mDevices) {
        const RateMeter::Rates rates = device.frames.take();
        if (!device.online()) continue;
        ++online;
        inMegabytes += rates.megabytesPerSecond;
        perDevice << (online == 1 ? " [" : ", ") << device.name() << " " << rates.perSecond
                  << " fps";
    }
    if (online > 0) perDevice << "]";
    const RateMeter::Rates out = mOut.take();
    line << online << " device" << (online == 1 ? "" : "s") << perDevice.str() << ", "
         << mRenders.size() << " render client" << (mRenders.size() == 1 ? "" : "s") << ", in "
         << inMegabytes << " MB/s, out " << out.megabytesPerSecond << " MB/s";
    report(line.str());
}

void Mediator::closeClients() {
    for (auto& [sn, device] : mDevices) closeSocket(device.socket);
    for (Render& render : mRenders) closeSocket(render.socket);
    mDevices.clear();
    mRenders.clear();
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
    KinectSocketHandle listenSocket = KINECT_INVALID_SOCKET;
    const std::int32_t result = kinect_init_mediator(&listenSocket, options.port);
    if (result != KINECT_OK) {
        report("cannot listen on port " + std::to_string(options.port) + ": " +
               describeResult(result));
        kinect_disconnect();
        return 1;
    }
    if (!setSocketTimeouts(listenSocket, options.timeoutMs))
        report("warning: the listening socket refused its time-outs");
    report("listening on port " + std::to_string(localPort(listenSocket)));

    Mediator mediator(listenSocket, options);
    mediator.run();
    mediator.closeClients();
    kinect_disconnect();
    report("stopped");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    return quorlane::tools::runReportingErrors("quorlane-mediator", run, argc, argv);
}
