// Device -> mediator -> render over loopback, the mediator always being the
// quorlane-mediator program, with every library log silenced.
//   quorlane-bench-pipeline e2e    1, 2, 4 and 8 devices LZ4 and 1 raw, each
//                                  with a render role of its own, sending and
//                                  fetching as fast as they can: frames/s per
//                                  device beside the device's compression and
//                                  send, and the latency from
//                                  kinect_send_frame_data to the frame decoded
//   quorlane-bench-pipeline scale  16 x 4 and 4 x 2 at 30 fps: the mediator's
//                                  CPU beside its floor and the frames
//                                  delivered beside those the renders could
//                                  have got, with the host programs; then the
//                                  same load with this program's roles, for
//                                  latency
//   quorlane-bench-pipeline table  mediator CPU and frames delivered for {1,
//                                  4, 16} devices x {1, 2, 4, 8} renders
//   quorlane-bench-pipeline hold [MS...]  renders fetching as fast as they
//                                  can from one 30 fps device, without the
//                                  mediator's hold and with each MS (default:
//                                  its default)
//   quorlane-bench-pipeline shed   16 devices, 64 quorlane-render: the devices'
//                                  rate when the renders ask for too much
// The roles are this program's own devices and renders, forked processes
// that call only the public API and share send times through shared memory,
// indexed by frame index, on CLOCK_MONOTONIC, which is system-wide. The
// programs' paths come from the build.
#include <fcntl.h>
#include <lz4.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "point_frame.h"  // internal: the library's own decoder, for the in-process bound
#include "quorlane.h"

extern char** environ;

