// Publisher and subscriber roles through quorlane-bench-zmq-proxy: forked
// processes like the pipeline's own roles, sharing send times through shared
// memory on CLOCK_MONOTONIC.
#include "baseline_zmq.h"

#include <lz4.h>
#include <unistd.h>
#include <zmq.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench_support.h"
#include "point_frame.h"  // internal: the library's own decoder
#include "program.h"
#include "quorlane.h"

namespace quorlane::bench {
namespace {

// Measures a ZeroMQ relay by forking publisher and subscriber processes around a separate proxy
// process. The roles are forked first and poll shared memory until the proxy's ports appear, then
// connect and count themselves in. Publishers stamp each frame in sendNs before compressing it,
// and subscribers subtract that stamp after decoding, so latency covers compression, relay,
// decompression and decoding. Deliveries and samples count only while measuring is set, and
// stopClients ends the role loops. runZmq reads the receivers' results after the roles have been
// ended.
constexpr std::uint32_t kSlots = 1 << 14;
constexpr std::size_t kMaxSamples = 1 << 16;

struct ReceiverResult {
    // Goes on counting once latencyNs is full, so it can exceed sampleCount.
    std::atomic<std::int64_t> delivered;
    std::int64_t sampleCount;
    std::int64_t latencyNs[kMaxSamples];
};

// One block used by all role processes, hence fixed arrays inside it and no pointers. A port of 0
// means the proxy has not reported yet.
struct Shared {
    std::atomic<int> xsubPort;
    std::atomic<int> xpubPort;
    std::atomic<int> connected;
    std::atomic<bool> measuring;
    std::atomic<bool> stopClients;
    // A ring per device: frame 16384 reuses the slot of frame 0, about 546 s later at 30 frames/s.
    // A stamp is right only for a frame fewer than kSlots behind the newest.
    std::atomic<std::int64_t> sendNs[kMaxDevices][kSlots];
    std::atomic<std::int64_t> sent[kMaxDevices];
    ReceiverResult receivers[kMaxRenders];
};

// What precedes each LZ4 block, in the message part after the SN.
struct FrameHeader {
    // Leads the subscriber to the frame's slot in sendNs. The struct travels as raw bytes, which
    // works because both ends are forks of one program.
    std::uint32_t frameIndex;
    std::uint32_t rawSize;
};

bool waitForPorts(const Shared& shared) {
    while (shared.xsubPort.load() == 0) {
        if (shared.stopClients.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

std::string endpoint(int port) { return "tcp://127.0.0.1:" + std::to_string(port); }

int publisherRole(Shared& shared, const Run& run, int device) {
    std::vector<BenchFrame> frames;
    // Built before the wait for the ports, so that making scenes costs nothing in the sending
    // loop.
    for (int i = 0; i < kDistinctFrames; ++i) {
        frames.push_back(
            sceneFrame(static_cast<std::uint32_t>(1 + device), static_cast<std::uint32_t>(i)));
    }
    if (!waitForPorts(shared)) return 1;
    void* context = zmq_ctx_new();
    void* publisher = zmq_socket(context, ZMQ_PUB);
    // Without lingering, messages still queued at close are discarded and zmq_ctx_term does not
    // wait for them.
    const int linger = 0;
    zmq_setsockopt(publisher, ZMQ_LINGER, &linger, sizeof linger);
    if (zmq_connect(publisher, endpoint(shared.xsubPort.load()).c_str()) != 0) return 1;
    // zmq_connect returns before the TCP link is up, so this count alone does not show that frames
    // can flow yet.
    shared.connected.fetch_add(1);
    const std::string sn = deviceSn(device);
    std::vector<char> packed(KINECT_FRAME_CAPACITY);
    tools::Pacer pacer(run.deviceFps);
    for (std::uint32_t index = 0; !shared.stopClients.load(); ++index) {
        pacer.waitForNextTick();
        const BenchFrame& frame = frames[index % kDistinctFrames];
        // Stored before the send, so a subscriber that has the frame also finds its stamp.
        shared.sendNs[device][index % kSlots].store(nowNs());
        const int packedSize =
            LZ4_compress_default(reinterpret_cast<const char*>(frame.payload.data()), packed.data(),
                                 static_cast<int>(frame.payload.size()), KINECT_FRAME_CAPACITY);
        const FrameHeader header{index, static_cast<std::uint32_t>(frame.payload.size())};
        if (zmq_send(publisher, sn.data(), sn.size(), ZMQ_SNDMORE) < 0 ||
            zmq_send(publisher, &header, sizeof header, ZMQ_SNDMORE) < 0 ||
            zmq_send(publisher, packed.data(), static_cast<std::size_t>(packedSize), 0) < 0) {
            break;
        }
        // A PUB socket drops messages at its high-water mark instead of blocking, so this counts
        // frames handed to the socket, not frames that arrived.
        shared.sent[device].fetch_add(1);
    }
    zmq_close(publisher);
    zmq_ctx_term(context);
    return 0;
}

// One message of three parts into the three zmq_msg_t; false on a timeout
// or a message of another shape.
bool receiveFrame(void* subscriber, zmq_msg_t (&parts)[3]) {
    for (int part = 0; part < 3; ++part) {
        // Receiving into a part releases what it held before, so the same three parts serve every
        // message.
        if (zmq_msg_recv(&parts[part], subscriber, 0) < 0) return false;
        // Parts 0 and 1 must have a successor and part 2 must not; a two-part message fails here
        // at part 1.
        if ((part < 2) != (zmq_msg_more(&parts[part]) != 0)) return false;
    }
    // Lets recordFrame copy a whole FrameHeader without reading past the part.
    return zmq_msg_size(&parts[1]) == sizeof(FrameHeader);
}

// Decompresses and decodes every frame, also outside the window, so the receiver's work does not
// change when measuring starts. Frames that do not decompress or measure are dropped uncounted.
void recordFrame(Shared& shared, ReceiverResult& result, const zmq_msg_t (&parts)[3],
                 std::vector<std::uint8_t>& frame, std::vector<float>& vertices) {
    FrameHeader header{};
    std::memcpy(&header, zmq_msg_data(const_cast<zmq_msg_t*>(&parts[1])), sizeof header);
    const int size = LZ4_decompress_safe(
        static_cast<const char*>(zmq_msg_data(const_cast<zmq_msg_t*>(&parts[2]))),
        reinterpret_cast<char*>(frame.data()),
        static_cast<int>(zmq_msg_size(const_cast<zmq_msg_t*>(&parts[2]))),
        static_cast<int>(frame.size()));
    std::uint32_t headNum = 0, bodyNum = 0;
    if (size <= 0 ||
        !point_frame::measure(frame.data(), static_cast<std::uint32_t>(size), &headNum, &bodyNum)) {
        return;
    }
    point_frame::decodeFrame(vertices.data(), frame.data(), headNum, bodyNum);
    const std::int64_t decodedAt = nowNs();
    // Message data has no terminating zero, which strtoll needs, hence the copy.
    const std::string sn(static_cast<const char*>(zmq_msg_data(const_cast<zmq_msg_t*>(&parts[0]))),
                         zmq_msg_size(const_cast<zmq_msg_t*>(&parts[0])));
    // Undoes deviceSn: "100000000003" gives device 3. Text that is no number gives a negative
    // value and is dropped below.
    const long long device = std::strtoll(sn.c_str(), nullptr, 10) - 100000000000LL;
    // Tested after decoding, so a frame sent before the window but decoded inside it counts.
    if (device < 0 || device >= kMaxDevices || !shared.measuring.load()) return;
    result.delivered.fetch_add(1);
    // At 480 frames/s (16 devices at 30) the 65536 samples last about 136 s; later frames only
    // raise delivered.
    if (result.sampleCount < static_cast<std::int64_t>(kMaxSamples)) {
        result.latencyNs[result.sampleCount++] =
            decodedAt - shared.sendNs[device][header.frameIndex % kSlots].load();
    }
}

int subscriberRole(Shared& shared, int receiver) {
    if (!waitForPorts(shared)) return 1;
    void* context = zmq_ctx_new();
    void* subscriber = zmq_socket(context, ZMQ_SUB);
    const int timeoutMs = 100;  // to see the stop flag
    const int linger = 0;
    zmq_setsockopt(subscriber, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(subscriber, ZMQ_RCVTIMEO, &timeoutMs, sizeof timeoutMs);
    zmq_setsockopt(subscriber, ZMQ_SUBSCRIBE, "", 0);
    if (zmq_connect(subscriber, endpoint(shared.xpubPort.load()).c_str()) != 0) return 1;
    shared.connected.fetch_add(1);
    std::vector<std::uint8_t> frame(KINECT_FRAME_CAPACITY);
    // Six floats for each point of the largest frame, allocated once for all frames.
    std::vector<float> vertices(6 * std::size_t{KINECT_MAX_FRAME_POINTS});
    zmq_msg_t parts[3];
    for (zmq_msg_t& part : parts) zmq_msg_init(&part);
    while (!shared.stopClients.load()) {
        if (receiveFrame(subscriber, parts))
            recordFrame(shared, shared.receivers[receiver], parts, frame, vertices);
    }
    for (zmq_msg_t& part : parts) zmq_msg_close(&part);
    // The socket must be closed first, since zmq_ctx_term blocks while the context has open
    // sockets.
    zmq_close(subscriber);
    zmq_ctx_term(context);
    return 0;
}

pid_t forkRole(const std::function<int()>& role) {
    std::cout.flush();
    const pid_t pid = fork();
    // _exit keeps the child from returning into runZmq, where its copy of the Children object
    // would be destroyed as well.
    if (pid == 0) _exit(role());
    return pid;
}

// quorlane-bench-zmq-proxy as a child; its ports come from its first line.
class ProxyProgram {
public:
    ProxyProgram() {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        mPid = startProgram({QUORLANE_ZMQ_PROXY_PROGRAM}, fds[1]);
        // Added at once, so that a throw further down still ends the proxy through the destructor
        // of mChildren.
        mChildren.add(mPid);
        // With the parent's write end closed, fgets sees end of file if the proxy exits without
        // reporting, instead of waiting forever.
        close(fds[1]);
        std::FILE* err = fdopen(fds[0], "r");
        char line[128] = {};
        const bool read = std::fgets(line, sizeof line, err) != nullptr &&
                          std::sscanf(line, "xsub port %d xpub port %d", &mXsub, &mXpub) == 2;
        std::fclose(err);
        if (!read) throw std::runtime_error("quorlane-bench-zmq-proxy did not report its ports");
    }
    ProxyProgram(const ProxyProgram&) = delete;
    ProxyProgram& operator=(const ProxyProgram&) = delete;

    pid_t pid() const { return mPid; }
    int xsubPort() const { return mXsub; }
    int xpubPort() const { return mXpub; }

private:
    Children mChildren;  // ends the proxy by SIGTERM when this goes
    pid_t mPid = -1;
    int mXsub = 0;
    int mXpub = 0;
};

}  // namespace

ZmqOutcome runZmq(const Run& run) {
    const SharedObject<Shared> shared("the roles' memory");
    // Declared after shared and so destroyed before it: on an exception the roles are stopped
    // while their memory still exists.
    Children roles(&shared->stopClients);
    for (int d = 0; d < run.devices; ++d)
        roles.add(forkRole([&, d] { return publisherRole(*shared, run, d); }));
    std::vector<pid_t> receiverPids;
    for (int r = 0; r < run.renders; ++r) {
        receiverPids.push_back(forkRole([&, r] { return subscriberRole(*shared, r); }));
        roles.add(receiverPids.back());
    }
    ZmqOutcome outcome{};
    {
        const ProxyProgram proxy;
        // Stored before xsubPort, the only port waitForPorts watches, so a role that sees that one
        // nonzero can read both.
        shared->xpubPort.store(proxy.xpubPort());
        shared->xsubPort.store(proxy.xsubPort());
        waitForConnections(shared->connected, run.devices + run.renders,
                           "the ZeroMQ roles did not all connect");
        sleepSeconds(run.warmupSeconds);  // also lets the subscriptions reach the publishers
        const Window window =
            measureWindow(run, proxy.pid(), receiverPids, shared->measuring, shared->sent);
        outcome.windowSeconds = window.seconds;
        outcome.proxyCpuPerSecond = window.serverCpuPerSecond;
        outcome.receiversCpuPerSecond = window.receiversCpuPerSecond;
        outcome.proxyPssMiB = window.serverPssMiB;
        outcome.sent = window.sentInAll();
        // Ends the roles while the proxy still runs; the proxy goes at the end of this block.
        roles.end();
    }
    for (int r = 0; r < run.renders; ++r) {
        const ReceiverResult& result = shared->receivers[r];
        // Each receiver takes every device's frames, so with 2 renders 100 sent frames can give
        // 200 delivered.
        outcome.delivered += result.delivered.load();
        outcome.latencies.insert(outcome.latencies.end(), result.latencyNs,
                                 result.latencyNs + result.sampleCount);
    }
    // percentileMs picks by position and needs ascending order across all receivers.
    std::sort(outcome.latencies.begin(), outcome.latencies.end());
    return outcome;
}

}  // namespace quorlane::bench
