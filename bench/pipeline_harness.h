// The harness every quorlane-bench-pipeline sub-command runs on: the device
// and render roles and a run of them (pipeline_roles.cpp), the host programs
// as child processes and what they report (pipeline_processes.cpp), and the
// in-process bounds of a frame's stages (pipeline_bounds.cpp).
#pragma once

#include <sys/mman.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iosfwd>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace quorlane::bench {

constexpr int kMaxDevices = 16;
constexpr int kMaxRenders = 8;
constexpr int kDistinctFrames = 8;  // scene frames a device role cycles through

inline std::int64_t nowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

inline void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// An object of T in anonymous memory that the processes this one forks
// share: made with this, destroyed and unmapped when this goes. what: the
// memory's name in the error when it cannot be mapped.
template <typename T>
class SharedObject {
public:
    explicit SharedObject(const char* what) {
        void* memory =
            mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (memory == MAP_FAILED) throw std::runtime_error(std::string("cannot map ") + what);
        mObject = new (memory) T();
    }
    ~SharedObject() {
        mObject->~T();
        munmap(mObject, sizeof(T));
    }
    SharedObject(const SharedObject&) = delete;
    SharedObject& operator=(const SharedObject&) = delete;

    T* operator->() const { return mObject; }
    T& operator*() const { return *mObject; }

private:
    T* mObject;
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
    // The render roles' kinect_init_render_with options; 0: kinect_init_render.
    std::uint32_t renderOptions = 0;
};

inline std::string deviceSn(int device) { return std::to_string(100000000000LL + device); }

struct Outcome {
    double windowSeconds;
    double mediatorCpuPerSecond;
    std::int64_t delivered;  // over all renders
    std::int64_t fetches;
    std::int64_t sent;
    // The new frames the renders could have got at the rate they asked for:
    // per render and device, the fewer of the fetches asked for in the
    // window (every frame sent for a render fetching back to back) and the
    // device's frames sent in the window.
    std::int64_t couldSee;
    double receiversCpuPerSecond;  // the render roles together
    double mediatorPssMiB;         // at the end of the window, its processes included
    std::uint32_t grantedOptions;  // of run.renderOptions, what every render was granted
    std::vector<std::int64_t> latencies;
    std::vector<std::string> mediatorTrouble;
    double programsFetchesPerSecond;    // of the quorlane-render programs, if any
    double programsDeliveredPerSecond;  // their new frames
};

// The device and render roles are forked first, while this process has one
// thread; they wait for the mediator's port in the shared memory.
Outcome runRoles(const Run& run);

double percentileMs(const std::vector<std::int64_t>& sorted, double fraction);

// The CPU seconds of a process and of all its children: its own utime and
// stime, those of the children it has waited for (cutime, cstime), and those
// of its live children (the mediator serves render clients from processes of
// its own).
double cpuSeconds(pid_t pid);

// The proportional set size of a process and of its live children, in MiB,
// from /proc/<pid>/smaps_rollup.
double pssMiB(pid_t pid);

// The sum of cpuSeconds over pids.
double cpuSecondsOf(const std::vector<pid_t>& pids);

// Waits until `connected` counts `expected` roles; throws `failure` when that
// takes more than 10 s.
void waitForConnections(const std::atomic<int>& connected, int expected, const char* failure);

// A measured window: its length, the CPU per second of the server (the
// mediator or the proxy) and of the receivers, the server's PSS at its end,
// and the frames each device of the run sent in it.
struct Window {
    double seconds;
    double serverCpuPerSecond;
    double receiversCpuPerSecond;
    double serverPssMiB;
    std::vector<std::int64_t> sent;
    std::int64_t sentInAll() const;
};

// Holds `measuring` up for run.seconds and measures that window; sent are
// the devices' counters of frames sent.
Window measureWindow(const Run& run, pid_t server, const std::vector<pid_t>& receivers,
                     std::atomic<bool>& measuring, const std::atomic<std::int64_t>* sent);

// The new frames a client asking for `perSecond` fetches (0: every frame)
// could get in `seconds` from a device that sent `sent` frames in them.
std::int64_t couldSeeAtAskedRate(double perSecond, double seconds, std::int64_t sent);