namespace quorlane::bench {
namespace {

constexpr int kMaxDevices = 16;
constexpr int kMaxRenders = 8;
constexpr std::uint32_t kSlots = 1 << 14;  // send times kept per device
constexpr std::size_t kMaxSamples = 1 << 16;
constexpr int kDistinctFrames = 8;  // scene frames a device role cycles through

std::int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

struct RenderResult {
    std::atomic<std::int64_t> delivered;  // new frames seen inside the window
    std::atomic<std::int64_t> fetches;
    std::int64_t sampleCount;
    std::int64_t latencyNs[kMaxSamples];
};

// Lives in memory shared by every role process.
struct Shared {
    std::atomic<int> port;
    std::atomic<int> connected;     // roles whose connection is up
    std::atomic<bool> measuring;    // inside the measured window
    std::atomic<bool> stopClients;  // devices and renders end
    std::atomic<std::int64_t> sendNs[kMaxDevices][kSlots];
    std::atomic<std::int64_t> sent[kMaxDevices];
    RenderResult renders[kMaxRenders];
};

struct Run {
    int devices;
    int renders;
    bool compress;
    double deviceFps;  // 0: as fast as possible
    double renderFps;
    double seconds;
    double warmupSeconds;
    bool bindOwnDevice = false;  // render role r binds device r only
    int holdMs = -1;             // the mediator's --hold-ms; -1: its default
    int renderPrograms = 0;      // quorlane-render processes beside the render roles
    int deviceNice = 0;          // the device roles' nice value
};

std::string deviceSn(int device) { return std::to_string(100000000000LL + device); }

// Sleeps until the next tick of a fixed rate; no sleep for rate 0.
class Pacer {
public:
    explicit Pacer(double fps) : mPeriod(fps > 0 ? static_cast<std::int64_t>(1e9 / fps) : 0) {}
    void wait() {
        if (mPeriod == 0) return;
        mNext = mNext == 0 ? nowNs() + mPeriod : mNext + mPeriod;
        const std::int64_t left = mNext - nowNs();
        if (left > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(left));
    }

private:
    std::int64_t mPeriod;
    std::int64_t mNext = 0;
};

// false when the run ends before the mediator is up.
bool waitForPort(const Shared& shared) {
    while (shared.port.load() == 0) {
        if (shared.stopClients.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

int deviceRole(Shared& shared, const Run& run, int device) {
    // Raising the priority needs the right to; without it the role keeps its own.
    if (run.deviceNice != 0) (void)setpriority(PRIO_PROCESS, 0, run.deviceNice);
    std::vector<BenchFrame> frames;
    for (int i = 0; i < kDistinctFrames; ++i) {
        frames.push_back(
            sceneFrame(static_cast<std::uint32_t>(1 + device), static_cast<std::uint32_t>(i)));
    }
    if (!waitForPort(shared)) return 1;
    if (kinect_init_device("127.0.0.1", shared.port.load(), deviceSn(device).c_str(), 1) != 0) {
        return 1;
    }
    shared.connected.fetch_add(1);
    Pacer pacer(run.deviceFps);
    for (std::uint32_t index = 0; !shared.stopClients.load(); ++index) {
        pacer.wait();
        const BenchFrame& frame = frames[index % kDistinctFrames];
        shared.sendNs[device][index % kSlots].store(nowNs());
        if (kinect_send_frame_data(frame.payload.data(),
                                   static_cast<std::uint32_t>(frame.payload.size()), index,
                                   run.compress ? 1 : 0) != 0) {
            break;
        }
        shared.sent[device].fetch_add(1);
    }
    kinect_disconnect();
    return 0;
}

int renderRole(Shared& shared, const Run& run, int render) {
    if (!waitForPort(shared)) return 1;
    if (kinect_init_render("127.0.0.1", shared.port.load()) != 0) return 1;
    if (run.bindOwnDevice && kinect_bind_device(deviceSn(render).c_str()) != 0) return 1;
    shared.connected.fetch_add(1);
    RenderResult& result = shared.renders[render];
    std::vector<float> vertices(6 * std::size_t{KINECT_MAX_FRAME_POINTS});
    std::vector<std::int64_t> lastIndex(kMaxDevices, -1);
    Pacer pacer(run.renderFps);
    while (!shared.stopClients.load()) {
        pacer.wait();
        std::uint8_t deviceNum = 0;
        if (kinect_fetch_all_devices_allocated(&deviceNum, false) != 0) break;
        const std::int64_t decodedAt = nowNs();
        const bool measuring = shared.measuring.load();
        if (measuring) result.fetches.fetch_add(1);
        for (int i = 0; i < deviceNum; ++i) {
            char sn[KINECT_SN_LENGTH + 1] = {};
            std::uint8_t dataType = 0;
            std::uint32_t frameIndex = 0, vertexNum = 0, secondaryNum = 0, trianglesNum = 0;
            if (kinect_fetch_one_device_allocated(sn, &dataType, &frameIndex, &vertexNum,
                                                  vertices.data(), &secondaryNum, &trianglesNum,
                                                  nullptr, i) != 0) {
                continue;
            }
            const int device = static_cast<int>(std::strtoll(sn, nullptr, 10) - 100000000000LL);
            if (device < 0 || device >= kMaxDevices) continue;
            // A reply can repeat a frame this client already has (always
            // after the mediator's hold, or at once without one).
            if (frameIndex <= lastIndex[device] && lastIndex[device] >= 0) continue;
            lastIndex[device] = frameIndex;
            if (!measuring) continue;
            result.delivered.fetch_add(1);
            if (result.sampleCount < static_cast<std::int64_t>(kMaxSamples)) {
                result.latencyNs[result.sampleCount++] =
                    decodedAt - shared.sendNs[device][frameIndex % kSlots].load();
            }
        }
    }
    kinect_disconnect();
    return 0;
}

// Fields of /proc/<pid>/stat behind the command name, from field 3 (state)
// on; empty when the process is gone.
std::vector<std::string> statFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    std::vector<std::string> fields;
    if (close == std::string::npos) return fields;
    std::istringstream words(text.substr(close + 2));
    for (std::string word; words >> word;) fields.push_back(word);
    return fields;
}

double ticksToSeconds(double ticks) { return ticks / static_cast<double>(sysconf(_SC_CLK_TCK)); }

// The CPU seconds of a process and of all its children: its own utime and
// stime, those of the children it has waited for (cutime, cstime), and those
// of its live children (the mediator serves render clients from processes of
// its own).
double cpuSeconds(pid_t pid) {
    const std::vector<std::string> own = statFields(pid);
    if (own.size() < 15) return 0;
    double ticks =
        std::stod(own[11]) + std::stod(own[12]) + std::stod(own[13]) + std::stod(own[14]);
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::vector<std::string> fields = statFields(static_cast<pid_t>(std::stol(name)));
        if (fields.size() < 13 || std::stol(fields[1]) != pid) continue;
        ticks += std::stod(fields[11]) + std::stod(fields[12]);
    }
    return ticksToSeconds(ticks);
}

pid_t forkRole(const std::function<int()>& role) {
    std::cout.flush();
    const pid_t pid = fork();
    if (pid == 0) {
        SilencedLog log;
        _exit(role());
    }
    return pid;
}

// Starts a program of the build with its standard error on stderrFd (or
// /dev/null for -1).
pid_t startProgram(const std::vector<std::string>& args, int stderrFd) {
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stderrFd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stderrFd, STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(error));
    return pid;
}

// Child processes, ended and waited for when this goes if not before: roles
// through their shared stop flag, programs by SIGTERM.
class Children {
public:
    explicit Children(std::atomic<bool>* stopFlag = nullptr) : mStopFlag(stopFlag) {}
    ~Children() { end(); }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    void add(pid_t pid) { mPids.push_back(pid); }
    void end() {
        if (mPids.empty()) return;
        if (mStopFlag != nullptr) {
            mStopFlag->store(true);
        } else {
            for (pid_t pid : mPids) kill(pid, SIGTERM);
        }
        for (pid_t pid : mPids) waitpid(pid, nullptr, 0);
        mPids.clear();
    }

private:
    std::atomic<bool>* mStopFlag;
    std::vector<pid_t> mPids;
};

// quorlane-mediator as a child on a port the system picks, its library log
// to /dev/null. A thread reads its standard error, so that what it reports
// about dropped clients during a run can be shown.
class MediatorProgram {
public:
    // holdMs: its --hold-ms, or -1 for its default.
    explicit MediatorProgram(int holdMs = -1) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        // No cap on clients: the shedding run has 80 from one address.
        std::vector<std::string> args{QUORLANE_MEDIATOR_PROGRAM,
                                      "--port",
                                      "0",
                                      "--log",
                                      "/dev/null",
                                      "--status-interval",
                                      "3600",
                                      "--max-per-address",
                                      "0",
                                      "--max-renders",
                                      "1000"};
        if (holdMs >= 0) args.insert(args.end(), {"--hold-ms", std::to_string(holdMs)});
        mPid = startProgram(args, fds[1]);
        close(fds[1]);
        mErr = fdopen(fds[0], "r");
        const std::string listening = "listening on port ";
        std::string line;
        while (mPort == 0 && readLine(line)) {
            const std::size_t at = line.find(listening);
            if (at != std::string::npos) mPort = std::stoi(line.substr(at + listening.size()));
        }
        if (mPort == 0) {
            stop();
            throw std::runtime_error("quorlane-mediator did not report its port");
        }
        mReader = std::thread([this] {
            std::string rest;
            while (readLine(rest)) {
                const std::lock_guard<std::mutex> lock(mLinesMutex);
                mLines.push_back(rest);
            }
        });
    }
    ~MediatorProgram() { stop(); }
    MediatorProgram(const MediatorProgram&) = delete;
    MediatorProgram& operator=(const MediatorProgram&) = delete;

