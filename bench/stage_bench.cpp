// Each stage of a frame's road, measured beside the bare work it cannot do
// without on the same machine in the same run: decoding beside a plain copy
// and the plain loop, upload beside one LZ4 compression, receipt beside
// memset + copy + LZ4 decompression, fetch beside receive + decode; the
// receipt as sent beside the plain one, the reused payload buffer beside one
// allocated per frame, and the receipt's log lines. Prints Google
// Benchmark's table, then each figure with its bound and ratio.
#include <benchmark/benchmark.h>
#include <lz4.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "fetched_frames.h"
#include "kinect_socket.h"
#include "operations.h"
#include "point_decode.h"
#include "point_frame.h"
#include "reusable_buffer.h"
#include "wire.h"

namespace quorlane::bench {
namespace {

using wire::kFrameCapacity;
using wire::point_frame::kFloatsPerVertex;

// Runs benchmarks named stage/key/variant and pairs each library measurement with its bound by
// rebuilding those names. main fills gFrames first; registerAll and figuresOf both walk it, so it
// must not change in between. The socket stages run over loopback, with Drain, Feed or Mediator
// playing the far end on its own thread. Those helpers join in their destructors, so a benchmark
// has to close its own end before the helper goes, or the join never returns. CollectingReporter
// keeps the best time per name, from which addTimeFigure and figuresOf derive the ratios.
std::vector<BenchFrame> gFrames;

// Decodes a whole payload as the fetch does: both runs, into dst.
void decodePayload(point_decode::DecodeFunction decode, float* dst, const std::uint8_t* payload,
                   std::uint32_t size) {
    std::uint32_t headNum = 0;
    std::uint32_t bodyNum = 0;
    point_frame::measure(payload, size, &headNum, &bodyNum);
    decode(dst, payload + wire::point_frame::kHeadPoints, headNum);
    // The body's records start after the head's records and one more run header. headNum is
    // widened before it is multiplied, so the offset is not computed in 32 bits. In dst the body's
    // floats follow directly on the head's, without any header between them.
    const std::size_t bodyAt = wire::point_frame::kHeadPoints +
                               wire::point_frame::kRecordSize * std::size_t{headNum} +
                               wire::point_frame::kRunHeader;
    decode(dst + kFloatsPerVertex * std::size_t{headNum}, payload + bodyAt, bodyNum);
}

// Gives decodeRun the signature of a DecodeFunction, so that benchDecode can time the library's
// entry point and the single decoders through the same loop.
void decodeWithLibrary(float* dst, const std::uint8_t* records, std::uint32_t count) {
    point_frame::decodeRun(dst, count, records, 0);
}

std::size_t decodedFloats(const BenchFrame& frame) {
    return kFloatsPerVertex * std::size_t{frame.points()};
}

void benchDecode(benchmark::State& state, const BenchFrame& frame,
                 point_decode::DecodeFunction decode) {
    // Allocated and zeroed before the timed loop, so that neither the allocation nor the first
    // touch of its pages counts as decoding.
    std::vector<float> out(decodedFloats(frame));
    const auto size = static_cast<std::uint32_t>(frame.payload.size());
    for (auto _ : state) {
        decodePayload(decode, out.data(), frame.payload.data(), size);
        // Nothing reads out afterwards. DoNotOptimize lets its address escape and ClobberMemory
        // then counts as a read of all memory, so the compiler has to carry out the writes in
        // every iteration.
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frame.points());
}

// The bandwidth bound: the payload's bytes copied in, the decoded bytes out.
void benchCopyBound(benchmark::State& state, const BenchFrame& frame) {
    std::vector<std::uint8_t> in(frame.payload.size());
    std::vector<float> decoded(decodedFloats(frame), 1.0f);
    std::vector<float> out(decoded.size());
    for (auto _ : state) {
        std::memcpy(in.data(), frame.payload.data(), in.size());
        std::memcpy(out.data(), decoded.data(), sizeof(float) * out.size());
        benchmark::DoNotOptimize(in.data());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * frame.points());
}

// Reads and drops everything that arrives on fd until the peer closes.
class Drain {
public:
    explicit Drain(int fd)
        : mFd(fd), mThread([this] {
              std::vector<std::uint8_t> sink(4 << 20);
              while (::recv(mFd, sink.data(), sink.size(), 0) > 0) {
              }
          }) {}
    ~Drain() {
        // Join before closing: the thread uses the descriptor until recv returns, and a number
        // closed early could be given to another socket meanwhile.
        mThread.join();
        closeFd(mFd);
    }

private:
    int mFd;
    std::thread mThread;
};

void benchUpload(benchmark::State& state, const BenchFrame& frame) {
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    auto device = std::make_unique<KinectSocket>("127.0.0.1", port);
    Drain drain(acceptClient(listenFd));
    std::uint32_t frameIndex = 0;
    for (auto _ : state) {
        if (protocol::sendKinectFrameData(*device, frame.payload.data(),
                                          static_cast<std::uint32_t>(frame.payload.size()),
                                          frameIndex++, wire::kCompressLz4) != KINECT_OK) {
            state.SkipWithError("sendKinectFrameData failed");
            break;
        }
    }
    device.reset();  // closes the connection, which ends the drain
    closeFd(listenFd);
}

void benchCompressBound(benchmark::State& state, const BenchFrame& frame) {
    // One buffer serves all iterations. kFrameCapacity caps the output as it does in uploadOf, so
    // a frame that LZ4 cannot fit is timed up to the point where it gives up.
    PageOffsetBuffer out(kFrameCapacity);
    for (auto _ : state) {
        int size = LZ4_compress_default(reinterpret_cast<const char*>(frame.payload.data()),
                                        reinterpret_cast<char*>(out.data()),
                                        static_cast<int>(frame.payload.size()),
                                        static_cast<int>(kFrameCapacity));
        benchmark::DoNotOptimize(size);
    }
}

// What a device puts on the wire for a frame: the header and the LZ4 block,
// or the frame itself when LZ4 cannot fit it into the capacity.
struct Upload {
    std::vector<std::uint8_t> bytes;
    bool compressed;
};

Upload uploadOf(const BenchFrame& frame) {
    namespace header = wire::frame_header;
    std::vector<std::uint8_t> block(kFrameCapacity);
    int size = LZ4_compress_default(
        reinterpret_cast<const char*>(frame.payload.data()), reinterpret_cast<char*>(block.data()),
        static_cast<int>(frame.payload.size()), static_cast<int>(kFrameCapacity));
    // LZ4_compress_default returns 0 when the block would exceed the capacity; the payload then
    // goes out unchanged under kCompressNone.
    const bool compressed = size > 0;
    const std::uint8_t* body = compressed ? block.data() : frame.payload.data();
    const std::size_t bodySize = compressed ? static_cast<std::size_t>(size) : frame.payload.size();
    Upload upload{std::vector<std::uint8_t>(header::kSize + bodySize), compressed};
    std::uint8_t* bytes = upload.bytes.data();
    // Fills the whole header with the sync value. Only the method and the size are overwritten
    // below; the remaining bytes keep it.
    std::memset(bytes, header::kSync, header::kSize);
    bytes[header::kCompressMethod] = compressed ? wire::kCompressLz4 : wire::kCompressNone;
    wire::writeU32(bytes + header::kDataSize, static_cast<std::uint32_t>(bodySize));
    std::memcpy(bytes + header::kSize, body, bodySize);
    return upload;
}

// Sends the same bytes again and again on fd until the peer closes.
class Feed {
public:
    // The thread works on the caller's vector, not on a copy, so bytes has to outlive the Feed.
    Feed(int fd, const std::vector<std::uint8_t>& bytes)
        : mFd(fd), mThread([this, &bytes] {
              while (sendAll(mFd, bytes.data(), bytes.size())) {
              }
          }) {}
    // Returns only once sendAll has failed. A send blocked on a full socket is not released until
    // the reading end is closed, so that has to happen first.
    ~Feed() {
        mThread.join();
        closeFd(mFd);
    }

private:
    int mFd;
    std::thread mThread;
};

// A connected loopback pair: first the end that the benchmark reads.
std::pair<int, int> loopbackPair() {
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    // The connection completes against the listen queue before accept is called, so one thread can
    // build both ends. Closing the listener afterwards leaves the accepted connection untouched.
    const int near = connectLoopback(port);
    const int far = acceptClient(listenFd);
    closeFd(listenFd);
    return {near, far};
}

// Receives the frame's upload from a loopback feed again and again into a
// mediator's frame record, with receive(mediator, record, fd) (what: its name).
template <typename Receive>
void benchReceiptBy(benchmark::State& state, const BenchFrame& frame, const char* what,
                    Receive receive) {
    const Upload upload = uploadOf(frame);
    KinectSocket mediator(nullptr, 0);
    std::vector<std::uint8_t> frameBuffer(kFrameCapacity);
    KinectDeviceFrame record{};
    record.dataType = 1;
    std::memcpy(record.deviceSN, "000000000001", wire::kSnLength);
    record.frameBuffer = frameBuffer.data();
    auto [near, far] = loopbackPair();
    {
        Feed feed(far, upload.bytes);
        for (auto _ : state) {
            if (receive(mediator, &record, near) != KINECT_OK) {
                state.SkipWithError(what);
                break;
            }
        }
        closeFd(near);  // ends the feed
    }
}

void benchReceipt(benchmark::State& state, const BenchFrame& frame) {
    benchReceiptBy(state, frame, "recvKinectFrameData failed", protocol::recvKinectFrameData);
}

void benchReceiptBound(benchmark::State& state, const BenchFrame& frame) {
    const Upload upload = uploadOf(frame);
    const std::size_t payloadSize = upload.bytes.size() - wire::frame_header::kSize;
    const std::uint8_t* payload = upload.bytes.data() + wire::frame_header::kSize;
    std::vector<std::uint8_t> frameBuffer(kFrameCapacity);
    std::vector<std::uint8_t> received(payloadSize);
    for (auto _ : state) {
        // Clears the full capacity, not just the payload's size, so this part costs the same for
        // small and large frames.
        std::memset(frameBuffer.data(), 0, frameBuffer.size());
        std::memcpy(received.data(), payload, payloadSize);
        if (upload.compressed) {
            int size = LZ4_decompress_safe(reinterpret_cast<const char*>(received.data()),
                                           reinterpret_cast<char*>(frameBuffer.data()),
                                           static_cast<int>(payloadSize),
                                           static_cast<int>(kFrameCapacity));
            benchmark::DoNotOptimize(size);
        } else {
            std::memcpy(frameBuffer.data(), received.data(), payloadSize);
        }
        benchmark::ClobberMemory();
    }
}

// The receipt of a frame kept as the device uploaded it, for clients that
// take frames as sent: no clear, no copy, no inflation, no log line.
void benchReceiptAsSent(benchmark::State& state, const BenchFrame& frame) {
    std::uint8_t method = 0;
    benchReceiptBy(state, frame, "recvKinectFrameDataAsSent failed",
                   [&method](KinectSocket& mediator, KinectDeviceFrame* record, auto fd) {
                       return protocol::recvKinectFrameDataAsSent(mediator, record, fd, &method);
                   });
}

// The receive buffer of an upload: allocated for each frame (as the receipt
// did before), or one kept from frame to frame; the payload written into it
// either way.
void benchPayloadRoom(benchmark::State& state, const BenchFrame& frame, bool fresh) {
    const Upload upload = uploadOf(frame);
    const std::size_t payloadSize = upload.bytes.size() - wire::frame_header::kSize;
    const std::uint8_t* payload = upload.bytes.data() + wire::frame_header::kSize;
    ReusableBuffer kept;
    for (auto _ : state) {
        if (fresh) {
            std::unique_ptr<std::uint8_t[]> room(new std::uint8_t[payloadSize]);
            std::memcpy(room.get(), payload, payloadSize);
            benchmark::DoNotOptimize(room.get());
        } else {
            std::uint8_t* room = kept.room(payloadSize);
            std::memcpy(room, payload, payloadSize);
            benchmark::DoNotOptimize(room);
        }
        benchmark::ClobberMemory();
    }
}

// The lines a plain receipt of an LZ4 frame composes, written to a log that
// goes nowhere: what the receipt as sent saves per frame.
void benchReceiptLog(benchmark::State& state) {
    KinectSocket mediator(nullptr, 0);
    const std::int64_t start = platform::steadyNanoseconds();
    std::uint32_t frameIndex = 0;
    for (auto _ : state) {
        ++frameIndex;
        mediator.log() << "KinectSocket::recvKinectFrameData start\n";
        mediator.flushLog();
        mediator.log() << "KinectSocket::recvKinectFrameData compressMethod=" << 1
                       << ", dataSize=" << 912345 << ", frameIndex=" << frameIndex << "\n";
        mediator.flushLog();
        mediator.log() << "NelgraveKinectSocket::decompressData compressedDataSize=" << 912345
                       << ", decompressedDataSize=" << 1800016 << ", used "
                       << elapsedMilliseconds(start) << ", ms\n";
        mediator.flushLog();
        mediator.log() << "KinectSocket::recvKinectFrameData frameIndex=" << frameIndex
                       << ", outDataSize=" << 1800016 << ", headNum=" << 150000
                       << ", bodyNum=" << 50000 << ", bodyParam=" << 1.25f << "\n";
        mediator.flushLog();
        mediator.log() << "KinectSocket::recvKinectFrameData done frameIndex=" << frameIndex
                       << ", outDataSize=" << 1800016 << ", used " << elapsedMilliseconds(start)
                       << " ms\n\n";
        mediator.flushLog();
    }
}

// The mediator's reply to command 1 for deviceNum scene frames, one per
// device, each with its own seed.
std::vector<std::uint8_t> allDevicesReply(int deviceNum) {
    std::vector<std::uint8_t> reply{static_cast<std::uint8_t>(deviceNum)};
    for (int i = 0; i < deviceNum; ++i) {
        const BenchFrame frame = sceneFrame(static_cast<std::uint32_t>(10 + i), 0);
        std::uint8_t info[wire::frame_info::kSize] = {};
        info[wire::frame_info::kDataType] = 1;
        // Counting up from a twelve-digit number gives every serial the same width without
        // padding: i = 3 becomes 100000000003.
        const std::string sn = std::to_string(100000000000LL + i);
        std::memcpy(info + wire::frame_info::kDeviceSn, sn.data(), wire::kSnLength);
        wire::writeU32(info + wire::frame_info::kDataSize,
                       static_cast<std::uint32_t>(frame.payload.size()));
        reply.insert(reply.end(), info, info + sizeof info);
        reply.insert(reply.end(), frame.payload.begin(), frame.payload.end());
    }
    return reply;
}

// Answers every command byte that arrives on fd with reply, until the peer
// closes.
class Mediator {
public:
    Mediator(int fd, const std::vector<std::uint8_t>& reply)
        : mFd(fd), mThread([this, &reply] {
              std::uint8_t command = 0;
              // The command's value is not looked at: any one byte sets off one full reply.
              // recvAll fails once the peer has closed, and that ends the thread.
              while (recvAll(mFd, &command, 1) && sendAll(mFd, reply.data(), reply.size())) {
              }
          }) {}
    ~Mediator() {
        mThread.join();
        closeFd(mFd);
    }

private:
    int mFd;
    std::thread mThread;
};

// Room for KINECT_MAX_FRAME_POINTS points. The fetch benchmarks reuse one such buffer for each
// device, so a later device overwrites an earlier one.
constexpr std::size_t kMostFloats = kFloatsPerVertex * std::size_t{KINECT_MAX_FRAME_POINTS};

// Replies are built once per device count: the benchmark functions run
// several times while Google Benchmark settles the iteration count.
const std::vector<std::uint8_t>& cachedReply(int deviceNum) {
    // References into a std::map survive later insertions, so a reply already handed out stays
    // valid when another device count is added.
    static std::map<int, std::vector<std::uint8_t>> replies;
    auto it = replies.find(deviceNum);
    if (it == replies.end()) it = replies.emplace(deviceNum, allDevicesReply(deviceNum)).first;
    return it->second;
}

void benchFetch(benchmark::State& state, int deviceNum) {
    const std::vector<std::uint8_t>& reply = cachedReply(deviceNum);
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    auto render = std::make_unique<KinectSocket>("127.0.0.1", port);
    protocol::FetchedFrames fetchedFrames;
    std::vector<float> vertices(kMostFloats);
    {
        Mediator mediator(acceptClient(listenFd), reply);
        char sn[wire::kSnLength];
        std::uint8_t dataType = 0;
        std::uint32_t frameIndex = 0, vertexNum = 0, secondaryNum = 0, trianglesNum = 0;
        for (auto _ : state) {
            std::uint8_t fetched = 0;
            bool ok =
                fetchedFrames.fetchAllDevicesAllocated(*render, &fetched, false) == KINECT_OK &&
                fetched == deviceNum;
            for (int i = 0; ok && i < deviceNum; ++i) {
                ok = fetchedFrames.fetchOneDeviceAllocated(
                         *render, sn, &dataType, &frameIndex, &vertexNum, vertices.data(),
                         &secondaryNum, &trianglesNum, nullptr, i) == KINECT_OK;
            }
            if (!ok) {
                state.SkipWithError("fetch failed");
                break;
            }
        }
        render.reset();  // closes the connection, which ends the mediator
    }
    closeFd(listenFd);
}

void benchFetchBound(benchmark::State& state, int deviceNum) {
    const std::vector<std::uint8_t>& reply = cachedReply(deviceNum);
    auto [near, far] = loopbackPair();
    std::vector<std::uint8_t> payload(kFrameCapacity);
    std::vector<float> vertices(kMostFloats);
    // Looked up once, ahead of the loop, so the bound pays for decoding but not for choosing a
    // decoder.
    const point_decode::DecodeFunction decode = point_decode::fastestDecoder();
    {
        Mediator mediator(far, reply);
        for (auto _ : state) {
            // count serves twice: its 1 goes out as the fetch command, then the reply's first
            // byte, the device count, replaces it.
            std::uint8_t count = 1;
            bool ok = sendAll(near, &count, 1) && recvAll(near, &count, 1);
            for (int i = 0; ok && i < count; ++i) {
                std::uint8_t info[wire::frame_info::kSize];
                ok = recvAll(near, info, sizeof info);
                const std::uint32_t size = wire::readU32(info + wire::frame_info::kDataSize);
                ok = ok && recvAll(near, payload.data(), size);
                if (ok) decodePayload(decode, vertices.data(), payload.data(), size);
            }
            benchmark::DoNotOptimize(vertices.data());
            if (!ok) {
                state.SkipWithError("bare fetch failed");
                break;
            }
        }
        closeFd(near);
    }
}

// Keeps the console table and remembers the fastest real time per iteration
// of every benchmark, in seconds.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Only plain, successful runs count: means and medians over repetitions are left out,
            // and a run without iterations would divide by zero.
            if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0)
                continue;
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            std::string name = run.run_name.str();
            const std::string suffix = "/real_time";
            // UseRealTime makes the benchmark library append this suffix. Cutting it off turns
            // upload/scene/library/real_time into upload/scene/library, the form that figuresOf
            // looks up.
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                name.resize(name.size() - suffix.size());
            }
            // With repetitions a name comes up more than once; runs of 12, 10 and 11 ms leave 10
            // ms.
            auto [it, fresh] = mSeconds.emplace(name, seconds);
            if (!fresh) it->second = std::min(it->second, seconds);
        }
    }
    bool has(const std::string& name) const { return mSeconds.count(name) != 0; }
    double seconds(const std::string& name) const { return mSeconds.at(name); }