// Starts a program of the build with its standard error on stderrFd (or
// /dev/null for -1).
pid_t startProgram(const std::vector<std::string>& args, int stderrFd);

// Child processes, ended and waited for when this goes if not before: roles
// through their shared stop flag, programs by SIGTERM.
class Children {
public:
    explicit Children(std::atomic<bool>* stopFlag = nullptr) : mStopFlag(stopFlag) {}
    ~Children() { end(); }
    Children(const Children&) = delete;
    Children& operator=(const Children&) = delete;

    void add(pid_t pid) { mPids.push_back(pid); }
    void end();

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
    explicit MediatorProgram(int holdMs = -1);
    ~MediatorProgram() { stop(); }
    MediatorProgram(const MediatorProgram&) = delete;
    MediatorProgram& operator=(const MediatorProgram&) = delete;

    int port() const { return mPort; }
    pid_t pid() const { return mPid; }

    // The lines so far that tell of dropped clients or failures; asked for
    // before the clients end, since a client that ends is dropped too.
    std::vector<std::string> trouble();

private:
    void stop();
    bool readLine(std::string& line);

    pid_t mPid = -1;
    int mPort = 0;
    std::FILE* mErr = nullptr;
    std::thread mReader;
    std::mutex mLinesMutex;
    std::vector<std::string> mLines;
};

void printTrouble(std::ostream& out, const std::vector<std::string>& trouble);

// A temporary directory for the programs' summary files, removed at the end.
using TempDir = quorlane::test::TempDir;

// Rates from one program's summary file: the frames of its "sn=" lines, and
// the fetches, over the seconds of its line that starts with secondsLine ("sn="
// for a device, whose one line has both, "total" for a render).
struct SummaryRates {
    double framesPerSecond;
    double fetchesPerSecond;
};

SummaryRates readSummary(const std::string& path, const std::string& secondsLine);

// Starts quorlane-render processes fetching at run.renderFps as plain render
// clients (--plain), with their summaries in dir.
void startRenderPrograms(const Run& run, int count, int port, const TempDir& dir,
                         Children& renders);

// The three stages done in-process without sockets, per frame, over the
// frames a device role cycles through, so that the bound reads as much
// memory as the pipeline does.
struct StageTimes {
    double compress;
    double deviceSend;  // the compressed (or raw) payload through loopback TCP
    double receipt;     // memset + copy (+ LZ4 decompression)
    double decompress;  // memset + LZ4 decompression, without the copy
    double decode;
};

StageTimes measureStages(bool compress);

// What a relay's floor is made of, measured in one burst: the CPU per byte
// of a bare forwarder over loopback TCP, which receives each frame-sized
// block (the devices' blocks cycled, so not in the cache) and sends it on at
// once to every receiver (in the cache, as a relay's frame just received
// is): the kernel's copy out of the socket, and the send with both halves
// of the loopback delivery, which runs on the sending side; and the CPU of a
// plain mediator's receipt work beyond the bytes (memset of the frame
// capacity + LZ4 decompression of a scene frame).
struct FloorBurst {
    double sendSecondsPerByte;
    double recvSecondsPerByte;
    double decompressSeconds;  // per frame
};
FloorBurst measureFloorBurst(int receivers, int devices);

// Bursts taken around a load's runs (before, between and after them, since
// the machine's speed moves between runs); the floors use each part's
// lowest, the least CPU the machine showed it needs.
class Floors {
public:
    void addBurst(int receivers, int devices);
    // Each part's lowest over the bursts.
    FloorBurst lowest() const;
    // "send a-b ms/MB, recv c-d ms/MB, decompress e-f ms" over the bursts.
    std::string ranges() const;

    // Any relay: the frames received and those forwarded (over all
    // receivers) as they came (LZ4 blocks), no decompression.
    double forwarding(double receivedPerSecond, double forwardedPerSecond) const;
    // A plain mediator: every frame received and decompressed, and the
    // decompressed frames of its replies sent.
    double protocol(double framesPerSecond, double replyFramesPerSecond) const;

private:
    std::vector<FloorBurst> mBursts;
};

}  // namespace quorlane::bench