    int port() const { return mPort; }
    pid_t pid() const { return mPid; }

    // The lines so far that tell of dropped clients or failures; asked for
    // before the clients end, since a client that ends is dropped too.
    std::vector<std::string> trouble() {
        const std::lock_guard<std::mutex> lock(mLinesMutex);
        std::vector<std::string> found;
        for (const std::string& line : mLines) {
            if (line.find("dropped") != std::string::npos ||
                line.find("fail") != std::string::npos ||
                line.find("did not") != std::string::npos ||
                line.find("error") != std::string::npos) {
                found.push_back(line);
            }
        }
        return found;
    }

private:
    void stop() {
        if (mPid <= 0) return;
        kill(mPid, SIGTERM);
        waitpid(mPid, nullptr, 0);
        mPid = -1;
        if (mReader.joinable()) mReader.join();
        std::fclose(mErr);
    }

    bool readLine(std::string& line) {
        char buffer[512];
        if (std::fgets(buffer, sizeof buffer, mErr) == nullptr) return false;
        line.assign(buffer);
        if (!line.empty() && line.back() == '\n') line.pop_back();
        return true;
    }

    pid_t mPid = -1;
    int mPort = 0;
    std::FILE* mErr = nullptr;
    std::thread mReader;
    std::mutex mLinesMutex;
    std::vector<std::string> mLines;
};

void printTrouble(std::ostream& out, const std::vector<std::string>& trouble) {
    for (const std::string& line : trouble) out << "  mediator said: " << line << "\n";
}

struct Outcome {
    double windowSeconds;
    double mediatorCpuPerSecond;
    std::int64_t delivered;  // over all renders
    std::int64_t fetches;
    std::int64_t sent;
    // The new frames the renders could have got at the rate they fetched:
    // per render and device, the fewer of its fetches and the device's
    // frames sent in the window.
    std::int64_t couldSee;
    std::vector<std::int64_t> latencies;
    std::vector<std::string> mediatorTrouble;
    double programsFetchesPerSecond;    // of the quorlane-render programs, if any
    double programsDeliveredPerSecond;  // their new frames
};

// A temporary directory for the programs' summary files, removed at the end.
class TempDir {
public:
    TempDir() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quorlane-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        mPath = pattern;
    }
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(mPath, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return (mPath / name).string(); }

private:
    std::filesystem::path mPath;
};

// The number after "key=" in a summary line, or 0.
double summaryField(const std::string& line, const std::string& key) {
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        if (word.rfind(key + "=", 0) == 0) return std::stod(word.substr(key.size() + 1));
    }
    return 0;
}

std::vector<std::string> fileLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Rates from one program's summary file: the frames of its "sn=" lines, and
// the fetches, over the seconds of its line that starts with secondsLine ("sn="
// for a device, whose one line has both, "total" for a render).
struct SummaryRates {
    double framesPerSecond;
    double fetchesPerSecond;
};

SummaryRates readSummary(const std::string& path, const std::string& secondsLine) {
    double frames = 0, fetches = 0, seconds = 0;
    for (const std::string& line : fileLines(path)) {
        if (line.rfind("sn=", 0) == 0) frames += summaryField(line, "frames");
        if (line.rfind(secondsLine, 0) == 0) {
            seconds = summaryField(line, "seconds");
            fetches = summaryField(line, "fetches");
        }
    }
    if (seconds <= 0) throw std::runtime_error(path + " holds no summary");
    return {frames / seconds, fetches / seconds};
}

// Starts quorlane-render processes fetching at run.renderFps, with their
// summaries in dir.
void startRenderPrograms(const Run& run, int count, int port, const TempDir& dir,
                         Children& renders) {
    const std::string server = "127.0.0.1:" + std::to_string(port);
    for (int r = 0; r < count; ++r) {
        renders.add(startProgram(
            {QUORLANE_RENDER_PROGRAM, "--server", server, "--fps", std::to_string(run.renderFps),
             "--log", "/dev/null", "--summary", dir.file("render" + std::to_string(r))},
            -1));
    }
}