private:
    std::map<std::string, double> mSeconds;
};

void registerAll() {
    for (const BenchFrame& frame : gFrames) {
        const std::string at = "/" + frame.name;
        benchmark::RegisterBenchmark(("decode" + at + "/decodeRun").c_str(), benchDecode, frame,
                                     decodeWithLibrary)
            ->UseRealTime();
        for (const point_decode::Decoder& decoder : point_decode::supportedDecoders()) {
            benchmark::RegisterBenchmark(("decode" + at + "/" + decoder.name).c_str(), benchDecode,
                                         frame, decoder.decode)
                ->UseRealTime();
        }
        benchmark::RegisterBenchmark(("decode" + at + "/bound-copy").c_str(), benchCopyBound, frame)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("upload" + at + "/library").c_str(), benchUpload, frame)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("upload" + at + "/bound-lz4").c_str(), benchCompressBound,
                                     frame)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("receipt" + at + "/library").c_str(), benchReceipt, frame)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("receipt" + at + "/bound").c_str(), benchReceiptBound, frame)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("receipt-as-sent" + at + "/library").c_str(),
                                     benchReceiptAsSent, frame)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("payload-room" + at + "/library").c_str(), benchPayloadRoom,
                                     frame, false)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("payload-room" + at + "/fresh").c_str(), benchPayloadRoom,
                                     frame, true)
            ->UseRealTime();
    }
    benchmark::RegisterBenchmark("receipt-log/lines/library", benchReceiptLog)->UseRealTime();
    for (int devices : {1, 4, 16}) {
        const std::string at = "/" + std::to_string(devices);
        benchmark::RegisterBenchmark(("fetch" + at + "/library").c_str(), benchFetch, devices)
            ->UseRealTime();
        benchmark::RegisterBenchmark(("fetch" + at + "/bound").c_str(), benchFetchBound, devices)
            ->UseRealTime();
    }
}