// The device and render roles are forked first, while this process has one
// thread; they wait for the mediator's port in the shared memory.
Outcome runRoles(const Run& run) {
    void* memory =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    auto* shared = new (memory) Shared();
    Children roles(&shared->stopClients);
    for (int d = 0; d < run.devices; ++d)
        roles.add(forkRole([&, d] { return deviceRole(*shared, run, d); }));
    for (int r = 0; r < run.renders; ++r)
        roles.add(forkRole([&, r] { return renderRole(*shared, run, r); }));
    MediatorProgram mediator(run.holdMs);
    shared->port.store(mediator.port());
    const std::int64_t deadline = nowNs() + 10 * std::int64_t{1000000000};
    while (shared->connected.load() < run.devices + run.renders) {
        if (nowNs() > deadline) throw std::runtime_error("the roles did not all connect");
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    sleepSeconds(run.warmupSeconds);
    const TempDir dir;
    Children renderPrograms;
    startRenderPrograms(run, run.renderPrograms, mediator.port(), dir, renderPrograms);
    std::vector<std::int64_t> sentBefore(kMaxDevices);
    for (int d = 0; d < run.devices; ++d) sentBefore[d] = shared->sent[d].load();
    const double cpuBefore = cpuSeconds(mediator.pid());
    const std::int64_t start = nowNs();
    shared->measuring.store(true);
    sleepSeconds(run.seconds);
    shared->measuring.store(false);
    Outcome outcome{};
    outcome.windowSeconds = static_cast<double>(nowNs() - start) * 1e-9;
    outcome.mediatorCpuPerSecond = (cpuSeconds(mediator.pid()) - cpuBefore) / outcome.windowSeconds;
    std::vector<std::int64_t> sentInWindow(kMaxDevices);
    for (int d = 0; d < run.devices; ++d) {
        sentInWindow[d] = shared->sent[d].load() - sentBefore[d];
        outcome.sent += sentInWindow[d];
    }
    outcome.mediatorTrouble = mediator.trouble();
    renderPrograms.end();
    roles.end();
    for (int r = 0; r < run.renderPrograms; ++r) {
        const SummaryRates rates = readSummary(dir.file("render" + std::to_string(r)), "total");
        outcome.programsFetchesPerSecond += rates.fetchesPerSecond;
        outcome.programsDeliveredPerSecond += rates.framesPerSecond;
    }
    for (int r = 0; r < run.renders; ++r) {
        const RenderResult& result = shared->renders[r];
        outcome.delivered += result.delivered.load();
        outcome.fetches += result.fetches.load();
        for (int d = 0; d < run.devices; ++d) {
            if (run.bindOwnDevice && d != r) continue;
            outcome.couldSee += std::min(result.fetches.load(), sentInWindow[d]);
        }
        outcome.latencies.insert(outcome.latencies.end(), result.latencyNs,
                                 result.latencyNs + result.sampleCount);
    }
    std::sort(outcome.latencies.begin(), outcome.latencies.end());
    shared->~Shared();
    munmap(memory, sizeof(Shared));
    return outcome;
}

double percentileMs(const std::vector<std::int64_t>& sorted, double fraction) {
    if (sorted.empty()) return 0;
    const std::size_t at =
        std::min(sorted.size() - 1, static_cast<std::size_t>(fraction * sorted.size()));
    return static_cast<double>(sorted[at]) * 1e-6;
}

// Seconds per call of work, the fastest of a few rounds of repeated calls.
double secondsPer(const std::function<void()>& work) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
        const std::int64_t start = nowNs();
        constexpr int kCalls = 20;
        for (int i = 0; i < kCalls; ++i) work();
        best = std::min(best, static_cast<double>(nowNs() - start) * 1e-9 / kCalls);
    }
    return best;
}

// The three stages done in-process without sockets, per frame, over the
// frames a device role cycles through, so that the bound reads as much
// memory as the pipeline does.
struct StageTimes {
    double compress;
    double deviceSend;  // the compressed (or raw) payload through loopback TCP
    double receipt;     // memset + copy (+ LZ4 decompression)
    double decode;
};

// Wall seconds to send bytes through loopback TCP to a thread that drains
// them, per send, the fastest of a few rounds.
double loopbackSendSeconds(const std::vector<char>& bytes) {
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    const int reader = connectLoopback(port);
    const int sender = acceptClient(listenFd);
    closeFd(listenFd);
    std::thread drain([reader] {
        std::vector<std::uint8_t> sink(4 << 20);
        while (::recv(reader, sink.data(), sink.size(), 0) > 0) {
        }
        closeFd(reader);
    });
    const double seconds = secondsPer([&] { sendAll(sender, bytes.data(), bytes.size()); });
    closeFd(sender);
    drain.join();
    return seconds;
}

StageTimes measureStages(bool compress) {
    struct Prepared {
        BenchFrame frame;
        std::vector<char> packed;
        int packedSize;
    };
    std::vector<Prepared> prepared;
    for (int i = 0; i < kDistinctFrames; ++i) {
        Prepared each{sceneFrame(1, static_cast<std::uint32_t>(i)),
                      std::vector<char>(KINECT_FRAME_CAPACITY), 0};
        each.packedSize = LZ4_compress_default(
            reinterpret_cast<const char*>(each.frame.payload.data()), each.packed.data(),
            static_cast<int>(each.frame.payload.size()), KINECT_FRAME_CAPACITY);
        prepared.push_back(std::move(each));
    }
    std::size_t next = 0;
    auto cycle = [&]() -> Prepared& { return prepared[next++ % prepared.size()]; };
    std::vector<char> packed(KINECT_FRAME_CAPACITY);
    std::vector<std::uint8_t> received(KINECT_FRAME_CAPACITY);
    std::vector<std::uint8_t> frameBuffer(KINECT_FRAME_CAPACITY);
    std::vector<float> vertices(6 * std::size_t{KINECT_MAX_FRAME_POINTS});
    StageTimes times{};
    times.compress = compress ? secondsPer([&] {
        const BenchFrame& frame = cycle().frame;
        LZ4_compress_default(reinterpret_cast<const char*>(frame.payload.data()), packed.data(),
                             static_cast<int>(frame.payload.size()), KINECT_FRAME_CAPACITY);
    })
                              : 0.0;
    const Prepared& first = prepared.front();
    times.deviceSend = loopbackSendSeconds(
        compress ? std::vector<char>(first.packed.begin(), first.packed.begin() + first.packedSize)
                 : std::vector<char>(first.frame.payload.begin(), first.frame.payload.end()));
    times.receipt = secondsPer([&] {
        const Prepared& each = cycle();
        std::memset(frameBuffer.data(), 0, frameBuffer.size());
        if (compress) {
            std::memcpy(received.data(), each.packed.data(),
                        static_cast<std::size_t>(each.packedSize));
            LZ4_decompress_safe(reinterpret_cast<const char*>(received.data()),
                                reinterpret_cast<char*>(frameBuffer.data()), each.packedSize,
                                KINECT_FRAME_CAPACITY);
        } else {
            std::memcpy(received.data(), each.frame.payload.data(), each.frame.payload.size());
            std::memcpy(frameBuffer.data(), received.data(), each.frame.payload.size());
        }
    });
    times.decode = secondsPer([&] {
        const BenchFrame& frame = cycle().frame;
        const std::uint32_t behindHead =
            point_frame::decodeRun(vertices.data(), frame.headNum, frame.payload.data(), 8);
        point_frame::decodeRun(vertices.data() + 6 * std::size_t{frame.headNum}, frame.bodyNum,
                               frame.payload.data(), static_cast<std::int32_t>(behindHead + 8));
    });
    return times;
}

// One end-to-end run of devices as fast as they can, each with a render role
// of its own that binds it and fetches as fast as it can.
Outcome endToEndRun(int devices, bool compress) {
    Run run{devices, devices, compress, 0, 0, 5, 1};
    run.bindOwnDevice = true;
    return runRoles(run);
}