// Time-based figure: the stage's time beside its bound's, ratio = time / bound.
void addTimeFigure(std::vector<Figure>& figures, const CollectingReporter& results,
                   const std::string& stage, const std::string& key, const std::string& what,
                   const std::string& boundName, double perItems, const std::string& target) {
    const std::string name = stage + "/" + key;
    // A benchmark that was filtered out or failed has no entry, and a ratio needs both sides, so
    // the row is left out.
    if (!results.has(name + "/library") || !results.has(name + "/" + boundName)) return;
    // Seconds per iteration become milliseconds per item. For fetch with 4 devices, 0.020 s
    // against a bound of 0.016 s gives 5 ms and 4 ms, a ratio of 1.25.
    const double value = results.seconds(name + "/library") * 1e3 / perItems;
    const double bound = results.seconds(name + "/" + boundName) * 1e3 / perItems;
    figures.push_back({stage, what, value, "ms", bound, boundName, value / bound, target});
}

std::vector<Figure> figuresOf(const CollectingReporter& results) {
    std::vector<Figure> figures;
    for (const BenchFrame& frame : gFrames) {
        const std::string at = "decode/" + frame.name + "/";
        const double megapoints = frame.points() / 1e6;
        auto rate = [&](const std::string& path) {
            return megapoints / results.seconds(at + path);
        };
        if (!results.has(at + "decodeRun") || !results.has(at + "bound-copy")) continue;
        figures.push_back({"decode", frame.name + " decodeRun", rate("decodeRun"), "Mpts/s",
                           rate("bound-copy"), "copy in + out",
                           rate("bound-copy") / rate("decodeRun"), ""});
        for (const point_decode::Decoder& decoder : point_decode::supportedDecoders()) {
            if (!results.has(at + decoder.name)) continue;
            const bool dispatched = decoder.decode == point_decode::fastestDecoder();
            figures.push_back({"decode", frame.name + " " + decoder.name + " vs scalar",
                               rate(decoder.name), "Mpts/s", rate("scalar"), "plain scalar loop",
                               rate(decoder.name) / rate("scalar"), dispatched ? ">= 4.00" : ""});
        }
    }
    // The targets hold for the scene frame; noise frames hardly compress, so
    // their sockets carry more bytes than the bound's work touches.
    for (const BenchFrame& frame : gFrames) {
        addTimeFigure(figures, results, "upload", frame.name, frame.name + " per frame",
                      "bound-lz4", 1, frame.name == "scene" ? "<= 1.10" : "");
    }
    for (const BenchFrame& frame : gFrames) {
        addTimeFigure(figures, results, "receipt", frame.name, frame.name + " per frame", "bound",
                      1, frame.name == "scene" ? "<= 1.20" : "");
    }
    // The receipt as sent beside the plain one of the same upload.
    for (const BenchFrame& frame : gFrames) {
        const std::string asSent = "receipt-as-sent/" + frame.name + "/library";
        const std::string plain = "receipt/" + frame.name + "/library";
        if (!results.has(asSent) || !results.has(plain)) continue;
        const double value = results.seconds(asSent) * 1e3;
        const double bound = results.seconds(plain) * 1e3;
        figures.push_back({"receipt-as-sent", frame.name + " per frame", value, "ms", bound,
                           "plain receipt", value / bound, ""});
    }
    // The reused buffer against one allocated per frame: ratio below 1 is
    // the share of the fresh buffer's time that the reuse keeps.
    for (const BenchFrame& frame : gFrames) {
        addTimeFigure(figures, results, "payload-room", frame.name,
                      frame.name + " reused vs allocated per frame", "fresh", 1, "");
    }
    // The lines that a receipt as sent no longer composes, as a share of a
    // plain receipt of the scene frame.
    if (results.has("receipt-log/lines/library") && results.has("receipt/scene/library")) {
        const double lines = results.seconds("receipt-log/lines/library") * 1e3;
        const double receipt = results.seconds("receipt/scene/library") * 1e3;
        figures.push_back({"receipt-log", "5 lines of a plain receipt", lines, "ms", receipt,
                           "plain scene receipt", lines / receipt, ""});
    }
    for (int devices : {1, 4, 16}) {
        addTimeFigure(figures, results, "fetch", std::to_string(devices),
                      std::to_string(devices) + " devices, per device frame", "bound", devices,
                      "<= 1.30");
    }
    return figures;
}

}  // namespace
}  // namespace quorlane::bench

int main(int argc, char** argv) {
    using namespace quorlane::bench;
    SilencedLog log;
    benchmark::Initialize(&argc, argv);
    // Has to come before registerAll, which would otherwise register only the fetch benchmarks,
    // since those build their own frames.
    gFrames = benchFrames();
    registerAll();
    CollectingReporter reporter;
    reporter.SetOutputStream(&log.real());
    reporter.SetErrorStream(&std::cerr);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::vector<Figure> figures = figuresOf(reporter);
    log.real() << "\nFigures (bounds measured in the same run; ratio = time / bound, or speed-up"
                  " for the decoders vs scalar):\n";
    printFigureHeader(log.real());
    for (const Figure& figure : figures) printFigure(log.real(), figure);
    benchmark::Shutdown();
    return 0;
}