void endToEnd(std::ostream& out) {
    std::vector<Figure> figures;
    double oneDeviceFps = 0;
    for (bool compress : {true, false}) {
        const StageTimes stages = measureStages(compress);
        // Each device compresses and sends, its worker in the mediator
        // receives and its render role decodes, side by side with the others.
        const double device = stages.compress + stages.deviceSend;
        const double slowest = std::max({device, stages.receipt, stages.decode});
        const double boundFps = 1.0 / slowest;
        const std::string bound = compress ? "compress + send" : "send";
        for (int devices : compress ? std::vector<int>{1, 2, 4, 8} : std::vector<int>{1}) {
            const Outcome outcome = endToEndRun(devices, compress);
            const double fps =
                static_cast<double>(outcome.delivered) / outcome.windowSeconds / devices;
            if (compress && devices == 1) oneDeviceFps = fps;
            const std::string what = std::to_string(devices) +
                                     (devices == 1 ? " device " : " devices ") +
                                     (compress ? "LZ4" : "raw");
            figures.push_back({"e2e", what + " fps/device", fps, "frames/s", boundFps, bound,
                               fps / boundFps, devices == 1 && compress ? ">= 0.90" : ""});
            if (compress && devices > 1) {
                figures.push_back({"e2e", what + " fps/device vs 1 device", fps, "frames/s",
                                   oneDeviceFps, "1 device LZ4", fps / oneDeviceFps,
                                   devices >= 4 ? ">= 0.80" : ""});
            }
            figures.push_back({"e2e", what + " latency median",
                               percentileMs(outcome.latencies, 0.5), "ms", 1e3 * slowest,
                               "slowest stage",
                               percentileMs(outcome.latencies, 0.5) / (1e3 * slowest), ""});
            figures.push_back({"e2e", what + " latency p99", percentileMs(outcome.latencies, 0.99),
                               "ms", 1e3 * slowest, "slowest stage",
                               percentileMs(outcome.latencies, 0.99) / (1e3 * slowest), ""});
            out << "e2e " << what << ": compress " << stages.compress * 1e3 << " ms, send "
                << stages.deviceSend * 1e3 << " ms, receipt " << stages.receipt * 1e3
                << " ms, decode " << stages.decode * 1e3 << " ms per frame; sent " << outcome.sent
                << ", fetched " << outcome.fetches << " times, delivered " << outcome.delivered
                << " new frames in " << outcome.windowSeconds << " s, mediator CPU "
                << outcome.mediatorCpuPerSecond << " s/s\n";
            printTrouble(out, outcome.mediatorTrouble);
        }
    }
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

struct ProgramsOutcome {
    double windowSeconds;
    double mediatorCpuPerSecond;
    double sentPerSecond;       // over all devices
    double deliveredPerSecond;  // distinct frames, over all renders
    double fetchesPerSecond;    // over all renders
    // New frames/s the renders could have got at the rate they fetched: per
    // render and device, the lower of its fetch rate and the device's rate.
    double couldSeePerSecond;
    std::vector<std::string> mediatorTrouble;
};

// quorlane-mediator with quorlane-device and quorlane-render processes: the
// devices first, then after the warm-up the renders for the window, whose
// distinct frames come from their summaries.
ProgramsOutcome runPrograms(const Run& run) {
    const TempDir dir;
    MediatorProgram mediator(run.holdMs);
    const std::string server = "127.0.0.1:" + std::to_string(mediator.port());
    Children devices;
    for (int d = 0; d < run.devices; ++d) {
        devices.add(startProgram({QUORLANE_DEVICE_PROGRAM, "--server", server, "--sn", deviceSn(d),
                                  "--fps", std::to_string(run.deviceFps), "--log", "/dev/null",
                                  "--summary", dir.file("device" + std::to_string(d))},
                                 -1));
    }
    sleepSeconds(run.warmupSeconds);
    const double cpuBefore = cpuSeconds(mediator.pid());
    const std::int64_t start = nowNs();
    Children renders;
    startRenderPrograms(run, run.renders, mediator.port(), dir, renders);
    sleepSeconds(run.seconds);
    ProgramsOutcome outcome{};
    outcome.windowSeconds = static_cast<double>(nowNs() - start) * 1e-9;
    outcome.mediatorCpuPerSecond = (cpuSeconds(mediator.pid()) - cpuBefore) / outcome.windowSeconds;
    outcome.mediatorTrouble = mediator.trouble();
    renders.end();
    devices.end();
    std::vector<double> deviceRates;
    for (int d = 0; d < run.devices; ++d) {
        deviceRates.push_back(
            readSummary(dir.file("device" + std::to_string(d)), "sn=").framesPerSecond);
        outcome.sentPerSecond += deviceRates.back();
    }
    for (int r = 0; r < run.renders; ++r) {
        const SummaryRates rates = readSummary(dir.file("render" + std::to_string(r)), "total");
        outcome.deliveredPerSecond += rates.framesPerSecond;
        outcome.fetchesPerSecond += rates.fetchesPerSecond;
        for (const double deviceRate : deviceRates)
            outcome.couldSeePerSecond += std::min(rates.fetchesPerSecond, deviceRate);
    }
    return outcome;
}

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// CPU seconds per byte that the kernel spends sending replies through
// loopback TCP the way the mediator does: `senders` processes (one per
// render client), each sending replies of `devices` different frame-sized
// blocks to a thread per sender that drains it. Every reply carries new
// frames, as the mediator's do 30 times a second: each device has
// kDistinctFrames blocks in shared memory and the replies cycle through
// them, so that what is sent is not in the cache. The
// loopback delivery runs on the sending side, so this holds both TCP halves
// but not the readers' copies, which are the clients' work.
double loopbackSendSecondsPerByte(int senders, int devices, std::size_t blockSize) {
    const std::size_t blocks = static_cast<std::size_t>(devices) * kDistinctFrames;
    const std::size_t framesBytes = blocks * blockSize;
    void* memory = mmap(nullptr, framesBytes + sizeof(double) * kMaxRenders, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("cannot map the floor's frames");
    auto* frames = static_cast<std::uint8_t*>(memory);
    for (std::size_t i = 0; i < framesBytes; ++i)
        frames[i] = static_cast<std::uint8_t>(i * 131 + i / 4096);
    auto* cpu = reinterpret_cast<double*>(frames + framesBytes);
    // About 2000 blocks in all, whole replies per sender.
    const int replies = std::max(1, 2000 / (senders * devices));
    std::uint16_t port = 0;
    const int listenFd = listenLoopback(&port);
    std::vector<int> readers;
    Children children;
    for (int r = 0; r < senders; ++r) {
        readers.push_back(connectLoopback(port));
        const int sender = acceptClient(listenFd);
        std::cout.flush();
        const pid_t pid = fork();
        if (pid == 0) {
            const double start = processCpuSeconds();
            for (int reply = 0; reply < replies; ++reply) {
                for (int d = 0; d < devices; ++d) {
                    const std::size_t block = static_cast<std::size_t>(d) * kDistinctFrames +
                                              static_cast<std::size_t>(reply % kDistinctFrames);
                    sendAll(sender, frames + block * blockSize, blockSize);
                }
            }
            cpu[r] = processCpuSeconds() - start;
            _exit(0);
        }
        closeFd(sender);
        children.add(pid);
    }
    closeFd(listenFd);
    std::vector<std::thread> drains;
    for (const int reader : readers) {
        drains.emplace_back([reader] {
            std::vector<std::uint8_t> sink(4 << 20);
            while (::recv(reader, sink.data(), sink.size(), 0) > 0) {
            }
            closeFd(reader);
        });
    }
    for (std::thread& drain : drains) drain.join();  // each ends when its sender exits
    children.end();
    double seconds = 0;
    for (int r = 0; r < senders; ++r) seconds += cpu[r];
    munmap(memory, framesBytes + sizeof(double) * kMaxRenders);
    const double bytes =
        static_cast<double>(senders) * replies * devices * static_cast<double>(blockSize);
    return seconds / bytes;
}

// The least mediator CPU a load can take on this machine: every device frame
// received (the receipt's bare work) and every reply's payload sent through
// loopback, with nothing else.
struct MediatorFloor {
    double receiptSeconds;    // per frame
    double sendSecondsPerMB;  // per MB of replies
    double frameMB;           // a device's frame in a reply

    // For the frames received and the replies (of every device's frame)
    // sent per second.
    double cpuPerSecond(double receipts, double replies, int devices) const {
        return receipts * receiptSeconds + replies * devices * frameMB * sendSecondsPerMB;
    }
};

MediatorFloor mediatorFloor(const Run& run) {
    const BenchFrame frame = sceneFrame(1, 0);
    MediatorFloor floor{};
    floor.receiptSeconds = measureStages(true).receipt;
    floor.sendSecondsPerMB =
        1e6 * loopbackSendSecondsPerByte(run.renders, run.devices, frame.payload.size());
    floor.frameMB = 1e-6 * static_cast<double>(frame.payload.size());
    return floor;
}

// One load of the scale run: the programs for the frames and the mediator's
// CPU, this program's roles for the latency.
void scaleRun(std::ostream& out, const Run& run, std::vector<Figure>& figures) {
    const std::string load = std::to_string(run.devices) + "x" + std::to_string(run.renders) + " ";
    const double interval = 1e3 / run.renderFps;
    const MediatorFloor floor = mediatorFloor(run);
    out << "scale " << load << "floor: receipt " << floor.receiptSeconds * 1e3
        << " ms per frame, loopback send " << floor.sendSecondsPerMB * 1e3 << " ms CPU per MB\n";
    const ProgramsOutcome programs = runPrograms(run);
    // The replies the mediator really sent: renders that fetch less often
    // than they ask take fewer.
    const double floorCpu =
        floor.cpuPerSecond(programs.sentPerSecond, programs.fetchesPerSecond, run.devices);
    out << "scale " << load << "programs: quorlane-mediator, " << run.devices
        << " quorlane-device --fps 30, " << run.renders << " quorlane-render --fps 30 for "
        << programs.windowSeconds << " s: devices sent " << programs.sentPerSecond
        << " frames/s, renders fetched " << programs.fetchesPerSecond << " times/s and got "
        << programs.deliveredPerSecond << " new frames/s of " << programs.couldSeePerSecond
        << " they could have\n";
    printTrouble(out, programs.mediatorTrouble);
    // The programs keep no shared clock, so the latency comes from the same
    // load made by this program's roles.
    const Outcome roles = runRoles(run);
    const double rolesFloorCpu =
        floor.cpuPerSecond(static_cast<double>(roles.sent) / roles.windowSeconds,
                           static_cast<double>(roles.fetches) / roles.windowSeconds, run.devices);
    out << "scale " << load << "roles: mediator CPU " << roles.mediatorCpuPerSecond
        << " s/s (floor " << rolesFloorCpu << "), devices sent "
        << static_cast<double>(roles.sent) / roles.windowSeconds << " frames/s, renders got "
        << static_cast<double>(roles.delivered) / roles.windowSeconds << " new frames/s of "
        << static_cast<double>(roles.couldSee) / roles.windowSeconds << " they could have\n";
    printTrouble(out, roles.mediatorTrouble);
    const bool targetLoad = run.devices == 16 && run.renders == 4;
    const double maxLatency = percentileMs(roles.latencies, 1.0);
    const double rolesDelivered = static_cast<double>(roles.delivered) / roles.windowSeconds;
    const double rolesCouldSee = static_cast<double>(roles.couldSee) / roles.windowSeconds;
    figures.insert(
        figures.end(),
        {
            {"scale", load + "mediator CPU per second", programs.mediatorCpuPerSecond, "s/s",
             floorCpu, "floor", programs.mediatorCpuPerSecond / floorCpu,
             targetLoad ? "<= 1.15" : ""},
            {"scale", load + "frames delivered", programs.deliveredPerSecond, "frames/s",
             programs.couldSeePerSecond, "at the fetch rate",
             programs.deliveredPerSecond / programs.couldSeePerSecond, ">= 0.98"},
            {"scale", load + "frames delivered (roles)", rolesDelivered, "frames/s", rolesCouldSee,
             "at the fetch rate", rolesDelivered / rolesCouldSee, ">= 0.98"},
            {"scale", load + "frames sent", programs.sentPerSecond, "frames/s",
             run.devices * run.deviceFps, std::to_string(run.devices) + " devices x 30",
             programs.sentPerSecond / (run.devices * run.deviceFps), ""},
            {"scale", load + "latency median (roles)", percentileMs(roles.latencies, 0.5), "ms",
             2 * interval, "two fetch intervals",
             percentileMs(roles.latencies, 0.5) / (2 * interval), ""},
            {"scale", load + "latency p99 (roles)", percentileMs(roles.latencies, 0.99), "ms",
             2 * interval, "two fetch intervals",
             percentileMs(roles.latencies, 0.99) / (2 * interval), ""},
            {"scale", load + "latency max (roles)", maxLatency, "ms", 2 * interval,
             "two fetch intervals", maxLatency / (2 * interval), "<= 1.00"},
        });
}

// The target load, 16 devices and 4 renders, and a site's: 4 cameras and
// 2 viewers, all at 30 frames/s.
void scale(std::ostream& out) {
    constexpr double kFps = 30;
    std::vector<Figure> figures;
    for (const auto& [devices, renders] : {std::pair{16, 4}, std::pair{4, 2}}) {
        scaleRun(out, Run{devices, renders, true, kFps, kFps, 10, 2}, figures);
    }
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

// The mediator's CPU and the frames delivered for {1, 4, 16} devices x {1, 2,
// 4, 8} render roles, all at 30 frames/s.
void scalingTable(std::ostream& out) {
    constexpr double kFps = 30;
    out << "devices  renders  mediator CPU s/s  fetches/s per render  delivered / at the fetch "
           "rate\n";
    for (const int devices : {1, 4, 16}) {
        for (const int renders : {1, 2, 4, 8}) {
            const Outcome roles = runRoles(Run{devices, renders, true, kFps, kFps, 4, 1});
            char line[128];
            std::snprintf(
                line, sizeof line, "%7d  %7d  %16.3f  %20.1f  %.3f\n", devices, renders,
                roles.mediatorCpuPerSecond,
                static_cast<double>(roles.fetches) / roles.windowSeconds / renders,
                static_cast<double>(roles.delivered) / static_cast<double>(roles.couldSee));
            out << line;
            printTrouble(out, roles.mediatorTrouble);
        }
    }
}

// Render roles fetching as fast as they can from one device at 30 frames/s,
// with the mediator's hold off and then at each of holds (-1: its default):
// its CPU, the fetches and the new frames.
void hold(std::ostream& out, const std::vector<int>& holds) {
    std::vector<Figure> figures;
    double cpuWithout = 0;
    std::vector<int> runs{0};
    runs.insert(runs.end(), holds.begin(), holds.end());
    for (const int holdMs : runs) {
        Run run{1, 2, true, 30, 0, 5, 1};
        run.holdMs = holdMs;
        const Outcome roles = runRoles(run);
        const std::string what =
            holdMs < 0 ? "default hold" : "--hold-ms " + std::to_string(holdMs);
        out << "hold " << what << ": mediator CPU " << roles.mediatorCpuPerSecond << " s/s, "
            << static_cast<double>(roles.fetches) / roles.windowSeconds << " fetches/s, "
            << static_cast<double>(roles.delivered) / roles.windowSeconds << " new frames/s of "
            << static_cast<double>(roles.sent) / roles.windowSeconds << " sent\n";
        printTrouble(out, roles.mediatorTrouble);
        if (holdMs == 0) cpuWithout = roles.mediatorCpuPerSecond;
        const double offered = 2.0 * static_cast<double>(roles.sent);
        figures.push_back({"hold", "1x2 " + what + " mediator CPU", roles.mediatorCpuPerSecond,
                           "s/s", cpuWithout, "--hold-ms 0",
                           roles.mediatorCpuPerSecond / cpuWithout, ""});
        figures.push_back({"hold", "1x2 " + what + " frames delivered",
                           static_cast<double>(roles.delivered) / roles.windowSeconds, "frames/s",
                           offered / roles.windowSeconds, "frames sent x 2",
                           static_cast<double>(roles.delivered) / offered, ""});
    }
    printFigureHeader(out);
    for (const Figure& figure : figures) printFigure(out, figure);
}

// More render clients than the mediator can serve: 16 device roles at 30
// frames/s and 64 quorlane-render asking for 30 fetches a second. The
// devices keep their rate; the renders get what is left. The devices stand
// for cameras with machines of their own: they are roles, whose frames are
// made before the run (quorlane-device makes each scene frame as it goes),
// at nice -5 where this program may raise it, so that the 64 renders on
// the same machine do not take the CPU their compression needs, which no
// mediator could give back. What is measured is whether the mediator keeps
// receiving them.
void shed(std::ostream& out) {
    Run run{16, 0, true, 30, 30, 10, 2};
    run.renderPrograms = 64;
    run.deviceNice = -5;
    const Outcome roles = runRoles(run);
    const double sent = static_cast<double>(roles.sent) / roles.windowSeconds;
    out << "shed 16x64: mediator CPU " << roles.mediatorCpuPerSecond << " s/s, devices sent "
        << sent << " frames/s, renders fetched " << roles.programsFetchesPerSecond
        << " times/s and got " << roles.programsDeliveredPerSecond << " new frames/s\n";
    printTrouble(out, roles.mediatorTrouble);
    printFigureHeader(out);
    printFigure(out, {"shed", "16x64 frames sent", sent, "frames/s", 480, "16 devices x 30",
                      sent / 480, ">= 0.98"});
    printFigure(
        out, {"shed", "16x64 frames delivered", roles.programsDeliveredPerSecond, "frames/s",
              16 * 64 * 30, "16 x 64 x 30", roles.programsDeliveredPerSecond / (16 * 64 * 30), ""});
}

}  // namespace
}  // namespace quorlane::bench

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "e2e") {
            quorlane::bench::endToEnd(std::cout);
        } else if (mode == "scale") {
            quorlane::bench::scale(std::cout);
        } else if (mode == "table") {
            quorlane::bench::scalingTable(std::cout);
        } else if (mode == "hold") {
            std::vector<int> holds;
            for (int i = 2; i < argc; ++i) holds.push_back(std::stoi(argv[i]));
            quorlane::bench::hold(std::cout, holds.empty() ? std::vector<int>{-1} : holds);
        } else if (mode == "shed") {
            quorlane::bench::shed(std::cout);
        } else {
            std::cerr << "usage: quorlane-bench-pipeline e2e|scale|table|hold [MS...]|shed\n";
            return 2;
        }
    } catch (const std::exception& error) {
        std::cerr << "quorlane-bench-pipeline: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
